// What the authentication trailer costs the file operations, tagged beside untagged in the same
// run: ZRK_UTIL_encrypt_encode_file and ZRK_UTIL_decode_decrypt_file (the tool's -e and -d) at
// 1 KiB and 256 MiB, on one thread and on all online CPUs; and the refusal of a wrong passphrase
// on a 256 MiB tagged text beside one PBKDF2-HMAC-SHA-512 derivation of a container.
//
// At the end the median wall time of every benchmark over its repetitions is printed, with the
// ratios tagged / untagged and refusal / derivation. The files live in a temporary directory
// under $TMPDIR (or /tmp). For example
//   bench_util_container --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zrk_util.h"
#include "zrk_util_config.h"

namespace {

// name() tells just these two sizes apart: a size other than kSmall is labelled _256MiB, so a
// third size needs a label there as well.
constexpr std::size_t kSmall = 1024;
constexpr std::size_t kLarge = std::size_t{256} << 20;

// The benchmark's files: a plaintext of each size, written once.
class Files {
 public:
  // mkdtemp replaces the XXXXXX in place, so it gets a writable copy of the path with its own
  // terminating zero.
  Files() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench_container.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) std::abort();
    dir_ = buf.data();
    for (std::size_t n : {kSmall, kLarge}) {
      std::ofstream out(plain(n), std::ios::binary);
      std::vector<char> block(1 << 20);
      // Each pass fills a whole 1 MiB block but writes at most what is left: the 1 KiB file takes
      // one pass and 1024 bytes of it, the 256 MiB file takes 256 full passes.
      for (std::size_t done = 0; done < n; done += block.size()) {
        // Each byte depends only on its offset in the file, so every run works on the same
        // plaintext.
        for (std::size_t i = 0; i < block.size(); ++i)
          block[i] = static_cast<char>((done + i) * 2654435761u >> 13);
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), n - done)));
      }
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string plain(std::size_t n) const { return dir_ + "/plain" + std::to_string(n); }
  // The tag is part of the name, the thread count is not: the one-thread and all-cores decryptions
  // of a size share a path, and each run writes its text anew before timing.
  std::string text(std::size_t n, int tag) const {
    return dir_ + "/text" + std::to_string(n) + "_" + std::to_string(tag);
  }
  std::string out() const { return dir_ + "/out"; }

 private:
  std::string dir_;
};

// Built on the first call, so a run that main refuses for its arguments makes no directory;
// removed again at normal exit.
Files &files() {
  static Files f;
  return f;
}

struct Setting {
  std::size_t size;
  int threads;  // 0: all online CPUs
  int tag;
};

// Encryption and decryption runs set both values themselves, since interleaved runs share one
// process and would otherwise inherit the previous run's.
void configure(const Setting &s) {
  ZRK_UTIL_set_thread_count(s.threads);
  ZRK_UTIL_set_container_tag(s.tag);
}

void BM_Encrypt(benchmark::State &state, Setting s) {
  configure(s);
  for (auto _ : state)
    if (ZRK_UTIL_encrypt_encode_file(files().plain(s.size).c_str(), files().out().c_str()) != 1)
      state.SkipWithError("encryption failed");
  // Counts plaintext bytes, as BM_Decrypt does, so the rates of both directions compare.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size));
}

// The text is made before the loop with the same threads and tag, so the timing covers decryption
// alone.
void BM_Decrypt(benchmark::State &state, Setting s) {
  configure(s);
  const std::string text = files().text(s.size, s.tag);
  if (ZRK_UTIL_encrypt_encode_file(files().plain(s.size).c_str(), text.c_str()) != 1) {
    state.SkipWithError("encryption failed");
    return;
  }
  for (auto _ : state)
    if (ZRK_UTIL_decode_decrypt_file(text.c_str(), files().out().c_str()) != 1)
      state.SkipWithError("decryption failed");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size));
}

void BM_WrongPassphrase(benchmark::State &state) {
  configure({kLarge, 0, 1});
  const std::string text = files().text(kLarge, 1);
  if (ZRK_UTIL_encrypt_encode_file(files().plain(kLarge).c_str(), text.c_str()) != 1) {
    state.SkipWithError("encryption failed");
    return;
  }
  // Changed only after the text has been sealed with the passphrase in force before; the other way
  // round, decryption would be given the matching one.
  ZRK_UTIL_set_library_passphrase("not the passphrase of the file");
  for (auto _ : state)
    if (ZRK_UTIL_decode_decrypt_file(text.c_str(), files().out().c_str()) != 0 ||
        ZRK_UTIL_last_error(nullptr) != ZRK_UTIL_ERROR_WRONG_PASSPHRASE)
      state.SkipWithError("the wrong passphrase was not refused by its check value");
  // Later benchmarks and repetitions run in the same process, so the default has to be back before
  // they start.
  ZRK_UTIL_set_library_passphrase(ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT);
}

