// Benchmarks of the XML library and its XPath engine.
//
// Google Benchmark part (no arguments, or benchmark flags): positional predicates over 8,000
// siblings, prefix resolution over 40,000 elements that each declare a prefix and carry xml:lang,
// and `//name` over a generated document.
//
// Driver part, used by bench/bench_xml.sh to compare with xmllint side by side on real files:
//   bench_util_xml load FILE         loads FILE (as a named file) and closes it
//   bench_util_xml loadmem FILE      reads FILE into memory and loads it from there
//   bench_util_xml xpath FILE EXPR   loads FILE, evaluates EXPR from the document node, prints the
//                                    number of nodes selected
//   bench_util_xml repeat FILE EXPR N  evaluates EXPR N times on one loaded FILE and prints the
//                                    median time of one evaluation in milliseconds
//   memxpath, memrepeat              the same on FILE loaded from memory
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util_xml.h"

namespace {

char *cs(const char *s) { return const_cast<char *>(s); }

int count_of(node_t *doc, const char *expr) {
  int n = 0;
  node_t **set = zrk_util_xml_xpath(doc, cs(expr), &n);
  if (set != nullptr) zrk_util_xml_release(set);
  return n;
}

int run_driver(int argc, char **argv) {
  std::string mode = argv[1];
  std::string text;
  node_t *doc = nullptr;
  if (mode.rfind("mem", 0) == 0 || mode == "loadmem") {
    // The text is read whole first, then loaded from memory.
    if (FILE *f = std::fopen(argv[2], "rb")) {
      char chunk[1 << 16];
      std::size_t got = 0;
      while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
      std::fclose(f);
    }
    doc = zrk_util_xml_load_buf(text.data());
    mode = mode == "loadmem" ? "load" : mode.substr(3);
  } else {
    doc = zrk_util_xml_load_doc(argv[2]);
  }
  if (doc == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", argv[2]);
    return 1;
  }
  int status = 0;
  if (mode == "xpath" && argc >= 4) {
    std::printf("%d\n", count_of(doc, argv[3]));
  } else if (mode == "repeat" && argc >= 5) {
    const int reps = std::atoi(argv[4]);
    std::vector<double> ms;
    int n = 0;
    for (int i = 0; i < reps; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      n = count_of(doc, argv[3]);
      const auto t1 = std::chrono::steady_clock::now();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f %d\n", ms.empty() ? 0.0 : ms[ms.size() / 2], n);
  } else if (mode != "load") {
    status = 2;
  }
  zrk_util_xml_close(doc);
  return status;
}

// A document loaded from memory for the benchmarks below.
class Doc {
 public:
  explicit Doc(std::string text) : text_(std::move(text)) {
    root_ = zrk_util_xml_load_buf(text_.data());
  }
  ~Doc() { zrk_util_xml_close(root_); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;
  node_t *root() const { return root_; }

 private:
  std::string text_;
  node_t *root_;
};

std::string siblings(int count) {
  std::string text = "<iso_639_3_entries>\n";
  for (int i = 0; i < count; ++i)
    text += "  <iso_639_3_entry id=\"x" + std::to_string(i) + "\" name=\"Language " +
            std::to_string(i) + "\"/>\n";
  return text + "</iso_639_3_entries>\n";
}

void BM_PositionalPredicate(benchmark::State &state, const char *expr, int expected) {
  const Doc doc(siblings(8000));
  for (auto _ : state) {
    const int n = count_of(doc.root(), expr);
    if (n != expected) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_CAPTURE(BM_PositionalPredicate, first, "/iso_639_3_entries/iso_639_3_entry[1]", 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PositionalPredicate, last, "/iso_639_3_entries/iso_639_3_entry[last()]", 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PositionalPredicate, middle,
                  "/iso_639_3_entries/iso_639_3_entry[position()=4000]", 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PositionalPredicate, star_last, "/iso_639_3_entries/*[last()]", 1)
    ->Unit(benchmark::kMillisecond);

void BM_LoadPrefixedElements(benchmark::State &state) {
  std::string text = "<r>";
  for (int i = 0; i < 40000; ++i)
    text += "<p" + std::to_string(i) + ":e xmlns:p" + std::to_string(i) +
            "=\"urn:x\" xml:lang=\"en\">t</p" + std::to_string(i) + ":e>";
  text += "</r>";
  for (auto _ : state) {
    node_t *doc = zrk_util_xml_load_buf(text.data());
    if (doc == nullptr) state.SkipWithError("load failed");
    zrk_util_xml_close(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadPrefixedElements)->Unit(benchmark::kMillisecond);

void BM_DescendantName(benchmark::State &state) {
  std::string text = "<r>";
  for (int i = 0; i < 20000; ++i) text += "<a><b><name>x</name><c/></b><name/></a>";
  text += "</r>";
  const Doc doc(text);
  for (auto _ : state) {
    const int n = count_of(doc.root(), "//name");
    if (n != 40000) state.SkipWithError("unexpected count");
  }
}
BENCHMARK(BM_DescendantName)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 3 && argv[1][0] != '-') return run_driver(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
