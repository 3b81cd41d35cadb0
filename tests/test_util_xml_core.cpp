// Tests of the XML document model (nodes, appending, namespaces inheritance, prefix lookup,
// freeing and closing) and of the returned-memory registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_util_xml_support.h"
#include "util_xml_utils.h"

namespace {

using zrk_test::xml_name;
using zrk_test::XmlDoc;

node_t *make(int type, int pos = 0) { return zrk_util_xml_create_node(pos, nullptr, type); }

// A namespace declaration attribute carrying a record with `alias`, as the loader builds it.
node_t *declaration(const std::string &alias) {
  node_t *decl = make(ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_NAMESPACE | ZRK_UTIL_XML_SRC_BUFFER);
  auto *record = static_cast<zrk_util_xml_ns_t *>(
      std::calloc(1, sizeof(zrk_util_xml_ns_t) + alias.size() + 1));
  record->id = 1;
  record->alias = reinterpret_cast<char *>(record + 1);
  std::memcpy(record->alias, alias.c_str(), alias.size() + 1);
  decl->priv = record;
  return decl;
}

TEST(XmlNodes, CreateSetsTypeSourceAndSpan) {
  char src[] = "x";
  node_t *n = zrk_util_xml_create_node(7, src, 0x1FFFF);  // only the low 16 bits are kept
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, 0xFFFF);
  EXPECT_EQ(n->src.buf, src);
  EXPECT_EQ(n->pos, 7u);
  EXPECT_EQ(n->end, 7u);
  EXPECT_EQ(n->sibl, nullptr);
  EXPECT_EQ(n->priv, nullptr);
  zrk_util_xml_free_node(nullptr);
  n->type = ZRK_UTIL_XML_ELEMENT;
  zrk_util_xml_free_node(n);
}

TEST(XmlNodes, OwnedTextIsFreedOnlyByTheNodeAtPositionZero) {
  // An edited element and its value child share one text; only the owner (pos 0) frees it.
  char *text = strdup("<e>v</e>");
  node_t *owner = zrk_util_xml_create_node(
      0, text, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_BUFFER | ZRK_UTIL_XML_OWNS_SRC);
  node_t *value = zrk_util_xml_create_node(
      3, text, ZRK_UTIL_XML_TEXT | ZRK_UTIL_XML_SRC_BUFFER | ZRK_UTIL_XML_OWNS_SRC);
  zrk_util_xml_append_node(owner, value);
  zrk_util_xml_del_tree(owner);  // the sanitizer build reports a double free or a leak
}

TEST(XmlNodes, SetTypeReplacesOnlyTheKindBits) {
  node_t *n = make(ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_FILE | ZRK_UTIL_XML_NO_NS);
  zrk_util_xml_set_type(n, ZRK_UTIL_XML_TEXT | ZRK_UTIL_XML_CDATA);
  EXPECT_EQ(n->type,
            ZRK_UTIL_XML_TEXT | ZRK_UTIL_XML_CDATA | ZRK_UTIL_XML_SRC_FILE | ZRK_UTIL_XML_NO_NS);
  EXPECT_EQ(zrk_util_xml_get_type(n), ZRK_UTIL_XML_TEXT);
  zrk_util_xml_set_type(n, ZRK_UTIL_XML_COMMENT);
  EXPECT_EQ(zrk_util_xml_get_type(n), ZRK_UTIL_XML_COMMENT);
  zrk_util_xml_free_node(n);
}

TEST(XmlNodes, AppendBuildsChildAndAttributeListsInOrder) {
  node_t *p = make(ZRK_UTIL_XML_ELEMENT);
  node_t *kids[3], *attrs[2];
  for (auto &k : kids) EXPECT_EQ(zrk_util_xml_append_node(p, k = make(ZRK_UTIL_XML_TEXT)), k);
  for (auto &a : attrs) zrk_util_xml_append_node(p, a = make(ZRK_UTIL_XML_ATTRIBUTE));
  EXPECT_EQ(p->chld, kids[0]);
  EXPECT_EQ(kids[0]->sibl, kids[1]);
  EXPECT_EQ(kids[1]->sibl, kids[2]);
  EXPECT_EQ(p->next, kids[2]);
  EXPECT_EQ(p->attr, attrs[0]);
  EXPECT_EQ(attrs[0]->sibl, attrs[1]);
  for (auto *k : kids) EXPECT_EQ(k->prnt, p);
  EXPECT_EQ(attrs[1]->prnt, p);

  node_t *loose = make(ZRK_UTIL_XML_ELEMENT);
  loose->prnt = p;
  EXPECT_EQ(zrk_util_xml_append_node(nullptr, loose), loose);  // unattached, prnt untouched
  EXPECT_EQ(loose->prnt, p);
  EXPECT_EQ(zrk_util_xml_set_parent(nullptr, loose), nullptr);
  zrk_util_xml_free_node(loose);
  zrk_util_xml_del_tree(p);
}

