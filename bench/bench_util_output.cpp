// How fast a file system takes the streams' output, by each way of writing it: a file of the
// size of a 256 MiB plaintext's text (ZRK_UTIL_BENCH_OUTPUT_MIB, default 347 MiB), written in
// pieces of one chunk's text (4096 lines of 65 characters, 266240 bytes) from page-aligned
// buffers, into an unnamed file in ZRK_UTIL_BENCH_DIR (default $TMPDIR or /tmp):
//
//   InOrderWrite         one thread, write(2) in order (what the streams do)
//   ReservedInOrderWrite the same after reserving the whole size with fallocate(2)
//   Pwrite/T             T threads (1, 2, 4, 8), pwrite(2) of their own pieces at their offsets
//   ReservedPwrite/T     the same after fallocate(2)
//   ReservedMapping/T    fallocate(2), one shared mapping, T threads copy their pieces into it
//                        and drop each written piece's pages from the mapping (so that the
//                        resident memory stays small)
//   PopulatedMapping/T   ftruncate(2), one shared mapping; T threads allocate each piece's pages
//                        with MADV_POPULATE_WRITE (which reports a full file system as an error,
//                        not SIGBUS), copy the piece and drop its pages from the mapping
//   PopulatedRows/T      the same with every piece mapped on its own, piece k in row k mod 128,
//                        each row starting on a page table's 2 MiB (what the streams do on tmpfs
//                        from six threads): neighbouring pieces, written at the same time, take
//                        the locks of different page tables
//
// bytes_per_second is the file's size over the real time of creating, reserving and writing it
// (its removal is not timed); cpu_per_wall is the process's CPU time over that real time. The
// candidates run side by side, interleaved:
//
//   ZRK_UTIL_BENCH_DIR=/dev/shm bench_util_output --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util_resource_internal.h"

