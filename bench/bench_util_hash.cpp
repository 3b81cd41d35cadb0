// Speed of SHA-2 and PBKDF2-HMAC-SHA-512, each beside OpenSSL's libcrypto doing the same work in
// the same run (when it is available), with the time ratio ours / OpenSSL printed at the end.
//
//   SHA-512 (and SHA-256) over 16 KiB;
//   one PBKDF2-HMAC-SHA-512 derivation as every container does it: a 64-character password, a
//   32-byte salt, 10000 iterations, 64 bytes of output.
//
// The ratio uses the best time of each benchmark; on a shared machine run for example
//   taskset -c 2 bench_util_hash --benchmark_repetitions=5
// OpenSSL's outputs are checked against ours once, so both sides do the same work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zrk_util.h"

#ifdef ZRK_UTIL_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/sha.h>
#endif

namespace {

constexpr size_t kMessageSize = 16 * 1024;
constexpr unsigned long kIterations = 10000;

std::vector<unsigned char> message() {
  std::vector<unsigned char> m(kMessageSize);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<unsigned char>(i * 131 + 7);
  return m;
}

std::string password() {
  std::string p;
  for (int i = 0; i < 64; ++i) p += static_cast<char>('A' + (i * 7) % 58);
  return p;
}

std::vector<unsigned char> salt() {
  std::vector<unsigned char> s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(i * 29 + 3);
  return s;
}

void BM_Sha512_16KiB_zrk(benchmark::State &state) {
  const auto m = message();
  unsigned char digest[64];
  for (auto _ : state) {
    ZRK_UTIL_SHA512_get_hash(m.data(), static_cast<unsigned int>(m.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.size()));
}

void BM_Sha256_16KiB_zrk(benchmark::State &state) {
  const auto m = message();
  unsigned char digest[32];
  for (auto _ : state) {
    ZRK_UTIL_SHA256_get_hash(m.data(), static_cast<unsigned int>(m.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.size()));
}

void BM_Pbkdf2Sha512_10000_zrk(benchmark::State &state) {
  std::string p = password();
  auto s = salt();
  unsigned char out[64];
  for (auto _ : state) {
    ZRK_UTIL_PBKDF2_kdf(reinterpret_cast<unsigned char *>(p.data()), static_cast<int>(p.size()),
                        s.data(), static_cast<int>(s.size()), kIterations, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}

#ifdef ZRK_UTIL_HAVE_OPENSSL
void BM_Sha512_16KiB_openssl(benchmark::State &state) {
  const auto m = message();
  unsigned char digest[64];
  unsigned char ours[64];
  ZRK_UTIL_SHA512_get_hash(m.data(), static_cast<unsigned int>(m.size()), ours);
  if (std::memcmp(SHA512(m.data(), m.size(), digest), ours, sizeof ours) != 0) {
    state.SkipWithError("OpenSSL and zrk_util digests differ");
    return;
  }
  for (auto _ : state) {
    SHA512(m.data(), m.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.size()));
}

void BM_Sha256_16KiB_openssl(benchmark::State &state) {
  const auto m = message();
  unsigned char digest[32];
  for (auto _ : state) {
    SHA256(m.data(), m.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(m.size()));
}

void BM_Pbkdf2Sha512_10000_openssl(benchmark::State &state) {
  std::string p = password();
  auto s = salt();
  unsigned char out[64];
  unsigned char ours[64];
  ZRK_UTIL_PBKDF2_kdf(reinterpret_cast<unsigned char *>(p.data()), static_cast<int>(p.size()),
                      s.data(), static_cast<int>(s.size()), kIterations, sizeof ours, ours);
  if (PKCS5_PBKDF2_HMAC(p.data(), static_cast<int>(p.size()), s.data(), static_cast<int>(s.size()),
                        static_cast<int>(kIterations), EVP_sha512(), sizeof out, out) != 1 ||
      std::memcmp(out, ours, sizeof out) != 0) {
    state.SkipWithError("OpenSSL and zrk_util derive different keys");
    return;
  }
  for (auto _ : state) {
    if (PKCS5_PBKDF2_HMAC(p.data(), static_cast<int>(p.size()), s.data(),
                          static_cast<int>(s.size()), static_cast<int>(kIterations), EVP_sha512(),
                          sizeof out, out) != 1) {
      state.SkipWithError("PKCS5_PBKDF2_HMAC failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
#endif

// Registered in pairs, so that ours and OpenSSL's run close together in time.
BENCHMARK(BM_Sha512_16KiB_zrk);
#ifdef ZRK_UTIL_HAVE_OPENSSL
BENCHMARK(BM_Sha512_16KiB_openssl);
#endif
BENCHMARK(BM_Sha256_16KiB_zrk);
#ifdef ZRK_UTIL_HAVE_OPENSSL
BENCHMARK(BM_Sha256_16KiB_openssl);
#endif
BENCHMARK(BM_Pbkdf2Sha512_10000_zrk)->Unit(benchmark::kMillisecond);
#ifdef ZRK_UTIL_HAVE_OPENSSL
BENCHMARK(BM_Pbkdf2Sha512_10000_openssl)->Unit(benchmark::kMillisecond);
#endif

// Prints as usual and keeps each benchmark's best real time per iteration over its repetitions,
// in nanoseconds: the least disturbed run on a shared machine.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const double ns = run.GetAdjustedRealTime() *
                          benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                          benchmark::GetTimeUnitMultiplier(run.time_unit);
        const auto [it, inserted] = times_.emplace(run.run_name.function_name, ns);
        if (!inserted && ns < it->second) it->second = ns;
      }
  }
  const std::map<std::string, double> &times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Best times and ours / OpenSSL for every pair that ran: below 1 is faster than OpenSSL.
  for (const auto &[name, ours] : reporter.times()) {
    const std::string suffix = "_zrk";
    if (name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const auto theirs =
        reporter.times().find(name.substr(0, name.size() - suffix.size()) + "_openssl");
    if (theirs != reporter.times().end() && theirs->second > 0)
      std::printf("%-24s zrk %12.0f ns  openssl %12.0f ns  ratio zrk/openssl %.3f\n",
                  name.substr(0, name.size() - suffix.size()).c_str(), ours, theirs->second,
                  ours / theirs->second);
  }
  return 0;
}
