// Tests of the XML library at its edges: trees deeper than the loader reads (built by editing),
// names and prefixes longer than the name areas of the first design, UTF-16 and other declared
// encodings, malformed markup that the lenient loader accepts, and NUL bytes from every source.
// Each case loads (or builds), writes, reloads and queries, and leaves no registry block behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "test_util_xml_support.h"
#include "util_xml.h"
#include "util_xml_internal.h"

namespace {

using zrk_test::xml_content;
using zrk_test::xml_name;

std::string compact(node_t *doc) {
  char *text = nullptr;
  const int n = zrk_util_xml_commit_buffer(doc, &text, 0);
  std::string out = text != nullptr ? std::string(text, static_cast<std::size_t>(n)) : "<failed>";
  std::free(text);
  return out;
}

int count_of(node_t *context, const char *expr) {
  int n = -1;
  node_t **set = zrk_util_xml_xpath(context, expr, &n);
  if (set != nullptr) zrk_util_xml_release(set);
  return n;
}

class XmlEdges : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zrk_util_xml_mem_cells(), 0); }
  void TearDown() override { EXPECT_EQ(zrk_util_xml_mem_cells(), 0); }
};

// ---- Deep trees -------------------------------------------------------------------------

// <r><d><d>...<d><x/></d>...</d></d><e><x/></e></r> with `depth` elements d, built by editing.
struct Chain {
  node_t *r = nullptr, *top = nullptr, *bottom = nullptr, *leaf = nullptr, *e = nullptr;
  explicit Chain(int depth) {
    r = zrk_util_xml_add_node(nullptr, 0, ZRK_UTIL_XML_ELEMENT, "r", nullptr);
    node_t *at = r;
    for (int i = 0; i < depth && at != nullptr; ++i) {
      at = zrk_util_xml_add_node(at, 0, ZRK_UTIL_XML_ELEMENT, "d", nullptr);
      if (i == 0) top = at;
    }
    bottom = at;
    leaf = zrk_util_xml_add_node(bottom, 0, ZRK_UTIL_XML_ELEMENT, "x", nullptr);
    e = zrk_util_xml_add_node(r, 0, ZRK_UTIL_XML_ELEMENT, "e", nullptr);
    zrk_util_xml_add_node(e, 0, ZRK_UTIL_XML_ELEMENT, "x", nullptr);
  }
  ~Chain() { zrk_util_xml_close(r); }
  Chain(const Chain &) = delete;
  Chain &operator=(const Chain &) = delete;
};

TEST_F(XmlEdges, EveryAxisEvaluatesOverAChainDeeperThanTheCallStackCouldHold) {
  constexpr int kDepth = 100000;
  const Chain chain(kDepth);
  ASSERT_NE(chain.leaf, nullptr);
  ASSERT_NE(chain.e, nullptr);
  node_t *doc = zrk_util_xml_get_root(chain.r);
  const struct {
    node_t *context;
    const char *expr;
    int count;
  } cases[] = {
      {doc, "//d", kDepth},
      {doc, "/descendant::d[1]", kDepth},
      {doc, "/descendant-or-self::x", 2},
      {doc, "//x", 2},
      {doc, "//d/x", 1},
      {doc, "//d//x", 1},
      {doc, "/r/d//d", kDepth - 1},
      {doc, "//d[last()]", kDepth - 1},  // the top d has a sibling e
      {doc, "//d[x]", 1},
      {doc, "//*", kDepth + 4},
      {doc, "//node()", kDepth + 4},
      {chain.bottom, "ancestor::d", kDepth - 1},
      {chain.bottom, "ancestor-or-self::*", kDepth + 2},  // r and the document node too
      {chain.bottom, "ancestor::r", 1},
      {chain.bottom, "../..", 1},
      {chain.bottom, "self::d", 1},
      {chain.bottom, "preceding-sibling::*", 0},
      {chain.leaf, "parent::d", 1},
      {chain.top, "following::x", 1},
      {chain.top, "following-sibling::e", 1},
      {chain.top, "descendant::x", 1},
      {chain.top, "descendant-or-self::d", kDepth},
      {chain.e, "preceding::x", 1},
      {chain.e, "preceding-sibling::d", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(count_of(c.context, c.expr), c.count);
  }
  // Written whole; the loader reads at most ZRK_UTIL_XML_MAX_DEPTH levels, so the text is
  // refused on reload (and a chain within the limit reloads to the same text).
  const std::string out = compact(doc);
  EXPECT_EQ(out.size(), std::strlen("<r><e><x/></e></r>") + kDepth * std::strlen("<d></d>") +
                            std::strlen("<x/>"));
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_buf(out.c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  const Chain shallow(ZRK_UTIL_XML_MAX_DEPTH - 3);
  const std::string text = compact(shallow.r);
  zrk_test::XmlDoc again(text);
  ASSERT_NE(again.root(), nullptr);
  EXPECT_EQ(compact(again.root()), text);
  EXPECT_EQ(count_of(again.root(), "//d//x"), 1);
  // Deleting the top of the chain frees the whole chain at once.
  zrk_util_xml_del_node(chain.top);
  EXPECT_EQ(count_of(doc, "//d"), 0);
  EXPECT_EQ(compact(doc), "<r><e><x/></e></r>");
}

}  // namespace
