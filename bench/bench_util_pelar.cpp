// Throughput of the PELAR cipher: single-block encryption and decryption, the key schedules,
// and counter mode over 1 MiB and 64 MiB, each on every engine the processor runs (table,
// bit-sliced AVX2, AVX-512 with GFNI; single blocks always take the tables). With OpenSSL present,
// AES-256 in counter mode (hardware AES) over the same buffers is the yardstick, and ChaCha20 and
// Camellia-256 in counter mode (software ciphers) give scale. Compare ratios within one run:
//   taskset -c 3 bench_util_pelar --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (interleaved repetitions spread the noise of a shared machine over all contenders alike).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "util_pelar_simd_internal.h"
#include "zrk_util.h"

#ifdef ZRK_UTIL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr int kMiB = 1 << 20;

// Argument 0 of the PELAR benchmarks: the engine (PelarEngine: 0 table, 1 bit-sliced, 2 GFNI).
// An engine the processor lacks is skipped.
class EngineChoice {
 public:
  explicit EngineChoice(benchmark::State &state)
      : available_(zrk_util_pelar_test_use_engine(static_cast<PelarEngine>(state.range(0)))) {
    if (!available_) state.SkipWithError("the processor lacks this engine's instructions");
  }
  ~EngineChoice() { zrk_util_pelar_test_automatic_engine(); }
  EngineChoice(const EngineChoice &) = delete;
  EngineChoice &operator=(const EngineChoice &) = delete;

 private:
  bool available_;
};

void engines(benchmark::internal::Benchmark *b) {
  b->ArgName("engine");
  for (auto e : {PelarEngine::table, PelarEngine::bitsliced, PelarEngine::gfni})
    b->Arg(static_cast<int64_t>(e));
}

std::array<unsigned char, 32> master_key() {
  std::array<unsigned char, 32> k{};
  for (unsigned i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(0x11 * i + 3);
  return k;
}

ZRK_UTIL_PELAR_KEY expanded_key() {
  const auto mk = master_key();
  ZRK_UTIL_PELAR_KEY key{};
  ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), &key);
  ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), &key);
  return key;
}

void BM_PelarEncryptBlock(benchmark::State &state) {
  const EngineChoice engine(state);
  const ZRK_UTIL_PELAR_KEY key = expanded_key();
  std::array<unsigned char, 16> block{};
  for (auto _ : state) {
    // Chained in place, so each block depends on the previous one (latency, not just issue).
    ZRK_UTIL_PELAR_encrypt(block.data(), block.data(), &key);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_PelarEncryptBlock)->Apply(engines);

void BM_PelarDecryptBlock(benchmark::State &state) {
  const EngineChoice engine(state);
  const ZRK_UTIL_PELAR_KEY key = expanded_key();
  std::array<unsigned char, 16> block{};
  for (auto _ : state) {
    ZRK_UTIL_PELAR_decrypt(block.data(), block.data(), &key);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_PelarDecryptBlock)->Apply(engines);

void BM_PelarSetEncryptKey(benchmark::State &state) {
  const EngineChoice engine(state);
  const auto mk = master_key();
  ZRK_UTIL_PELAR_KEY key{};
  for (auto _ : state) {
    ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), &key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PelarSetEncryptKey)->Apply(engines);

void BM_PelarSetDecryptKey(benchmark::State &state) {
  const EngineChoice engine(state);
  const auto mk = master_key();
  ZRK_UTIL_PELAR_KEY key{};
  for (auto _ : state) {
    ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), &key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PelarSetDecryptKey)->Apply(engines);

// Arguments: engine, size in MiB.
void BM_PelarCtr(benchmark::State &state) {
  const EngineChoice engine(state);
  const auto bytes = static_cast<int>(state.range(1)) * kMiB;
  const ZRK_UTIL_PELAR_KEY key = expanded_key();
  std::array<unsigned char, 16> nonce{};
  std::vector<unsigned char> data(static_cast<std::size_t>(bytes), 0x5A);
  std::vector<unsigned char> out(static_cast<std::size_t>(bytes));
  for (auto _ : state) {
    ZRK_UTIL_PELAR_ctr_encrypt(data.data(), out.data(), &key, nonce.data(), bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}
BENCHMARK(BM_PelarCtr)->ArgNames({"engine", "MiB"})->ArgsProduct({{0, 1, 2}, {1, 64}});

#ifdef ZRK_UTIL_HAVE_OPENSSL
// Argument: size in MiB.
void openssl_cipher(benchmark::State &state, const EVP_CIPHER *cipher) {
  const auto bytes = static_cast<int>(state.range(0)) * kMiB;
  const auto mk = master_key();
  std::array<unsigned char, 16> iv{};
  std::vector<unsigned char> data(static_cast<std::size_t>(bytes), 0x5A);
  std::vector<unsigned char> out(static_cast<std::size_t>(bytes));
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, cipher, nullptr, mk.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_OpenSslAes256Ctr(benchmark::State &state) { openssl_cipher(state, EVP_aes_256_ctr()); }
BENCHMARK(BM_OpenSslAes256Ctr)->ArgName("MiB")->Arg(1)->Arg(64);

void BM_OpenSslChaCha20(benchmark::State &state) { openssl_cipher(state, EVP_chacha20()); }
BENCHMARK(BM_OpenSslChaCha20)->ArgName("MiB")->Arg(1)->Arg(64);

void BM_OpenSslCamellia256Ctr(benchmark::State &state) {
  openssl_cipher(state, EVP_camellia_256_ctr());
}
BENCHMARK(BM_OpenSslCamellia256Ctr)->ArgName("MiB")->Arg(1)->Arg(64);
#endif

}  // namespace

BENCHMARK_MAIN();
