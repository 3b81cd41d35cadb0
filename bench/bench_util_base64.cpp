// Base64 throughput per engine, side by side with OpenSSL's EVP_EncodeBlock and EVP_DecodeBlock.
//
// Rates are bytes of binary data per second in both directions (a text of n data bytes holds
// 65 characters per 48 bytes; OpenSSL's text has no line feeds), so every row compares with
// every other. The line routines run over blocks that the benchmark prepares (and touches)
// once, the way the streaming file operations call them; the whole-buffer rows add the
// allocation and first touch of a new block per call; copying the text gives memory speed. Run on
// one core and repeated, e.g.
//   taskset -c 3 bench_util_base64 --benchmark_repetitions=7 --benchmark_report_aggregates_only
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "util_base64_internal.h"

#if ZRK_UTIL_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr std::size_t kMiB = 1 << 20;

std::vector<unsigned char> data(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<unsigned char> d(n);
  for (auto &b : d) b = static_cast<unsigned char>(rng());
  return d;
}

std::vector<unsigned char> text_of(const std::vector<unsigned char> &in) {
  std::vector<unsigned char> text(
      static_cast<std::size_t>(zrk_util_base64_encoded_length(static_cast<long long>(in.size()))));
  zrk_util_base64_encode_lines(in.data(), in.size(), text.data());
  return text;
}

// The engine from argument 0: 0 portable, 1 SSE2, 2 AVX2.
bool use_engine(benchmark::State &state) {
  if (!zrk_util_base64_test_use_engine(static_cast<zrk_util_base64_engine_id>(state.range(0)))) {
    state.SkipWithError("engine not available on this CPU");
    return false;
  }
  state.SetLabel(zrk_util_base64_engine_name());
  return true;
}

// The data size in MiB from argument `index`.
std::size_t size_of(benchmark::State &state, std::size_t index) {
  return static_cast<std::size_t>(state.range(index)) * kMiB;
}

int64_t bytes(benchmark::State &state, std::size_t per_iteration) {
  return static_cast<int64_t>(per_iteration) * state.iterations();
}

void BM_EncodeLines(benchmark::State &state) {
  if (!use_engine(state)) return;
  const auto in = data(size_of(state, 1));
  std::vector<unsigned char> text = text_of(in);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zrk_util_base64_encode_lines(in.data(), in.size(), text.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(bytes(state, in.size()));
  zrk_util_base64_test_reset_engine();
}
BENCHMARK(BM_EncodeLines)->ArgsProduct({{0, 1, 2}, {1, 64}})->ArgNames({"engine", "MiB"});

// The canonical text of the data: all its full lines (every line but a shorter last one).
void BM_DecodeCanonicalLines(benchmark::State &state) {
  if (!use_engine(state)) return;
  const auto in = data(size_of(state, 1));
  const std::vector<unsigned char> text = text_of(in);
  std::vector<unsigned char> out(in.size());
  std::size_t written = 0;
  for (auto _ : state) {
    std::size_t consumed = 0;
    written = zrk_util_base64_decode_lines(text.data(), text.size(), out.data(), &consumed);
    benchmark::DoNotOptimize(consumed);
    benchmark::ClobberMemory();
  }
  if (written != in.size() / 48 * 48) state.SkipWithError("canonical lines not all decoded");
  state.SetBytesProcessed(bytes(state, written));
  zrk_util_base64_test_reset_engine();
}
BENCHMARK(BM_DecodeCanonicalLines)->ArgsProduct({{0, 1, 2}, {1, 64}})->ArgNames({"engine", "MiB"});

// The whole-buffer routines with the engine chosen for the CPU, a new block per call.
void BM_EncodeWholeBuffer(benchmark::State &state) {
  const auto in = data(size_of(state, 0));
  state.SetLabel(zrk_util_base64_engine_name());
  for (auto _ : state) {
    int len = 0;
    unsigned char *text = zrk_util_base64_encode(in.data(), static_cast<int>(in.size()), &len);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  state.SetBytesProcessed(bytes(state, in.size()));
}
BENCHMARK(BM_EncodeWholeBuffer)->Arg(1)->Arg(64)->ArgName("MiB");

void BM_DecodeWholeBuffer(benchmark::State &state) {
  const auto in = data(size_of(state, 0));
  const std::vector<unsigned char> text = text_of(in);
  state.SetLabel(zrk_util_base64_engine_name());
  int len = 0;
  for (auto _ : state) {
    unsigned char *out = zrk_util_base64_decode(text.data(), static_cast<int>(text.size()), &len);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  if (static_cast<std::size_t>(len) != in.size()) state.SkipWithError("text not decoded");
  state.SetBytesProcessed(bytes(state, in.size()));
}
BENCHMARK(BM_DecodeWholeBuffer)->Arg(1)->Arg(64)->ArgName("MiB");

// Memory speed for scale: copying the text of the data (the larger side of either direction)
// between blocks prepared once.
void BM_CopyText(benchmark::State &state) {
  const std::vector<unsigned char> text = text_of(data(size_of(state, 0)));
  std::vector<unsigned char> copy(text.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(bytes(state, size_of(state, 0)));
}
BENCHMARK(BM_CopyText)->Arg(1)->Arg(64)->ArgName("MiB");

#if ZRK_UTIL_HAVE_OPENSSL
// OpenSSL's block routines: one text without line feeds, into blocks prepared once.
void BM_OpenSslEncodeBlock(benchmark::State &state) {
  const auto in = data(size_of(state, 0));
  std::vector<unsigned char> text((in.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), in.data(), static_cast<int>(in.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(bytes(state, in.size()));
}
BENCHMARK(BM_OpenSslEncodeBlock)->Arg(1)->Arg(64)->ArgName("MiB");

void BM_OpenSslDecodeBlock(benchmark::State &state) {
  const auto in = data(size_of(state, 0));
  std::vector<unsigned char> text((in.size() + 2) / 3 * 4 + 1);
  const int text_len = EVP_EncodeBlock(text.data(), in.data(), static_cast<int>(in.size()));
  std::vector<unsigned char> out(in.size() + 3);
  int written = 0;
  for (auto _ : state) {
    written = EVP_DecodeBlock(out.data(), text.data(), text_len);
    benchmark::ClobberMemory();
  }
  // EVP_DecodeBlock counts the padding's zero bytes too.
  if (written < static_cast<int>(in.size())) state.SkipWithError("text not decoded");
  state.SetBytesProcessed(bytes(state, in.size()));
}
BENCHMARK(BM_OpenSslDecodeBlock)->Arg(1)->Arg(64)->ArgName("MiB");
#endif

}  // namespace

BENCHMARK_MAIN();
