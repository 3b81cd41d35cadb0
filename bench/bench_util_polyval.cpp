// Speed of POLYVAL, the container tag's hash, on both engines, beside what a tag could be built
// on instead, in the same run: OpenSSL's GHASH (AES-128-GCM over associated data only, and
// GMAC, each with one AES block per message besides the hash) and the library's own SHA-256 and
// HMAC-SHA-256, plus OpenSSL's SHA-256. Messages of 16 KiB and of one stream chunk (192 KiB).
//
// At the end the median throughput of every benchmark over its repetitions is printed in MB/s,
// with its ratio to OpenSSL's AES-128-GCM over associated data of the same size. On a shared
// machine pin it to one core, for example
//   taskset -c 11 bench_util_polyval --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "util_polyval_internal.h"
#include "zrk_util.h"

#ifdef ZRK_UTIL_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#endif

namespace {

// The pattern is fixed, so every benchmark at one size hashes the same bytes. The product is cut
// to its low eight bits: m[0] is 7, m[1] is 138, and m[2] is 269 - 256 = 13.
std::vector<unsigned char> message(std::size_t n) {
  std::vector<unsigned char> m(n);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i * 131 + 7);
  return m;
}

// Only the first 16 bytes are given; the language sets the other 16 to zero. HMAC takes all 32
// bytes, the AES-128 benchmarks the first 16.
const unsigned char kKey[32] = {0x25, 0x62, 0x93, 0x47, 0x58, 0x92, 0x42, 0x76,
                                0x1d, 0x31, 0xf8, 0x26, 0xba, 0x4b, 0x75, 0x7b};
// Twelve bytes is the default IV length of GCM in OpenSSL, so the GCM benchmark needs no call to
// set the length.
const unsigned char kIv[12] = {3};