// The 64 output bytes are exactly one HMAC-SHA-512 block, so the 10000 iterations run once per
// derivation.
void BM_Pbkdf2(benchmark::State &state) {
  unsigned char password[64], salt[32], out[64];
  for (unsigned i = 0; i < sizeof password; ++i)
    password[i] = static_cast<unsigned char>('A' + i % 26);
  for (unsigned i = 0; i < sizeof salt; ++i) salt[i] = static_cast<unsigned char>(i * 29 + 3);
  for (auto _ : state) {
    ZRK_UTIL_PBKDF2_kdf(password, sizeof password, salt, sizeof salt, 10000, sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}

// main pairs results by these endings, so the tag must stay last: {kLarge, 0, 1} with "encrypt"
// gives encrypt_256MiB_allcores_tagged.
std::string name(const char *op, const Setting &s) {
  return std::string(op) + (s.size == kSmall ? "_1KiB" : "_256MiB") +
         (s.threads == 1 ? "_1thread" : "_allcores") + (s.tag == 1 ? "_tagged" : "_untagged");
}

// Gives twelve paired benchmarks: two tag settings for the small size and four thread and tag
// settings for the large one, each encrypted and decrypted.
void register_all() {
  for (std::size_t size : {kSmall, kLarge}) {
    for (int threads : {1, 0}) {
      if (size == kSmall && threads == 0) continue;  // one chunk: one thread either way
      for (int tag : {1, 0}) {
        const Setting s{size, threads, tag};
        auto *e = benchmark::RegisterBenchmark(name("encrypt", s).c_str(), BM_Encrypt, s);
        auto *d = benchmark::RegisterBenchmark(name("decrypt", s).c_str(), BM_Decrypt, s);
        for (auto *b : {e, d}) {
          // Real time includes waiting for files and for other threads, which the main thread's
          // CPU time would leave out.
          b->UseRealTime()->Unit(benchmark::kMillisecond);
          if (size == kLarge) b->Iterations(3);
        }
      }
    }
  }
  benchmark::RegisterBenchmark("wrong_passphrase_256MiB", BM_WrongPassphrase)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);
  benchmark::RegisterBenchmark("pbkdf2_derivation", BM_Pbkdf2)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

// Prints as usual and keeps every repetition's real time per iteration, in milliseconds.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregate rows and failed runs are left out, so they cannot distort the medians. The key is
  // the bare function name, without additions such as the iteration count, so main can look up the
  // registered names. Times are scaled from the run's own unit to milliseconds.
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times_[run.run_name.function_name].push_back(
            run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
            benchmark::GetTimeUnitMultiplier(run.time_unit));
  }
  std::map<std::string, double> medians() const {
    std::map<std::string, double> out;
    // Binds a copy, so sorting leaves times_ untouched. An entry exists only once a time was
    // pushed, so v is not empty; times 4, 1, 3, 2 give (2 + 3) / 2 = 2.5.
    for (auto [key, v] : times_) {
      std::sort(v.begin(), v.end());
      const std::size_t k = v.size() / 2;
      out[key] = v.size() % 2 != 0 ? v[k] : (v[k - 1] + v[k]) / 2;
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto medians = reporter.medians();
  std::printf("\nmedians over the repetitions, %ld online CPUs\n", sysconf(_SC_NPROCESSORS_ONLN));
  for (const auto &[key, tagged] : medians) {
    const std::string suffix = "_tagged";
    // Names ending in _untagged do not match, as the character before "tagged" is an n there. The
    // length test comes first so that the subtraction cannot wrap.
    if (key.size() < suffix.size() ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix))
      continue;
    const std::string base = key.substr(0, key.size() - suffix.size());
    const auto untagged = medians.find(base + "_untagged");
    // A benchmark filter or a failed run can leave one side without times; the pair is then not
    // printed.
    if (untagged != medians.end())
      std::printf("%-28s tagged %10.3f ms  untagged %10.3f ms  ratio %.3f\n", base.c_str(), tagged,
                  untagged->second, tagged / untagged->second);
  }
  const auto wrong = medians.find("wrong_passphrase_256MiB");
  const auto pbkdf2 = medians.find("pbkdf2_derivation");
  if (wrong != medians.end() && pbkdf2 != medians.end())
    std::printf("wrong passphrase, 256 MiB    %10.3f ms  one PBKDF2 %10.3f ms  ratio %.2f\n",
                wrong->second, pbkdf2->second, wrong->second / pbkdf2->second);
  return 0;
}
