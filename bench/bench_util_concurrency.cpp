// Container operations per second on 1, 2, 4 and 8 threads at once, on 1 KiB plaintexts: each
// iteration seals one encoded container and opens it again (two operations, each one PBKDF2
// derivation of 10000 HMAC-SHA-512 iterations). items_per_second is the total over all threads
// (real time), so the ratio of the 8-thread figure to the 1-thread one is the scaling.
//
// With OpenSSL present, its PBKDF2-HMAC-SHA-512 with the same parameters runs on the same thread
// counts: two derivations per iteration, the work of one round trip, with no shared state at
// all. Its scaling is what the machine allows at the moment of the run (other work on the
// machine lowers both), the yardstick for the library's. Interleaving the runs spreads changes
// in the machine's load over all of them:
//
//   bench_util_concurrency --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zrk_util.h"

#ifdef ZRK_UTIL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr int kPlainBytes = 1024;

void BM_ContainerRoundTrip1KiB(benchmark::State &state) {
  std::vector<unsigned char> plain(kPlainBytes);
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<unsigned char>(i * 31 + static_cast<std::size_t>(state.thread_index()));
  std::vector<unsigned char> in(plain.size()), text(2 * plain.size() + 100), back(text.size());
  for (auto _ : state) {
    in = plain;  // encryption works in place
    int text_length = 0, back_length = 0;
    if (ZRK_UTIL_encrypt_encode_buffer(in.data(), kPlainBytes, text.data(), &text_length) != 1 ||
        ZRK_UTIL_decode_decrypt_buffer(text.data(), text_length, back.data(), &back_length) != 1 ||
        back_length != kPlainBytes) {
      state.SkipWithError("a round trip failed");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_ContainerRoundTrip1KiB)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

#ifdef ZRK_UTIL_HAVE_OPENSSL
void BM_OpenSslPbkdf2Sha512Pair(benchmark::State &state) {
  // As long as the shipped library passphrase.
  const std::vector<char> password(64, 'p');
  unsigned char salt[32] = {};
  salt[0] = static_cast<unsigned char>(state.thread_index());
  unsigned char key[64];
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i)
      if (PKCS5_PBKDF2_HMAC(password.data(), 64, salt, sizeof salt, 10000, EVP_sha512(), sizeof key,
                            key) != 1) {
        state.SkipWithError("PBKDF2 failed");
        return;
      }
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_OpenSslPbkdf2Sha512Pair)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
