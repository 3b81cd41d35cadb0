// Allocation failures in the XML loader and accessors: every allocation of a load is made to
// fail in turn, and the load must then fail with ENOMEM, leaving no block and no descriptor
// behind; accessors must return null.
//
// The test program replaces malloc, calloc, realloc and free with counting versions over glibc's
// own allocator. Sanitizer builds bring their own allocator, so there the tests are skipped.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "test_support.h"
#include "test_util_xml_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZRK_TEST_NO_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRK_TEST_NO_ALLOC_HOOKS 1
#endif
#endif

namespace {

// Blocks allocated while tracking is on, and the allocation that is to fail.
constexpr int kTracked = 8192;
void *g_live[kTracked];
int g_live_count = 0;
bool g_tracking = false;
int g_countdown = -1;  // allocations to let through before failing one; -1: none fails
bool g_failed = false;

[[maybe_unused]] bool fail_now() noexcept {
  if (!g_tracking || g_countdown < 0) return false;
  if (g_countdown-- > 0) return false;
  g_failed = true;
  return true;
}

[[maybe_unused]] void note_alloc(void *p) noexcept {
  if (g_tracking && p != nullptr && g_live_count < kTracked) g_live[g_live_count++] = p;
}

[[maybe_unused]] void note_free(void *p) noexcept {
  if (p == nullptr) return;
  for (int i = 0; i < g_live_count; ++i)
    if (g_live[i] == p) {
      g_live[i] = g_live[--g_live_count];
      return;
    }
}

void start(int countdown) {
  g_live_count = 0;
  g_countdown = countdown;
  g_failed = false;
  g_tracking = true;
}

void stop() {
  g_tracking = false;
  g_countdown = -1;
}

int open_descriptors() {
  int count = 0;
  if (DIR *dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

}  // namespace

#ifndef ZRK_TEST_NO_ALLOC_HOOKS
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *p, std::size_t size);
void __libc_free(void *p);

void *malloc(std::size_t size) noexcept {
  if (fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = __libc_malloc(size);
  note_alloc(p);
  return p;
}

void *calloc(std::size_t count, std::size_t size) noexcept {
  if (fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = __libc_calloc(count, size);
  note_alloc(p);
  return p;
}

void *realloc(void *old, std::size_t size) noexcept {
  if (fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = __libc_realloc(old, size);
  if (p != nullptr) {
    note_free(old);
    note_alloc(p);
  }
  return p;
}

void free(void *p) noexcept {
  note_free(p);
  __libc_free(p);
}
}  // extern "C"
#endif

namespace {

using zrk_test::xml_name;

class XmlAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef ZRK_TEST_NO_ALLOC_HOOKS
    GTEST_SKIP() << "the sanitizer's allocator is in use";
#endif
  }
  void TearDown() override { stop(); }
};

const char kDocument[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE r><r xmlns:p=\"u\" xmlns=\"d\" a='1'>"
    "<p:x b=\"2\"/><q:y xmlns:q=\"v\"/>t<!--c--><![CDATA[d]]><z xmlns=\"\"/></r>";

TEST_F(XmlAllocation, EveryFailingAllocationFailsTheLoadFromMemoryCleanly) {
  int k = 0;
  for (;; ++k) {
    std::string text = kDocument;
    start(k);
    errno = 0;
    node_t *root = zrk_util_xml_load_buf(text.data());
    const int error = errno;
    const bool failed = g_failed;
    if (root != nullptr) {
      stop();
      EXPECT_FALSE(failed) << "allocation " << k << " failed but the load succeeded";
      zrk_util_xml_close(root);
      break;
    }
    const int live = g_live_count;
    stop();
    ASSERT_TRUE(failed) << "load failed without an allocation failure at " << k;
    EXPECT_EQ(error, ENOMEM) << k;
    EXPECT_EQ(live, 0) << "blocks left after failing allocation " << k;
  }
  EXPECT_GT(k, 20);  // the document needs many allocations: each was tried
}

TEST_F(XmlAllocation, EveryFailingAllocationFailsTheLoadFromAFileAndClosesIt) {
  zrk_test::TempDir dir;
  std::string path = dir.file("d.xml");
  zrk_test::write_file(path, kDocument);
  const int descriptors = open_descriptors();
  int k = 0;
  for (;; ++k) {
    start(k);
    errno = 0;
    node_t *root = zrk_util_xml_load_doc(path.data());
    const int error = errno;
    const bool failed = g_failed;
    if (root != nullptr) {
      stop();
      zrk_util_xml_close(root);
      // The stream's own buffer is optional: the C library reads unbuffered without it.
      if (!failed) break;
      continue;
    }
    const int live = g_live_count;
    stop();
    ASSERT_TRUE(failed) << k;
    EXPECT_EQ(error, ENOMEM) << k;
    EXPECT_EQ(live, 0) << k;
    EXPECT_EQ(open_descriptors(), descriptors) << k;
  }
  EXPECT_GT(k, 20);
}

TEST_F(XmlAllocation, AccessorsReturnNullWhenTheirTextCannotBeAllocated) {
  std::string text = kDocument;
  node_t *root = zrk_util_xml_load_buf(text.data());
  ASSERT_NE(root, nullptr);
  node_t *r = zrk_util_xml_get_chld(root, nullptr, 0);
  ASSERT_NE(r, nullptr);
  int size = -1;
  start(0);
  char *name = zrk_util_xml_get_name(r, nullptr, 0);
  stop();
  EXPECT_EQ(name, nullptr);
  start(0);
  char *content = zrk_util_xml_get_content(r, nullptr, 0, &size);
  stop();
  EXPECT_EQ(content, nullptr);
  EXPECT_EQ(size, 0);
  for (int k = 0; k < 2; ++k) {  // the cell or the block
    start(k);
    node_t *found = zrk_util_xml_get_attr(r, const_cast<char *>("a"), 0);
    stop();
    EXPECT_EQ(found, nullptr) << k;
  }
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  EXPECT_EQ(xml_name(zrk_util_xml_get_attr(r, const_cast<char *>("a"), 0)), "a");
  zrk_util_xml_close(root);
}

TEST_F(XmlAllocation, AnEvaluationThatCannotKeepEveryAnswerSelectsNothing) {
  // Every allocation of an evaluation fails in turn: it then selects all its nodes or nothing,
  // never a part of them, and leaves no block behind.
  std::string text = "<r>";
  for (int i = 0; i < 40; ++i) text += "<a/>";
  text += "</r>";
  node_t *root = zrk_util_xml_load_buf(text.data());
  ASSERT_NE(root, nullptr);
  const struct {
    const char *expr;
    int count;
  } cases[] = {
      {"//a", 40},   {"//zz | //a", 40},         {"/r/a", 40},
      {"//a[1]", 1}, {"/r/*[position()>1]", 39}, {"/r/a[last()]", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr);
    int k = 0;
    for (;; ++k) {
      int n = -1;
      start(k);
      node_t **set = zrk_util_xml_xpath(root, const_cast<char *>(c.expr), &n);
      const bool failed = g_failed;
      if (set != nullptr) zrk_util_xml_release(set);
      const int live = g_live_count;
      stop();
      EXPECT_EQ(live, 0) << k;
      if (!failed) {
        EXPECT_EQ(n, c.count);
        break;
      }
      EXPECT_TRUE(n == 0 || n == c.count) << "allocation " << k << " failed: " << n << " selected";
      EXPECT_EQ(set == nullptr, n == 0) << k;
    }
    EXPECT_GT(k, 3);
  }
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  zrk_util_xml_close(root);
}

}  // namespace
