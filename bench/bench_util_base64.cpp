// Base64 throughput: encoding and decoding 1 MiB of data (the encoded container's text form).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "util_base64_internal.h"

namespace {

std::vector<unsigned char> data(std::size_t n) {
  std::vector<unsigned char> d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(i * 131 + 7);
  return d;
}

constexpr int kSize = 1 << 20;

void BM_Base64Encode(benchmark::State &state) {
  const auto in = data(kSize);
  for (auto _ : state) {
    int len = 0;
    unsigned char *text = zrk_util_base64_encode(in.data(), kSize, &len);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State &state) {
  const auto in = data(kSize);
  int text_len = 0;
  unsigned char *text = zrk_util_base64_encode(in.data(), kSize, &text_len);
  for (auto _ : state) {
    int len = 0;
    unsigned char *out = zrk_util_base64_decode(text, text_len, &len);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  std::free(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text_len);
}
BENCHMARK(BM_Base64Decode);

}  // namespace

BENCHMARK_MAIN();