TEST(XmlNodes, OnlyADefaultNamespaceIsInheritedOnAppend) {
  node_t *deflt = declaration("");
  node_t *prefixed = declaration("p");
  node_t *in_default = make(ZRK_UTIL_XML_ELEMENT);
  node_t *in_prefix = make(ZRK_UTIL_XML_ELEMENT);
  in_default->ns = deflt;
  in_prefix->ns = prefixed;
  const struct {
    node_t *parent;
    int type;
    node_t *want;
  } cases[] = {
      {in_default, ZRK_UTIL_XML_ELEMENT, deflt},
      {in_default, ZRK_UTIL_XML_ATTRIBUTE, deflt},
      {in_default, ZRK_UTIL_XML_TEXT, deflt},
      {in_default, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_NO_NS, nullptr},  // xmlns=""
      {in_prefix, ZRK_UTIL_XML_ELEMENT, nullptr},
  };
  for (const auto &c : cases) {
    node_t *child = make(c.type);
    zrk_util_xml_append_node(c.parent, child);
    EXPECT_EQ(child->ns, c.want) << c.type;
  }
  node_t *own = declaration("q");
  node_t *keeps = make(ZRK_UTIL_XML_ELEMENT);
  keeps->ns = own;
  zrk_util_xml_append_node(in_default, keeps);
  EXPECT_EQ(keeps->ns, own);  // a namespace already set stays
  zrk_util_xml_del_tree(in_default);
  zrk_util_xml_del_tree(in_prefix);
  for (node_t *d : {deflt, prefixed, own}) zrk_util_xml_free_node(d);
}

TEST(XmlNodes, LookupMatchesAliasesUpToTheColonAndRefusesLongPrefixes) {
  const std::string p127(127, 'a'), p128(128, 'b');
  node_t *chain[] = {declaration("x"),  make(ZRK_UTIL_XML_TEXT), declaration("p"),
                     declaration(p127), declaration(p128),       declaration("p")};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) chain[i]->next = chain[i + 1];
  const struct {
    std::string name;
    node_t *want;
  } cases[] = {
      {"p", chain[2]},        {"p:local", chain[2]},   {"x:y:z", chain[0]},
      {p127, chain[3]},       {p127 + ":e", chain[3]}, {p128, nullptr},
      {p128 + ":e", nullptr}, {"q", nullptr},          {"", nullptr},
  };
  for (const auto &c : cases) {
    std::string name = c.name;
    EXPECT_EQ(zrk_util_xml_lookup_nsdef(chain[0], name.data()), c.want) << c.name.size();
  }
  EXPECT_EQ(zrk_util_xml_lookup_nsdef(chain[0], nullptr), nullptr);
  for (node_t *n : chain) zrk_util_xml_free_node(n);
}

TEST(XmlNodes, SeparatorsAreSpaceTabLineFeedCarriageReturn) {
  for (int c = -128; c < 128; ++c) {
    const bool want = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    EXPECT_EQ(zrk_util_xml_is_separator(static_cast<char>(c)), want ? 1 : 0) << c;
  }
}

TEST(XmlNodes, CloseNodeEndsASpanAndFreesTheMarker) {
  node_t *n = make(ZRK_UTIL_XML_TEXT, 3);
  zrk_util_xml_close_node(n, make(0, 9));
  EXPECT_EQ(n->pos, 3u);
  EXPECT_EQ(n->end, 9u);
  zrk_util_xml_free_node(n);
}

TEST(XmlNodes, CreateRootGivesTheMarkingTableAndAWorkingMutex) {
  node_t *root = make(ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_BUFFER | ZRK_UTIL_XML_OWNS_SRC);
  ASSERT_EQ(zrk_util_xml_create_root(root), root);
  const auto *table = static_cast<const xpath_tok_table_t *>(root->priv);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->id, 0);
  EXPECT_EQ(table->ids[0], 1);
  for (int i = 1; i < 256; ++i) EXPECT_EQ(table->ids[i], 0);
  node_t *child = make(ZRK_UTIL_XML_ELEMENT);
  zrk_util_xml_append_node(root, child);
  zrk_util_xml_lock(child);  // climbs to the document node
  EXPECT_NE(pthread_mutex_trylock(table->lock), 0);
  zrk_util_xml_unlock(child);
  ASSERT_EQ(pthread_mutex_trylock(table->lock), 0);
  pthread_mutex_unlock(table->lock);
  // Marks chained behind the table are freed with the document node.
  auto *mark = static_cast<xpath_tok_t *>(std::calloc(1, sizeof(xpath_tok_t)));
  mark->id = 16;
  static_cast<xpath_tok_table_t *>(root->priv)->next = mark;
  zrk_util_xml_close(child);
}