namespace {

constexpr std::size_t kPiece = 4096 * 65;

enum Way { kInOrder, kPwrite, kMapped, kPopulated, kRows };

constexpr std::size_t kRowCount = 128, kTableSpan = std::size_t{2} << 20;

std::string directory() {
  if (const char *dir = std::getenv("ZRK_UTIL_BENCH_DIR")) return dir;
  if (const char *dir = std::getenv("TMPDIR")) return dir;
  return "/tmp";
}

std::size_t total_bytes() {
  const char *mib = std::getenv("ZRK_UTIL_BENCH_OUTPUT_MIB");
  return static_cast<std::size_t>(mib != nullptr ? std::atol(mib) : 347) << 20;
}

double cpu_seconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

bool write_piece(int fd, const unsigned char *data, std::size_t len, off_t at, bool positional) {
  while (len > 0) {
    const ssize_t put = positional ? pwrite(fd, data, len, at) : write(fd, data, len);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    len -= static_cast<std::size_t>(put);
    at += put;
  }
  return true;
}

// Writes one file of `total` bytes the given way on `threads` threads; false on a failure.
bool write_file(Way way, bool reserve, int threads, std::size_t total) {
  const int fd = open(directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = !reserve || fallocate(fd, 0, 0, static_cast<off_t>(total)) == 0;
  const std::size_t pieces = (total + kPiece - 1) / kPiece;
  unsigned char *map = nullptr;
  std::size_t map_len = total, stride = 0;
  if (ok && (way == kPopulated || way == kRows)) ok = ftruncate(fd, static_cast<off_t>(total)) == 0;
  if (ok && (way == kMapped || way == kPopulated)) {
    void *m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok = m != MAP_FAILED;
    if (ok) map = static_cast<unsigned char *>(m);
  }
  if (ok && way == kRows) {
    const std::size_t per_row = (pieces + kRowCount - 1) / kRowCount;
    stride = (per_row * kPiece + kTableSpan - 1) / kTableSpan * kTableSpan;
    map_len = kRowCount * stride + kTableSpan;
    void *m = mmap(nullptr, map_len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ok = m != MAP_FAILED;
    if (ok) map = static_cast<unsigned char *>(m);
  }
  // Where piece k is mapped.
  auto place = [&](std::size_t k) {
    if (way != kRows) return map + k * kPiece;
    unsigned char *base = map + (kTableSpan - reinterpret_cast<std::uintptr_t>(map) % kTableSpan);
    return base + (k % kRowCount) * stride + (k / kRowCount) * kPiece;
  };
  for (std::size_t k = 0; ok && way == kRows && k < pieces; ++k)
    ok = mmap(place(k), std::min(kPiece, total - k * kPiece), PROT_READ | PROT_WRITE,
              MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(k * kPiece)) != MAP_FAILED;
  std::atomic<bool> failed{!ok};
  auto writer = [&](int t) {
    zrk_util::Block buffer(kPiece, zrk_util::Block::Wipe::no);
    if (!buffer) {
      failed = true;
      return;
    }
    for (std::size_t i = 0; i < kPiece; ++i)
      buffer.get()[i] =
          static_cast<unsigned char>('A' + (i * 7 + static_cast<std::size_t>(t)) % 26);
    for (std::size_t k = static_cast<std::size_t>(t); k < pieces && !failed;
         k += static_cast<std::size_t>(threads)) {
      const std::size_t at = k * kPiece, len = std::min(kPiece, total - at);
      if (way == kPopulated || way == kRows) {
        if (madvise(place(k), len, MADV_POPULATE_WRITE) != 0) {
          failed = true;
          break;
        }
      }
      if (way != kInOrder && way != kPwrite) {
        std::memcpy(place(k), buffer.get(), len);
        madvise(place(k), len, MADV_DONTNEED);
      } else if (!write_piece(fd, buffer.get(), len, static_cast<off_t>(at), way == kPwrite)) {
        failed = true;
      }
    }
  };
  if (ok) {
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t) helpers.emplace_back(writer, t);
    writer(0);
    for (std::thread &helper : helpers) helper.join();
  }
  if (map != nullptr) munmap(map, map_len);
  return close(fd) == 0 && !failed;
}

void run(benchmark::State &state, Way way, bool reserve) {
  const int threads = static_cast<int>(state.range(0));
  const std::size_t total = total_bytes();
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    if (!write_file(way, reserve, threads, total)) {
      state.SkipWithError("writing the file failed (no space, or no fallocate here)");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    wall += took.count();
    cpu += cpu_seconds() - cpu0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
  state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
}

void BM_InOrderWrite(benchmark::State &state) { run(state, kInOrder, false); }
void BM_ReservedInOrderWrite(benchmark::State &state) { run(state, kInOrder, true); }
void BM_Pwrite(benchmark::State &state) { run(state, kPwrite, false); }
void BM_ReservedPwrite(benchmark::State &state) { run(state, kPwrite, true); }
void BM_ReservedMapping(benchmark::State &state) { run(state, kMapped, true); }
void BM_PopulatedMapping(benchmark::State &state) { run(state, kPopulated, false); }
void BM_PopulatedRows(benchmark::State &state) { run(state, kRows, false); }

// Real time per file, in milliseconds, on one writer or on 1, 2, 4 and 8.
void one_writer(benchmark::internal::Benchmark *b) {
  b->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
void writers(benchmark::internal::Benchmark *b) {
  b->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_InOrderWrite)->Apply(one_writer);
BENCHMARK(BM_ReservedInOrderWrite)->Apply(one_writer);
BENCHMARK(BM_Pwrite)->Apply(writers);
BENCHMARK(BM_ReservedPwrite)->Apply(writers);
BENCHMARK(BM_ReservedMapping)->Apply(writers);
BENCHMARK(BM_PopulatedMapping)->Apply(writers);
BENCHMARK(BM_PopulatedRows)->Apply(writers);

}  // namespace

BENCHMARK_MAIN();