// The total over all iterations becomes the bytes_per_second counter that ThroughputReporter
// collects. Both factors are widened first, so the product is formed in 64 bits.
void set_bytes(benchmark::State &state, std::size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void BM_Polyval(benchmark::State &state, zrk_util_polyval::EngineId id) {
  const zrk_util_polyval::Engine *engine = zrk_util_polyval::engine(id);
  // An engine may be missing on this machine. The run is then marked as failed before the timed
  // loop starts, and the reporter leaves it out of the medians.
  if (engine == nullptr) {
    state.SkipWithError("engine not available here");
    return;
  }
  const auto m = message(static_cast<std::size_t>(state.range(0)));
  // Built outside the loop, so the key's set-up is not part of the measured time.
  const zrk_util_polyval::Key key(kKey, engine);
  for (auto _ : state) {
    // The length is passed in whole blocks, not bytes. A remainder would be dropped here yet still
    // counted by set_bytes, so message sizes must stay multiples of kBlockBytes.
    const auto s = key.chunk(m.data(), m.size() / zrk_util_polyval::kBlockBytes);
    benchmark::DoNotOptimize(s);
  }
  set_bytes(state, m.size());
}

void BM_Sha256(benchmark::State &state) {
  const auto m = message(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[32];
  for (auto _ : state) {
    ZRK_UTIL_SHA256_get_hash(m.data(), static_cast<unsigned>(m.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  set_bytes(state, m.size());
}

void BM_HmacSha256(benchmark::State &state) {
  const auto m = message(static_cast<std::size_t>(state.range(0)));
  unsigned char mac[32];
  for (auto _ : state) {
    // The key is handed over with each message, so any work done on it counts towards the time,
    // unlike in BM_Polyval.
    ZRK_UTIL_HMAC_SHA256_get_hmac(kKey, 32, m.data(), static_cast<unsigned>(m.size()), mac, 32);
    benchmark::DoNotOptimize(mac);
  }
  set_bytes(state, m.size());
}

#ifdef ZRK_UTIL_HAVE_OPENSSL
void BM_OpensslAes128GcmAad(benchmark::State &state) {
  const auto m = message(static_cast<std::size_t>(state.range(0)));
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  unsigned char tag[16];
  // Cipher and key are set once, outside the timed loop.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, kIv);
  for (auto _ : state) {
    int len = 0;
    // Null cipher and key keep those already in the context; only the IV is set again, which
    // starts a new message. The null output buffer makes EVP_EncryptUpdate take the data as
    // associated data, so nothing is encrypted and only the tag results.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, kIv) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &len, m.data(), static_cast<int>(m.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, tag, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1) {
      state.SkipWithError("AES-128-GCM failed");
      // SkipWithError does not leave the loop by itself. Breaking rather than returning still
      // reaches the release of the context.
      break;
    }
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  set_bytes(state, m.size());
}

void BM_OpensslGmac(benchmark::State &state) {
  const auto m = message(static_cast<std::size_t>(state.range(0)));
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "GMAC", nullptr);
  EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr) {
    state.SkipWithError("no GMAC in this OpenSSL");
    // The fetch may have succeeded and only the context failed, so the MAC is released on this
    // path too.
    EVP_MAC_free(mac);
    return;
  }
  // A writable array, because the parameter constructor takes a non-const pointer. The parameters
  // refer to this buffer and to kIv without copying them, so both must outlive the loop. Length 0
  // lets OpenSSL measure the string.
  char cipher[] = "AES-128-GCM";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_octet_string(
                                   OSSL_MAC_PARAM_IV, const_cast<unsigned char *>(kIv), sizeof kIv),
                               OSSL_PARAM_construct_end()};
  unsigned char tag[16];
  for (auto _ : state) {
    std::size_t len = 0;
    // Key, cipher and IV are passed again for each message, so their set-up is timed here, while
    // BM_OpensslAes128GcmAad renews only the IV.
    if (EVP_MAC_init(ctx, kKey, 16, params) != 1 || EVP_MAC_update(ctx, m.data(), m.size()) != 1 ||
        EVP_MAC_final(ctx, tag, &len, sizeof tag) != 1) {
      state.SkipWithError("GMAC failed");
      break;
    }
    benchmark::DoNotOptimize(tag);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  set_bytes(state, m.size());
}

void BM_OpensslSha256(benchmark::State &state) {
  const auto m = message(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[32];
  for (auto _ : state) {
    SHA256(m.data(), m.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  set_bytes(state, m.size());
}
#endif

// In bytes. Each value also becomes the suffix of the benchmark names, such as "/16384" or
// "/196608", by which main pairs results of equal size.
constexpr int64_t kSizes[] = {16 * 1024, 192 * 1024};

void register_all() {
  for (int64_t n : kSizes) {
    benchmark::RegisterBenchmark("polyval_portable", BM_Polyval,
                                 zrk_util_polyval::EngineId::portable)
        ->Arg(n);
    benchmark::RegisterBenchmark("polyval_pclmul", BM_Polyval, zrk_util_polyval::EngineId::pclmul)
        ->Arg(n);
    benchmark::RegisterBenchmark("polyval_vpclmul", BM_Polyval,
                                 zrk_util_polyval::EngineId::vpclmul)
        ->Arg(n);
#ifdef ZRK_UTIL_HAVE_OPENSSL
    // main looks this name up as the baseline for the ratios, so the two strings must stay equal.
    benchmark::RegisterBenchmark("openssl_aes128gcm_aad", BM_OpensslAes128GcmAad)->Arg(n);
    benchmark::RegisterBenchmark("openssl_gmac", BM_OpensslGmac)->Arg(n);
#endif
    benchmark::RegisterBenchmark("zrk_sha256", BM_Sha256)->Arg(n);
    benchmark::RegisterBenchmark("zrk_hmac_sha256", BM_HmacSha256)->Arg(n);
#ifdef ZRK_UTIL_HAVE_OPENSSL
    benchmark::RegisterBenchmark("openssl_sha256", BM_OpensslSha256)->Arg(n);
#endif
  }
}

// Prints as usual and keeps every repetition's throughput per benchmark, in bytes per second.
class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // Aggregates such as mean and standard deviation arrive as runs too and would distort the
      // samples; failed runs have no valid rate.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("bytes_per_second");
      // An entry is created only together with its first sample, so no vector in rates_ is empty.
      // medians relies on this when it indexes.
      if (it != run.counters.end()) rates_[run.benchmark_name()].push_back(it->second.value);
    }
  }
  // Median throughput in MB/s (10^6 bytes per second).
  std::map<std::string, double> medians() const {
    std::map<std::string, double> out;
    // Each entry is copied, so sorting leaves the collected samples as they were.
    for (auto [name, v] : rates_) {
      std::sort(v.begin(), v.end());
      const std::size_t k = v.size() / 2;
      // With five samples k is 2 and v[2] is the median; with four, k is also 2 and the mean of
      // v[1] and v[2] is taken.
      out[name] = (v.size() % 2 != 0 ? v[k] : (v[k - 1] + v[k]) / 2) / 1e6;
    }
    return out;
  }

 private:
  // Keyed by full benchmark name including the size, so the repetitions of one benchmark at one
  // size share a vector.
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  register_all();
  // Initialize removes the flags it knows from argv; whatever remains is reported as unrecognized
  // and ends the program with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto medians = reporter.medians();
  std::printf("\n%-36s %12s %20s\n", "median of repetitions", "MB/s", "vs OpenSSL GCM AAD");
  for (const auto &[name, rate] : medians) {
    // Takes the size with its slash, "/16384" from "polyval_portable/16384". Every registered name
    // needs an argument and no earlier slash: without a slash, substr would throw.
    const std::string size = name.substr(name.find('/'));
    const auto gcm = medians.find("openssl_aes128gcm_aad" + size);
    // The baseline is absent when OpenSSL is not built in, a filter excludes it or it failed; the
    // row then shows its rate alone. Otherwise 3000 MB/s against a baseline of 2000 prints 1.50x.
    if (gcm != medians.end() && gcm->second > 0)
      std::printf("%-36s %12.0f %19.2fx\n", name.c_str(), rate, rate / gcm->second);
    else
      std::printf("%-36s %12.0f\n", name.c_str(), rate);
  }
  return 0;
}
