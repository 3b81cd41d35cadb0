// Growth of the XML library's editing and of elements with many attributes: each benchmark runs
// at 10,000, 40,000 and 160,000 items, so that the time per item shows whether the work grows
// linearly (a flat time per item) or faster.
//
//   Append        n children appended to one element (zrk_util_xml_add_node, position 0)
//   DeleteFirst   n children deleted first to last (zrk_util_xml_del_node of the first child)
//   InsertSecond  n children each inserted as the second child (position 2)
//   LoadAttrs     one start tag with n attributes loaded from memory
//   LoadPrefixed  the same with n prefixed attributes, each of its own declared prefix
//   AddAttrs      n attributes appended to one element by editing
// Each reports items per second: equal rates at the three sizes mean linear growth.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "util_xml.h"

namespace {

node_t *new_parent() {
  return zrk_util_xml_add_node(nullptr, 0, ZRK_UTIL_XML_ELEMENT, "r", nullptr);
}

void BM_Append(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    node_t *r = new_parent();
    for (int i = 0; i < n; ++i) zrk_util_xml_add_node(r, 0, ZRK_UTIL_XML_ELEMENT, "e", "v");
    state.PauseTiming();
    zrk_util_xml_close(r);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DeleteFirst(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    node_t *r = new_parent();
    for (int i = 0; i < n; ++i) zrk_util_xml_add_node(r, 0, ZRK_UTIL_XML_ELEMENT, "e", "v");
    state.ResumeTiming();
    while (r->chld != nullptr) zrk_util_xml_del_node(r->chld);
    state.PauseTiming();
    zrk_util_xml_close(r);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_InsertSecond(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    node_t *r = new_parent();
    for (int i = 0; i < n; ++i) zrk_util_xml_add_node(r, 2, ZRK_UTIL_XML_ELEMENT, "e", "v");
    state.PauseTiming();
    zrk_util_xml_close(r);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

std::string many_attributes(int n, bool prefixed) {
  std::string text = "<r";
  for (int i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    if (prefixed) {
      text.append(" xmlns:p").append(k).append("=\"urn:").append(k).append("\"");
      text.append(" p").append(k).append(":a=\"").append(k).append("\"");
    } else {
      text.append(" a").append(k).append("=\"").append(k).append("\"");
    }
  }
  return text.append("/>");
}

void load_attributes(benchmark::State &state, bool prefixed) {
  const std::string text = many_attributes(static_cast<int>(state.range(0)), prefixed);
  for (auto _ : state) {
    node_t *doc = zrk_util_xml_load_buf(text.c_str());
    if (doc == nullptr) state.SkipWithError("load failed");
    zrk_util_xml_close(doc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadAttrs(benchmark::State &state) { load_attributes(state, false); }
void BM_LoadPrefixed(benchmark::State &state) { load_attributes(state, true); }

void BM_AddAttrs(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    node_t *r = new_parent();
    for (int i = 0; i < n; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "a%d", i);
      zrk_util_xml_add_node(r, 0, ZRK_UTIL_XML_ATTRIBUTE, name, "1");
    }
    state.PauseTiming();
    zrk_util_xml_close(r);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

#define GROWTH(name) \
  BENCHMARK(name)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond)

GROWTH(BM_Append);
GROWTH(BM_DeleteFirst);
GROWTH(BM_InsertSecond);
GROWTH(BM_LoadAttrs);
GROWTH(BM_LoadPrefixed);
GROWTH(BM_AddAttrs);

}  // namespace

BENCHMARK_MAIN();
