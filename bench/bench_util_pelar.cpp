// Throughput of the PELAR cipher: single-block encryption and decryption, the key schedules,
// and counter mode over 1 MiB. With OpenSSL present, AES-256 in counter mode over the same
// buffer is measured as a yardstick.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "zrk_util.h"

#ifdef ZRK_UTIL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr int kCtrBytes = 1 << 20;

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
  const ZRK_UTIL_PELAR_KEY key = expanded_key();
  std::array<unsigned char, 16> block{};
  for (auto _ : state) {
    // Chained in place, so each block depends on the previous one (latency, not just issue).
    ZRK_UTIL_PELAR_encrypt(block.data(), block.data(), &key);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_PelarEncryptBlock);

void BM_PelarDecryptBlock(benchmark::State &state) {
  const ZRK_UTIL_PELAR_KEY key = expanded_key();
  std::array<unsigned char, 16> block{};
  for (auto _ : state) {
    ZRK_UTIL_PELAR_decrypt(block.data(), block.data(), &key);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_PelarDecryptBlock);

void BM_PelarSetEncryptKey(benchmark::State &state) {
  const auto mk = master_key();
  ZRK_UTIL_PELAR_KEY key{};
  for (auto _ : state) {
    ZRK_UTIL_PELAR_set_encrypt_key(mk.data(), &key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PelarSetEncryptKey);

void BM_PelarSetDecryptKey(benchmark::State &state) {
  const auto mk = master_key();
  ZRK_UTIL_PELAR_KEY key{};
  for (auto _ : state) {
    ZRK_UTIL_PELAR_set_decrypt_key(mk.data(), &key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_PelarSetDecryptKey);

void BM_PelarCtr1MiB(benchmark::State &state) {
  const ZRK_UTIL_PELAR_KEY key = expanded_key();
  std::array<unsigned char, 16> nonce{};
  std::vector<unsigned char> data(kCtrBytes, 0x5A);
  std::vector<unsigned char> out(kCtrBytes);
  for (auto _ : state) {
    ZRK_UTIL_PELAR_ctr_encrypt(data.data(), out.data(), &key, nonce.data(), kCtrBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCtrBytes);
}
BENCHMARK(BM_PelarCtr1MiB);

#ifdef ZRK_UTIL_HAVE_OPENSSL
void BM_OpenSslAes256Ctr1MiB(benchmark::State &state) {
  const auto mk = master_key();
  std::array<unsigned char, 16> iv{};
  std::vector<unsigned char> data(kCtrBytes, 0x5A);
  std::vector<unsigned char> out(kCtrBytes);
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, mk.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), kCtrBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCtrBytes);
}
BENCHMARK(BM_OpenSslAes256Ctr1MiB);
#endif

}  // namespace

BENCHMARK_MAIN();