// A tree built by hand: a chain `depth` deep, each level with `width` text siblings and one
// attribute with a value.
node_t *build(int depth, int width) {
  node_t *root = make(ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_BUFFER);
  node_t *at = root;
  for (int d = 0; d < depth; ++d) {
    node_t *e = make(ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_BUFFER);
    zrk_util_xml_append_node(at, e);
    for (int w = 0; w < width; ++w) zrk_util_xml_append_node(at, make(ZRK_UTIL_XML_TEXT));
    node_t *a = make(ZRK_UTIL_XML_ATTRIBUTE);
    zrk_util_xml_append_node(e, a);
    zrk_util_xml_append_node(a, make(ZRK_UTIL_XML_TEXT));
    at = e;
  }
  return root;
}

TEST(XmlNodes, DeletingAndClosingNeedNoRecursion) {
  // Deep and long: a recursive walk would exhaust the stack on either.
  zrk_util_xml_close(build(1, 1000000));
  node_t *deep = build(300000, 1);
  node_t *bottom = deep;
  while (bottom->chld != nullptr) bottom = bottom->chld;
  zrk_util_xml_close(bottom->attr != nullptr ? bottom->attr : bottom);  // through any node
  zrk_util_xml_close(nullptr);
  zrk_util_xml_del_tree(nullptr);
}

TEST(XmlNodes, SelfLinksAreNotFollowed) {
  node_t *p = make(ZRK_UTIL_XML_ELEMENT);
  node_t *c = make(ZRK_UTIL_XML_ELEMENT);
  zrk_util_xml_append_node(p, c);
  c->sibl = c;
  c->chld = c;
  zrk_util_xml_del_tree(p);
}

TEST(XmlNodes, ClosingThroughAnyNodeFreesTheLoadedDocument) {
  for (int which = 0; which < 3; ++which) {
    std::string text = "<r><a><b k=\"v\"/></a></r>";
    node_t *root = zrk_util_xml_load_buf(text.data());
    ASSERT_NE(root, nullptr);
    node_t *b = zrk_util_xml_get_chld(zrk_util_xml_get_chld(root->chld, nullptr, 0), nullptr, 0);
    ASSERT_NE(b, nullptr);
    node_t *targets[] = {b, b->attr, b->attr->chld};
    zrk_util_xml_close(targets[which]);
  }
}

TEST(XmlNodes, LoadedNodesGoWithTheirDocumentHoweverTheyAreFreed) {
  // The loader's nodes lie in blocks that the document owns. The document node deleted with
  // del_tree before its nodes, loaded nodes deleted one by one by editing (their records stay
  // in the blocks) and replaced, or the document closed through a node: each node goes once
  // and the blocks with the document (the sanitizer build reports a use after free, a double
  // free or a leak).
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    std::string text =
        "<r xmlns:p=\"u\" a=\"1\"><p:a k=\"v\" p:j=\"w\">t<b/></p:a><!--c--><?pi x?></r>";
    node_t *doc = zrk_util_xml_load_buf(text.data());
    ASSERT_NE(doc, nullptr);
    node_t *r = zrk_util_xml_get_chld(doc, nullptr, 0);
    ASSERT_NE(r, nullptr);
    if (how == 0) {
      zrk_util_xml_del_tree(doc);
      continue;
    }
    if (how == 1) {
      while (r->chld != nullptr) zrk_util_xml_del_node(r->chld);
      while (r->attr != nullptr) zrk_util_xml_del_node(r->attr);
      ASSERT_NE(zrk_util_xml_add_node(r, 0, ZRK_UTIL_XML_ELEMENT, "n", "x"), nullptr);
      ASSERT_NE(zrk_util_xml_add_node(r, 0, ZRK_UTIL_XML_ATTRIBUTE, "m", "y"), nullptr);
      char *out = nullptr;
      const int n = zrk_util_xml_commit_buffer(doc, &out, 0);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "<r m=\"y\"><n>x</n></r>");
      std::free(out);
      zrk_util_xml_close(doc);
      continue;
    }
    node_t *b = zrk_util_xml_get_chld(zrk_util_xml_get_chld(r, nullptr, 0), nullptr, 0);
    ASSERT_NE(b, nullptr);
    zrk_util_xml_close(b);
  }
}

// ---- Registry -------------------------------------------------------------------------------

class XmlRegistry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zrk_util_xml_mem_cells(), 0); }
  void TearDown() override {
    zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_ALL);
    EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  }
};

