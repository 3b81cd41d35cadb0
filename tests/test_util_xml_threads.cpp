// Tests of the XML library on several threads at once: each thread loads, queries, reads,
// writes and closes documents of its own, all of them handing texts and node arrays through the
// one process-wide returned-memory registry; release-last gives back the calling thread's own
// newest block whatever the other threads hold; the registry is empty at the end.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "test_util_xml_support.h"
#include "util_xml.h"
#include "util_xml_internal.h"

namespace {

char *cs(const char *s) { return const_cast<char *>(s); }

constexpr int kThreads = 8;
constexpr int kRounds = 60;

// The document of one thread and round: its items carry the thread's number.
std::string document_of(int thread, int round) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<cfg xmlns:t=\"urn:t" + std::to_string(thread) + "\"><params>";
  for (int i = 0; i < 20 + round % 7; ++i)
    text += "<item name=\"p" + std::to_string(i) + "\" t:owner=\"" + std::to_string(thread) +
            "\" xml:lang=\"en\"><![CDATA[v]]]>" + std::to_string(i) + "</item>";
  return text + "</params></cfg>";
}

TEST(XmlThreads, ThreadsLoadQueryWriteAndCloseTheirOwnDocuments) {
  ASSERT_EQ(zrk_util_xml_mem_cells(), 0);
  const zrk_test::TempDir dir;
  std::atomic<int> failures{0};
  std::barrier sync(kThreads);
  auto work = [&](int thread) {
    auto check = [&](bool ok) {
      if (!ok) failures.fetch_add(1);
    };
    for (int round = 0; round < kRounds; ++round) {
      std::string text = document_of(thread, round);
      const int items = 20 + round % 7;
      node_t *doc = nullptr;
      if (round % 2 == 0) {
        doc = zrk_util_xml_load_buf(text.data());
      } else {
        std::string name = "t";
        name += std::to_string(thread);
        name += ".xml";
        const std::string path = dir.file(name);
        zrk_test::write_file(path, text);
        doc = zrk_util_xml_load_doc(cs(path.c_str()));
      }
      check(doc != nullptr);
      if (doc == nullptr) continue;
      int n = 0;
      node_t **set = zrk_util_xml_xpath(doc, cs("///params/item[@xml:lang='en']"), &n);
      check(n == items);
      node_t **last = zrk_util_xml_xpath(doc, cs("/cfg/params/item[last()]/@t:owner"), &n);
      check(n == 1 && last != nullptr && zrk_test::xml_content(last[0]) == std::to_string(thread));
      if (set != nullptr) check(zrk_test::xml_content(set[3]) == "v]3");
      zrk_util_xml_release(last);
      zrk_util_xml_release(set);
      char *out = nullptr;
      const int written = zrk_util_xml_commit_buffer(doc, &out, 0);
      check(written > 0 && out != nullptr && std::string(out) == text);
      std::free(out);
      zrk_util_xml_close(doc);
      check(zrk_util_xml_mem_thread_cells() == 0);
    }

    // Release-last between two blocks of this thread, while every other thread holds blocks
    // made after them.
    zrk_test::XmlDoc doc("<own" + std::to_string(thread) + "/>");
    char *older = zrk_util_xml_get_name(doc.top(), nullptr, 0);
    char *newer = zrk_util_xml_get_content(doc.top(), nullptr, 0, nullptr);
    sync.arrive_and_wait();
    char *others = zrk_util_xml_get_name(doc.root(), nullptr, 0);
    sync.arrive_and_wait();
    zrk_util_xml_release(others);
    zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);  // `newer`, the newest left of this thread
    check(zrk_util_xml_mem_thread_cells() == 1);
    zrk_util_xml_release(newer);  // already given back: nothing happens
    check(zrk_util_xml_mem_thread_cells() == 1);
    zrk_util_xml_release(older);
    check(zrk_util_xml_mem_thread_cells() == 0);
    zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);  // this thread owns nothing: no effect
    sync.arrive_and_wait();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
}

}  // namespace