TEST_F(XmlRegistry, BlocksAreZeroedAndReleasedByPointer) {
  auto *a = static_cast<unsigned char *>(zrk_util_xml_malloc(16, 4, ZRK_UTIL_XML_MEM_TEXT));
  auto *b = static_cast<unsigned char *>(zrk_util_xml_malloc(1, 1, ZRK_UTIL_XML_MEM_TEXT));
  void *c = zrk_util_xml_malloc(0, 5, ZRK_UTIL_XML_MEM_TEXT);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a[i], 0) << i;
  EXPECT_EQ(zrk_util_xml_mem_cells(), 3);
  zrk_util_xml_release(b);  // the middle cell
  EXPECT_EQ(zrk_util_xml_mem_cells(), 2);
  int unknown = 0;
  zrk_util_xml_release(&unknown);  // not held: nothing happens
  zrk_util_xml_release(b);         // already released
  zrk_util_xml_release(nullptr);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 2);
  zrk_util_xml_release(c);  // the newest
  zrk_util_xml_release(a);  // the oldest
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  EXPECT_EQ(zrk_util_xml_malloc(-1, 1, ZRK_UTIL_XML_MEM_TEXT), nullptr);
  EXPECT_EQ(zrk_util_xml_malloc(0x7fffffff, 0x7fffffff, ZRK_UTIL_XML_MEM_TEXT), nullptr);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);  // a failed allocation leaves no cell
}

TEST_F(XmlRegistry, ReleaseLastTakesTheNewestBlockOfTheCallingThread) {
  void *mine_old = zrk_util_xml_malloc(8, 1, ZRK_UTIL_XML_MEM_TEXT);
  void *mine_new = zrk_util_xml_malloc(8, 1, ZRK_UTIL_XML_MEM_TEXT);
  // Threads take turns (the registry has no lock): each allocates two blocks and releases its
  // own newest, never the main thread's.
  for (int t = 0; t < 3; ++t) {
    std::thread([] {
      void *first = zrk_util_xml_malloc(8, 1, ZRK_UTIL_XML_MEM_TEXT);
      zrk_util_xml_malloc(8, 1, ZRK_UTIL_XML_MEM_TEXT);
      zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);
      EXPECT_EQ(zrk_util_xml_mem_thread_cells(), 1);
      zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);
      EXPECT_EQ(zrk_util_xml_mem_thread_cells(), 0);
      (void)first;
      // Another thread's blocks sit in the list; releasing last here touches none of them.
      zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);
    }).join();
    EXPECT_EQ(zrk_util_xml_mem_cells(), 2);
  }
  // Blocks of another thread stay until released by pointer or with release-all.
  void *foreign = nullptr;
  std::thread([&foreign] { foreign = zrk_util_xml_malloc(8, 1, ZRK_UTIL_XML_MEM_TEXT); }).join();
  EXPECT_EQ(zrk_util_xml_mem_cells(), 3);
  zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);  // main thread: mine_new, not the foreign one
  EXPECT_EQ(zrk_util_xml_mem_cells(), 2);
  zrk_util_xml_release(mine_new);  // already gone: no effect
  EXPECT_EQ(zrk_util_xml_mem_cells(), 2);
  zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);
  EXPECT_EQ(zrk_util_xml_mem_thread_cells(), 0);
  zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);  // none left for this thread
  EXPECT_EQ(zrk_util_xml_mem_cells(), 1);
  zrk_util_xml_release(foreign);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  (void)mine_old;
}

TEST_F(XmlRegistry, ReleaseAllEmptiesTheListOfEveryThread) {
  zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_ALL);  // on an empty registry
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  for (int i = 0; i < 5; ++i) zrk_util_xml_malloc(3, 3, ZRK_UTIL_XML_MEM_NODES);
  std::thread([] { zrk_util_xml_malloc(3, 3, ZRK_UTIL_XML_MEM_TEXT); }).join();
  EXPECT_EQ(zrk_util_xml_mem_cells(), 6);
  zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_ALL);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  void *after = zrk_util_xml_malloc(1, 1, ZRK_UTIL_XML_MEM_TEXT);  // the list works again
  EXPECT_EQ(zrk_util_xml_mem_cells(), 1);
  zrk_util_xml_release(after);
}

TEST_F(XmlRegistry, PointerArraysFreeTheirFirstEntriesWithThem) {
  // occ is the first argument: a block of 3 pointers registered as (3, 8) frees 3 entries.
  auto **ptrs = static_cast<void **>(
      zrk_util_xml_malloc(3, 8, ZRK_UTIL_XML_MEM_NODES | ZRK_UTIL_XML_MEM_PTRS));
  ASSERT_NE(ptrs, nullptr);
  for (int i = 0; i < 3; ++i) ptrs[i] = std::malloc(10);
  zrk_util_xml_release(ptrs);  // the sanitizer build reports a leak otherwise
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
}

}  // namespace
