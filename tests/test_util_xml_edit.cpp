// Tests of XML editing: adding every kind of node at every kind of position, the refusals,
// removing nodes, namespace fallback on removal and moving subtrees between namespaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_util_xml_support.h"
#include "util_xml.h"

namespace {

using zrk_test::xml_children;
using zrk_test::xml_content;
using zrk_test::xml_name;

// Runs the editing calls of the XML utility and checks each result twice over: in the node links
// (chld, sibl, next, prnt, ns) and in the text written back. A test starts from a tree built call
// by call or from parsed text, edits it, then serialises it with text(). The adding tests cross
// tables of node kinds with one shared table of positions, so a new kind is one more row. Nodes
// belong to their document, so pointers fetched from it are used while it is open. Pointers from
// cs() last until the end of the full expression, so it is called inside argument lists and its
// result is not kept.
char *cs(const std::string &s) { return const_cast<char *>(s.c_str()); }

// A type is one base kind, sometimes with a modifier bit: a namespace declaration is an attribute
// plus the namespace bit, and CDATA is text plus the cdata bit. A modifier without its base kind
// is refused, which the table in the XmlEditCheck test covers.
constexpr int kAttr = ZRK_UTIL_XML_ATTRIBUTE;
constexpr int kNsDecl = ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_NAMESPACE;
constexpr int kElm = ZRK_UTIL_XML_ELEMENT;
constexpr int kText = ZRK_UTIL_XML_TEXT;
constexpr int kCdata = ZRK_UTIL_XML_TEXT | ZRK_UTIL_XML_CDATA;
constexpr int kCmt = ZRK_UTIL_XML_COMMENT;
constexpr int kPi = ZRK_UTIL_XML_PI;
// Added to a kind to request escaping. By the tables below it changes the content of elements,
// attributes and plain text, and leaves comments, processing instructions, CDATA sections and
// namespace declarations as given.
constexpr int kEsc = ZRK_UTIL_XML_ESCAPE;

using Doc = zrk_test::XmlDoc;

// A document made by editing: an element p with three element children a, b and c (and
// nothing else, so positions count exactly those) and three attributes x, y and z.
class Built {
 public:
  // The null parent makes the library start a new document around p. Position 0 appends, so the
  // loops leave the order a, b, c and x, y, z. Children and attributes are separate lists, so a
  // position in one is not shifted by the other.
  Built() {
    p_ = zrk_util_xml_add_node(nullptr, 0, kElm, cs("p"), nullptr);
    for (const char *name : {"a", "b", "c"}) zrk_util_xml_add_node(p_, 0, kElm, cs(name), nullptr);
    for (const char *name : {"x", "y", "z"}) zrk_util_xml_add_node(p_, 0, kAttr, cs(name), cs("1"));
  }
  // Closes the document through p, which is an element inside it and not the document node itself.
  ~Built() { zrk_util_xml_close(p_); }
  // A copy would hold the same p_, and both destructors would then close one document.
  Built(const Built &) = delete;
  Built &operator=(const Built &) = delete;
  node_t *p() const { return p_; }

 private:
  // Stays valid as long as this object, so nodes taken from it must not be used after the Built
  // goes out of scope.
  node_t *p_;
};

// Serialises n into a string. The buffer starts null and is filled in by the commit call, then
// copied and released with free(). If it stays null the result is "<failed>", so the comparison in
// the test fails with a readable message instead of reading a null pointer. For a top element the
// output also takes in its neighbours at document level, as WithoutAParentCreatesADocument shows.
std::string text(node_t *n) {
  char *buffer = nullptr;
  zrk_util_xml_commit_buffer(n, &buffer, 0);
  if (buffer == nullptr) return "<failed>";
  std::string out(buffer);
  std::free(buffer);
  return out;
}

// Follows the sibling links from the first attribute, so the order is that of the written tag.
// Namespace declarations sit in the same list and are counted too.
std::vector<node_t *> attributes(node_t *n) {
  std::vector<node_t *> out;
  for (node_t *a = n->attr; a != nullptr; a = a->sibl) out.push_back(a);
  return out;
}

// Every kind of child node: what is asked for, what reads back and what is written.
struct Kind {
  int type;
  // Null and "" are different requests: an element with null content is written <x/>, one with ""
  // is written <e></e>. Text, CDATA and comments take no name.
  const char *name, *content;
  // A node without a name reads back as "", not null, so these are compared as plain strings.
  const char *read_name, *read_content, *written;
};
// Escaped rows expect the escaped form from reading as well as from writing: "a<b" as text reads
// back as "a&lt;b". The escaping is therefore part of the stored content and is not undone by the
// reader.
const Kind kChildKinds[] = {
    {kElm, "item", "v", "item", "v", "<item>v</item>"},
    {kElm, "x", nullptr, "x", "", "<x/>"},
    {kElm, "e", "", "e", "", "<e></e>"},
    {kText, nullptr, "some text", "", "some text", "some text"},
    {kCdata, nullptr, "<raw>&", "", "<raw>&", "<![CDATA[<raw>&]]>"},
    {kCmt, nullptr, " note ", "", " note ", "<!-- note -->"},
    {kPi, "t", "data here", "t", "data here", "<?t data here?>"},
    {kPi, "t", "", "t", "", "<?t ?>"},
    {kPi, "t", nullptr, "t", "", "<?t ?>"},
    {kText | kEsc, nullptr, "a<b", "", "a&lt;b", "a&lt;b"},
    {kElm | kEsc, "q", "\"'<>&", "q", "&quot;&apos;&lt;&gt;&amp;",
     "<q>&quot;&apos;&lt;&gt;&amp;</q>"},
    {kCmt | kEsc, nullptr, "a<b", "", "a<b", "<!--a<b-->"},
    {kPi | kEsc, "t", "a<b", "t", "a<b", "<?t a<b?>"},
    {kCdata | kEsc, nullptr, "a<b", "", "a<b", "<![CDATA[a<b]]>"},
};

// Positions and the index (from 0) the new node takes among four.
const struct {
  // Positions count from 1, so 1 gives index 0 and 4 gives index 3, the place after three existing
  // nodes. Zero, negative values and values past the end append, hence index 3 for 0, 99, -1 and
  // -100.
  int position, index;
} kPositions[] = {{0, 3}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {99, 3}, {-1, 3}, {-100, 3}};

TEST(XmlEditAdd, EveryChildKindAtEveryPosition) {
  for (const Kind &k : kChildKinds) {
    for (const auto &pos : kPositions) {
      SCOPED_TRACE(std::string(k.written) + " at " + std::to_string(pos.position));
      // A fresh document each round keeps the count at three existing children, which the indexes
      // in kPositions depend on.
      Built doc;
      node_t *n =
          zrk_util_xml_add_node(doc.p(), pos.position, k.type, k.name ? cs(k.name) : nullptr,
                                k.content ? cs(k.content) : nullptr);
      ASSERT_NE(n, nullptr);
      const std::vector<node_t *> list = xml_children(doc.p());
      ASSERT_EQ(list.size(), 4u);
      EXPECT_EQ(list[static_cast<size_t>(pos.index)], n);
      // In an element, next holds the last child and is not a sibling link. Appending relies on
      // it, so an insertion at the end must move it and one further forward must leave it alone.
      EXPECT_EQ(doc.p()->next, list.back()) << "last-child pointer";
      EXPECT_EQ(n->prnt, doc.p());
      EXPECT_EQ(xml_name(n), k.read_name);
      EXPECT_EQ(xml_content(n), k.read_content);
      EXPECT_EQ(text(n), k.written);

      std::vector<std::string> parts = {"<a/>", "<b/>", "<c/>"};
      // Builds the expected text by the same insertion on strings: <x/> at position 2 has index 1
      // and gives <a/><x/><b/><c/>.
      parts.insert(parts.begin() + pos.index, k.written);
      std::string expected = "<p x=\"1\" y=\"1\" z=\"1\">";
      for (const std::string &s : parts) expected += s;
      EXPECT_EQ(text(doc.p()), expected + "</p>");

      // The list stays sound: a following append lands at the end.
      node_t *tail = zrk_util_xml_add_node(doc.p(), 0, kElm, cs("t"), nullptr);
      EXPECT_EQ(xml_children(doc.p()).back(), tail);
      EXPECT_EQ(text(doc.p()), expected + "<t/></p>");
    }
  }
}

// The attribute counterpart of the test above. Content is given in each row because an attribute
// request with null content is refused.
TEST(XmlEditAdd, EveryAttributeKindAtEveryPosition) {
  const Kind kinds[] = {
      {kAttr, "k", "1", "k", "1", " k=\"1\""},
      {kAttr, "k", "", "k", "", " k=\"\""},
      {kAttr | kEsc, "k", "a<\"b\"", "k", "a&lt;&quot;b&quot;", " k=\"a&lt;&quot;b&quot;\""},
      {kNsDecl, "n", "urn:u", "n", "urn:u", " xmlns:n=\"urn:u\""},
      {kNsDecl, "", "urn:d", "", "urn:d", " xmlns=\"urn:d\""},
      {kNsDecl | kEsc, "n", "a<b", "n", "a<b", " xmlns:n=\"a<b\""},
  };
  for (const Kind &k : kinds) {
    for (const auto &pos : kPositions) {
      SCOPED_TRACE(std::string(k.written) + " at " + std::to_string(pos.position));
      Built doc;
      node_t *n = zrk_util_xml_add_node(doc.p(), pos.position, k.type, cs(k.name), cs(k.content));
      ASSERT_NE(n, nullptr);
      const std::vector<node_t *> list = attributes(doc.p());
      ASSERT_EQ(list.size(), 4u);
      EXPECT_EQ(list[static_cast<size_t>(pos.index)], n);
      // Adding to the attribute list must leave the child list as it was.
      EXPECT_EQ(xml_children(doc.p()).size(), 3u);
      EXPECT_EQ(zrk_util_xml_get_type(n), k.type & ZRK_UTIL_XML_KIND_MASK);
      EXPECT_EQ(xml_name(n), k.read_name);
      EXPECT_EQ(xml_content(n), k.read_content);

      std::vector<std::string> parts = {" x=\"1\"", " y=\"1\"", " z=\"1\""};
      // For example, k at position 3 has index 2, so the tag reads x, y, k, z.
      parts.insert(parts.begin() + pos.index, k.written);
      std::string expected = "<p";
      for (const std::string &s : parts) expected += s;
      EXPECT_EQ(text(doc.p()), expected + "><a/><b/><c/></p>");
      // The default declaration has an empty name, so it is left out of the lookup by name. A
      // prefixed one is found by its prefix: xmlns:n answers to "n". The names k and n differ from
      // x, y and z, so the lookup can match just the new node.
      if (k.name[0] != '\0') {
        EXPECT_EQ(zrk_util_xml_get_attr(doc.p(), cs(k.name), 0), n);
      }
    }
  }
}

TEST(XmlEditAdd, IntoLoadedDocuments) {
  // p is loaded as an empty tag, so giving it a child must also produce an end tag: <p/> becomes
  // <p><item>v</item></p>.
  Doc doc("<r><p/><q a=\"1\">x</q></r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = doc.top();
  node_t *p = zrk_util_xml_get_chld(r, cs("p"), 0);
  node_t *item = zrk_util_xml_add_node(p, 0, kElm, cs("item"), cs("v"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(zrk_util_xml_get_chld_nb(p), 1);
  EXPECT_EQ(text(p), "<p><item>v</item></p>");
  EXPECT_EQ(xml_content(item), "v");

  // Beside a text node: the new node goes into the text's element.
  node_t *q = zrk_util_xml_get_chld(r, cs("q"), 0);
  node_t *x = zrk_util_xml_get_txt(q, 0);
  ASSERT_NE(x, nullptr);
  // The check answers where a node would go: 1 under the given node, 2 under that node's parent, 0
  // nowhere.
  EXPECT_EQ(zrk_util_xml_add_node_check(x, kElm, cs("b"), nullptr), 2);
  // The position is counted in q's child list, not from the text node passed in, so 1 puts b
  // before x.
  node_t *b = zrk_util_xml_add_node(x, 1, kElm, cs("b"), nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->prnt, q);
  node_t *k = zrk_util_xml_add_node(q, 1, kAttr, cs("k"), cs("2"));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(text(doc.root()), "<r><p><item>v</item></p><q k=\"2\" a=\"1\"><b/>x</q></r>");
  // The element's content gathers its text children, old and new.
  ASSERT_NE(zrk_util_xml_add_node(q, 0, kText, nullptr, cs("y")), nullptr);
  // The b element stands among the children but adds nothing to the gathered text.
  EXPECT_EQ(xml_content(q), "xy");
}

TEST(XmlEditAdd, TextBecomesTheValueOfAnAttributeWithoutOne) {
  Doc doc("<a c=\"1\" b></a>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *a = doc.top();
  node_t *b = zrk_util_xml_get_attr(a, cs("b"), 0);
  node_t *c = zrk_util_xml_get_attr(a, cs("c"), 0);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  // Refused because c already has the value 1; an attribute holds a single text value. The next
  // line is refused for another reason: an element cannot be an attribute's value, even where
  // there is none yet.
  EXPECT_EQ(zrk_util_xml_add_node(c, 0, kText, nullptr, cs("2")), nullptr);
  EXPECT_EQ(zrk_util_xml_add_node(b, 0, kElm, cs("e"), nullptr), nullptr);
  node_t *v = zrk_util_xml_add_node(b, 0, kText | kEsc, nullptr, cs("<"));
  ASSERT_NE(v, nullptr);
  // The value of an attribute is a text node hung below it as its child, which is why the second
  // text is refused once this link is set.
  EXPECT_EQ(b->chld, v);
  EXPECT_EQ(xml_content(b), "&lt;");
  EXPECT_EQ(zrk_util_xml_add_node(b, 0, kText, nullptr, cs("again")), nullptr);
  EXPECT_EQ(text(doc.root()), "<a c=\"1\" b=\"&lt;\"></a>");
}

TEST(XmlEditAdd, WithoutAParentCreatesADocument) {
  node_t *a = zrk_util_xml_add_node(nullptr, 0, kElm, cs("a"), cs("v"));
  ASSERT_NE(a, nullptr);
  node_t *root = zrk_util_xml_get_root(a);
  ASSERT_NE(root, nullptr);
  EXPECT_NE(root, a);
  EXPECT_EQ(xml_name(root), "documentRoot");
  // Compared without a mask, so the flag bits matter too: the document node and the new element
  // both carry the buffer and ownership flags.
  EXPECT_EQ(root->type, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_BUFFER | ZRK_UTIL_XML_OWNS_SRC);
  ASSERT_NE(root->priv, nullptr) << "the XPath table";
  EXPECT_EQ(*static_cast<unsigned char *>(root->priv), 0);
  EXPECT_EQ(a->type, kElm | ZRK_UTIL_XML_SRC_BUFFER | ZRK_UTIL_XML_OWNS_SRC);
  // Position 1 puts the declaration ahead of a, which is already there. The document node takes
  // children like an element does.
  ASSERT_NE(zrk_util_xml_add_node(root, 1, kPi, cs("xml"), cs("version=\"1.0\"")), nullptr);
  ASSERT_NE(zrk_util_xml_add_node(root, 0, kCmt, nullptr, cs("end")), nullptr);
  EXPECT_EQ(text(root), "<?xml version=\"1.0\"?><a>v</a><!--end-->");
  // Writing from the top element gives the whole document, including the declaration before it and
  // the comment after it.
  EXPECT_EQ(text(a), text(root));
  zrk_util_xml_close(a);

  // A second call without a parent makes a second, independent document.
  node_t *t1 = zrk_util_xml_add_node(nullptr, 0, kText, nullptr, cs("1"));
  node_t *t2 = zrk_util_xml_add_node(nullptr, 0, kText, nullptr, cs("2"));
  ASSERT_NE(t1, nullptr);
  ASSERT_NE(t2, nullptr);
  EXPECT_NE(zrk_util_xml_get_root(t1), zrk_util_xml_get_root(t2));
  zrk_util_xml_close(t1);
  zrk_util_xml_close(t2);
}

TEST(XmlEditCheck, RefusesWhatAParentCannotTakeAndIncompleteRequests) {
  Doc doc("<r a=\"1\" b><!--c--><?p d?>t</r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = doc.top();
  node_t *valued = zrk_util_xml_get_attr(r, cs("a"), 0);
  node_t *bare = zrk_util_xml_get_attr(r, cs("b"), 0);
  node_t *cmt = zrk_util_xml_get_cmt(r, 0);
  node_t *text_node = zrk_util_xml_get_txt(r, 0);
  node_t *top_pi = nullptr;
  // A second document is needed for a processing instruction whose parent is the document node, as
  // the one in doc lies inside r.
  Doc prolog("<?xml version=\"1.0\"?><r/>");
  ASSERT_NE(prolog.root(), nullptr);
  top_pi = zrk_util_xml_get_pi(prolog.root(), 0);
  ASSERT_NE(valued, nullptr);
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(cmt, nullptr);
  ASSERT_NE(text_node, nullptr);
  ASSERT_NE(top_pi, nullptr);

  // Named arrays rather than cs(), because the table keeps the pointers long after a temporary
  // string would be gone. The array empty serves the default declaration, which is accepted with
  // an empty name.
  char n[] = "n", c[] = "c", empty[] = "";
  const struct {
    node_t *parent;
    int type;
    char *name, *content;
    // Result of the check: 1 for under the given parent, 2 for under that node's own parent, 0 for
    // refused.
    int expected;
  } cases[] = {
      {nullptr, kElm, n, nullptr, 1},
      {nullptr, kAttr, n, c, 1},
      {r, kElm, n, nullptr, 1},
      {r, kElm | kEsc, n, c, 1},
      {r, kAttr, n, c, 1},
      {r, kNsDecl, n, c, 1},
      {r, kNsDecl, empty, c, 1},
      {r, kPi, n, nullptr, 1},
      {r, kText, nullptr, c, 1},
      {r, kCdata, nullptr, c, 1},
      {r, kCmt, nullptr, c, 1},
      {doc.root(), kElm, n, nullptr, 1},
      // Beside a node that takes no children: into its element.
      {cmt, kElm, n, nullptr, 2},
      {text_node, kText, nullptr, c, 2},
      {top_pi, kCmt, nullptr, c, 2},  // the document node counts as an element
      // Attributes take one text value and nothing else.
      {bare, kText, nullptr, c, 1},
      {bare, kCdata, nullptr, c, 1},
      {valued, kText, nullptr, c, 0},
      {bare, kElm, n, nullptr, 0},
      {bare, kAttr, n, c, 0},
      {bare, kCmt, nullptr, c, 0},
      // Incomplete requests.
      {r, kElm, nullptr, c, 0},
      {r, kPi, nullptr, c, 0},
      {r, kAttr, nullptr, c, 0},
      {r, kAttr, n, nullptr, 0},
      {r, kNsDecl, n, nullptr, 0},
      {r, kText, n, nullptr, 0},
      {r, kCdata, n, nullptr, 0},
      {r, kCmt, n, nullptr, 0},
      // Types outside the list.
      {r, 0, n, c, 0},
      {r, ZRK_UTIL_XML_DOCTYPE, n, c, 0},
      {r, ZRK_UTIL_XML_NAMESPACE, n, c, 0},
      {r, ZRK_UTIL_XML_CDATA, n, c, 0},
      {r, kElm | kText, n, c, 0},
      {r, kElm | 0x1000, n, c, 0},
      {r, kEsc, n, c, 0},
  };
  const std::string before = text(doc.root());
  for (const auto &k : cases) {
    SCOPED_TRACE("type " + std::to_string(k.type) + " expected " + std::to_string(k.expected));
    EXPECT_EQ(zrk_util_xml_add_node_check(k.parent, k.type, k.name, k.content), k.expected);
    // Only refused rows go on to the real call. Accepted rows would alter doc and spoil the
    // comparison with before, and the rows with a null parent would each create a document that
    // nobody closes.
    if (k.expected == 0) {
      EXPECT_EQ(zrk_util_xml_add_node(k.parent, 0, k.type, k.name, k.content), nullptr);
    }
  }
  EXPECT_EQ(text(doc.root()), before) << "refusals change nothing";
}

TEST(XmlEditDelete, ChildrenAtEveryPlaceThenAppend) {
  const struct {
    int index;  // of a, b, c
    const char *after, *appended;
  } cases[] = {
      {0, "<p><b/><c/></p>", "<p><b/><c/><t/></p>"},
      {1, "<p><a/><c/></p>", "<p><a/><c/><t/></p>"},
      {2, "<p><a/><b/></p>", "<p><a/><b/><t/></p>"},
  };
  for (const auto &k : cases) {
    // The attributes are stripped first, taking the head of the list until it is empty, so the
    // expected texts can begin with a bare <p>.
    Built doc;
    while (doc.p()->attr != nullptr) zrk_util_xml_del_node(doc.p()->attr);
    zrk_util_xml_del_node(xml_children(doc.p())[static_cast<size_t>(k.index)]);
    EXPECT_EQ(text(doc.p()), k.after);
    // Matters most for index 2: with c gone, next must step back to b, or the append below would
    // link the new node to a removed one.
    EXPECT_EQ(doc.p()->next, xml_children(doc.p()).back());
    node_t *t = zrk_util_xml_add_node(doc.p(), 0, kElm, cs("t"), nullptr);
    EXPECT_EQ(doc.p()->next, t);
    EXPECT_EQ(text(doc.p()), k.appended);
    // Three children less the deleted one, plus t.
    EXPECT_EQ(zrk_util_xml_get_chld_nb(doc.p()), 3);
  }

  // The only child, then appending to the empty list.
  node_t *p = zrk_util_xml_add_node(nullptr, 0, kElm, cs("p"), nullptr);
  node_t *only = zrk_util_xml_add_node(p, 0, kElm, cs("o"), cs("v"));
  zrk_util_xml_del_node(only);
  // Both ends of the list must be cleared with the last child; a leftover next would mislead the
  // append that follows.
  EXPECT_EQ(p->chld, nullptr);
  EXPECT_EQ(p->next, nullptr);
  EXPECT_EQ(text(p), "<p/>");
  ASSERT_NE(zrk_util_xml_add_node(p, 1, kElm, cs("n"), nullptr), nullptr);
  EXPECT_EQ(text(p), "<p><n/></p>");
  zrk_util_xml_close(p);
}

// Each row deletes one node from a fresh copy of the same text and lists what remains, so
// neighbours on both sides are checked as well as the removal.
TEST(XmlEditDelete, EveryKindFromALoadedDocument) {
  const struct {
    const char *pick;  // which node: "text0", "text1", "cmt", "pi", "cdata", "elm", "attr"
    const char *after;
  } cases[] = {
      {"text0", "<r a=\"1\" b=\"2\"><!--c--><?p d?><![CDATA[x]]><e><f/></e>tail</r>"},
      {"text1", "<r a=\"1\" b=\"2\">head<!--c--><?p d?><![CDATA[x]]><e><f/></e></r>"},
      {"cmt", "<r a=\"1\" b=\"2\">head<?p d?><![CDATA[x]]><e><f/></e>tail</r>"},
      {"pi", "<r a=\"1\" b=\"2\">head<!--c--><![CDATA[x]]><e><f/></e>tail</r>"},
      {"cdata", "<r a=\"1\" b=\"2\">head<!--c--><?p d?><e><f/></e>tail</r>"},
      {"elm", "<r a=\"1\" b=\"2\">head<!--c--><?p d?><![CDATA[x]]>tail</r>"},
      {"attr", "<r b=\"2\">head<!--c--><?p d?><![CDATA[x]]><e><f/></e>tail</r>"},
      {"attr2", "<r a=\"1\">head<!--c--><?p d?><![CDATA[x]]><e><f/></e>tail</r>"},
  };
  for (const auto &k : cases) {
    Doc doc("<r a=\"1\" b=\"2\">head<!--c--><?p d?><![CDATA[x]]><e><f/></e>tail</r>");
    ASSERT_NE(doc.root(), nullptr);
    node_t *r = doc.top();
    const std::string pick = k.pick;
    // The children of r run head, comment, instruction, CDATA, e, tail, so r->next, the last
    // child, is the text "tail". The final branch takes any name not listed before it, here
    // "attr2", and picks b.
    node_t *n = pick == "text0"   ? zrk_util_xml_get_txt(r, 0)
                : pick == "text1" ? r->next
                : pick == "cmt"   ? zrk_util_xml_get_cmt(r, 0)
                : pick == "pi"    ? zrk_util_xml_get_pi(r, 0)
                : pick == "cdata" ? zrk_util_xml_get_txt(r, 3)
                : pick == "elm"   ? zrk_util_xml_get_chld(r, cs("e"), 0)
                : pick == "attr"  ? zrk_util_xml_get_attr(r, cs("a"), 0)
                                  : zrk_util_xml_get_attr(r, cs("b"), 0);
    ASSERT_NE(n, nullptr) << k.pick;
    zrk_util_xml_del_node(n);
    EXPECT_EQ(text(doc.root()), k.after) << k.pick;
    // Appending after the deletion proves that the last-child link survived, above all for
    // "text1", where the last child itself was removed.
    ASSERT_NE(zrk_util_xml_add_node(r, 0, kCmt, nullptr, cs("z")), nullptr);
    // The 4 is the length of "</r>": the expected comment goes in just before the end tag.
    EXPECT_EQ(text(doc.root()),
              std::string(k.after).insert(std::string(k.after).size() - 4, "<!--z-->"))
        << k.pick;
  }
}

TEST(XmlEditDelete, TheSecondOfTwoTextChildrenLeavesTheFirst) {
  // The content given here becomes a first text child, so the text added next is a second child
  // and not a replacement.
  node_t *e = zrk_util_xml_add_node(nullptr, 0, kElm, cs("e"), cs("one"));
  node_t *two = zrk_util_xml_add_node(e, 0, kText, nullptr, cs("two"));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(xml_content(e), "onetwo");
  zrk_util_xml_del_node(two);
  EXPECT_EQ(xml_content(e), "one");
  EXPECT_EQ(text(e), "<e>one</e>");
  zrk_util_xml_del_node(zrk_util_xml_get_root(e));  // the document node is not deleted this way
  EXPECT_EQ(text(e), "<e>one</e>");
  // A null node is accepted, and the document can still be closed normally afterwards.
  zrk_util_xml_del_node(nullptr);
  zrk_util_xml_close(e);
}

TEST(XmlEditNamespace, DeletingADeclarationMakesItsUsersFallBack) {
  // The prefix p is declared on b but also used by d, which lies outside b. After the removal,
  // users inside and outside b must land on the default declared by a.
  Doc doc(
      "<a xmlns=\"urn:d\"><p:b xmlns:p=\"urn:p\" p:x=\"1\" y=\"2\"><p:c p:z=\"3\"/>t</p:b>"
      "<p:d/></a>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *a = doc.top();
  // Lookups use the local name: "b" finds p:b, and "x" below finds p:x.
  node_t *b = zrk_util_xml_get_chld(a, cs("b"), 0);
  node_t *c = zrk_util_xml_get_chld(b, cs("c"), 0);
  node_t *d = zrk_util_xml_get_chld(a, cs("d"), 0);
  node_t *decl = zrk_util_xml_get_attr(b, cs("p"), 0);
  node_t *deflt = zrk_util_xml_get_ns(a);
  ASSERT_NE(decl, nullptr);
  ASSERT_NE(deflt, nullptr);
  ASSERT_EQ(zrk_util_xml_get_ns(b), decl);
  ASSERT_EQ(zrk_util_xml_get_ns(c), decl);
  ASSERT_EQ(zrk_util_xml_get_ns(d), decl);  // prefixes resolve document-wide

  zrk_util_xml_del_node(decl);
  EXPECT_EQ(zrk_util_xml_get_ns(b), deflt);
  EXPECT_EQ(zrk_util_xml_get_ns(c), deflt);
  EXPECT_EQ(zrk_util_xml_get_ns(d), deflt);
  EXPECT_EQ(zrk_util_xml_get_attr(b, cs("x"), 0)->ns, deflt);
  EXPECT_EQ(zrk_util_xml_get_attr(c, cs("z"), 0)->ns, deflt);
  // The default namespace is written without a prefix, so p: vanishes from tags and attributes
  // along with the declaration.
  EXPECT_EQ(text(doc.root()), "<a xmlns=\"urn:d\"><b x=\"1\" y=\"2\"><c z=\"3\"/>t</b><d/></a>");

  // Then the default declaration: everything ends in no namespace.
  zrk_util_xml_del_node(deflt);
  for (node_t *n : {a, b, c, d}) EXPECT_EQ(zrk_util_xml_get_ns(n), nullptr);
  EXPECT_EQ(text(doc.root()), "<a><b x=\"1\" y=\"2\"><c z=\"3\"/>t</b><d/></a>");
}

TEST(XmlEditNamespace, DeletingADeclaringElementLeavesNoUserBehind) {
  Doc doc("<a xmlns:q=\"urn:q\"><b xmlns:p=\"urn:p\"/><p:c p:k=\"1\"/><q:e/></a>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *a = doc.top();
  node_t *c = zrk_util_xml_get_chld(a, cs("c"), 0);
  node_t *e = zrk_util_xml_get_chld(a, cs("e"), 0);
  ASSERT_NE(zrk_util_xml_get_ns(c), nullptr);
  node_t *q = zrk_util_xml_get_ns(e);
  ASSERT_NE(q, nullptr);
  // Removing b takes its declaration of p with it, while c and its attribute k stay in the tree
  // and still point to it. They must be cleared; a declares no default to fall back on, so they
  // end with none. The user of q is untouched.
  zrk_util_xml_del_node(zrk_util_xml_get_chld(a, cs("b"), 0));
  EXPECT_EQ(zrk_util_xml_get_ns(c), nullptr);
  EXPECT_EQ(zrk_util_xml_get_attr(c, cs("k"), 0)->ns, nullptr);
  EXPECT_EQ(zrk_util_xml_get_ns(e), q);
  EXPECT_EQ(text(doc.root()), "<a xmlns:q=\"urn:q\"><c k=\"1\"/><q:e/></a>");
}

TEST(XmlEditNamespace, DeletingADefaultDeclarationClearsTheDeclarationsThatInheritedIt) {
  Doc doc("<a xmlns=\"urn:d\" xmlns:p=\"urn:p\"><b/><p:c/></a>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *a = doc.top();
  node_t *p = zrk_util_xml_get_attr(a, cs("p"), 0);
  ASSERT_NE(p, nullptr);
  zrk_util_xml_del_node(zrk_util_xml_get_ns(a));
  // A declaration node has a namespace link of its own, and it must not keep pointing at the
  // removed default. The declaration stays usable, as c still resolves to it.
  EXPECT_EQ(p->ns, nullptr);
  EXPECT_EQ(zrk_util_xml_get_ns(zrk_util_xml_get_chld(a, cs("c"), 0)), p);
  EXPECT_EQ(text(doc.root()), "<a xmlns:p=\"urn:p\"><b/><p:c/></a>");
}

TEST(XmlEditNamespace, SetNsInAndOutOfScope) {
  Doc doc(
      "<r xmlns:p=\"urn:p\"><a k=\"1\" xmlns:q=\"urn:q\"><b j=\"2\">t</b></a><s "
      "xmlns:z=\"z\"/></r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = doc.top();
  node_t *a = zrk_util_xml_get_chld(r, cs("a"), 0);
  node_t *b = zrk_util_xml_get_chld(a, cs("b"), 0);
  node_t *s = zrk_util_xml_get_chld(r, cs("s"), 0);
  node_t *p = zrk_util_xml_get_attr(r, cs("p"), 0);
  node_t *q = zrk_util_xml_get_attr(a, cs("q"), 0);
  node_t *z = zrk_util_xml_get_attr(s, cs("z"), 0);
  const std::string before = text(doc.root());

  // A declaration on a sibling branch is out of scope; a non-declaration is no namespace.
  EXPECT_EQ(zrk_util_xml_set_ns(a, z), nullptr);
  EXPECT_EQ(zrk_util_xml_set_ns(a, zrk_util_xml_get_attr(a, cs("k"), 0)), nullptr);
  EXPECT_EQ(zrk_util_xml_set_ns(nullptr, p), nullptr);
  EXPECT_EQ(text(doc.root()), before);

  // An ancestor's declaration, and the element's own.
  EXPECT_EQ(zrk_util_xml_set_ns(a, p), a);
  // The change reaches the whole subtree: child elements, their text nodes and plain attributes.
  for (node_t *n : {a, b, zrk_util_xml_get_txt(b, 0), zrk_util_xml_get_attr(a, cs("k"), 0),
                    zrk_util_xml_get_attr(b, cs("j"), 0)})
    EXPECT_EQ(n->ns, p);
  EXPECT_EQ(q->ns, nullptr) << "declarations keep their own namespace";
  EXPECT_EQ(text(a), "<p:a p:k=\"1\" xmlns:q=\"urn:q\"><p:b p:j=\"2\">t</p:b></p:a>");
  // q is declared on a, which is an ancestor of b, so it is in scope here; only the subtree of b
  // moves, and a keeps p.
  EXPECT_EQ(zrk_util_xml_set_ns(b, q), b);
  EXPECT_EQ(text(a), "<p:a p:k=\"1\" xmlns:q=\"urn:q\"><q:b q:j=\"2\">t</q:b></p:a>");
  EXPECT_EQ(zrk_util_xml_set_ns(b, z), nullptr);

  // Null takes the whole subtree out of every namespace.
  EXPECT_EQ(zrk_util_xml_set_ns(a, nullptr), a);
  // The loaded text used no prefix on a or b, so clearing the namespace gives back the original
  // text exactly.
  EXPECT_EQ(text(doc.root()), before);
}

TEST(XmlEditNamespace, SetNsWithADefaultDeclarationStopsAtAnExplicitNoNamespace) {
  Doc doc("<r xmlns:p=\"urn:p\"><a xmlns=\"urn:d\"><b xmlns=\"\"><c/></b><e/></a></r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = doc.top();
  node_t *a = zrk_util_xml_get_chld(r, cs("a"), 0);
  node_t *b = zrk_util_xml_get_chld(a, cs("b"), 0);
  node_t *c = zrk_util_xml_get_chld(b, cs("c"), 0);
  node_t *e = zrk_util_xml_get_chld(a, cs("e"), 0);
  node_t *d = zrk_util_xml_get_ns(a);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(zrk_util_xml_get_ns(b), nullptr);
  ASSERT_EQ(zrk_util_xml_get_ns(e), d);

  // Clearing first makes the next step meaningful: e has to regain d through the call on a, not
  // merely keep it from loading.
  EXPECT_EQ(zrk_util_xml_set_ns(a, nullptr), a);
  EXPECT_EQ(zrk_util_xml_get_ns(e), nullptr);
  EXPECT_EQ(zrk_util_xml_set_ns(a, d), a);
  EXPECT_EQ(zrk_util_xml_get_ns(a), d);
  EXPECT_EQ(zrk_util_xml_get_ns(e), d);
  // A default namespace has no prefix to write, so a tag carrying xmlns="" cannot express it. The
  // walk stops at b, and c below it stays without a namespace too.
  EXPECT_EQ(zrk_util_xml_get_ns(b), nullptr) << "xmlns=\"\" on its own tag";
  EXPECT_EQ(zrk_util_xml_get_ns(c), nullptr);
  EXPECT_EQ(zrk_util_xml_set_ns(b, d), nullptr);
  // A prefixed declaration names its namespace in every tag, so it reaches everywhere.
  node_t *p = zrk_util_xml_get_attr(r, cs("p"), 0);
  EXPECT_EQ(zrk_util_xml_set_ns(b, p), b);
  EXPECT_EQ(zrk_util_xml_get_ns(c), p);
  EXPECT_EQ(text(b), "<p:b xmlns=\"\"><p:c/></p:b>");
}

TEST(XmlEditNamespace, NewNodesInheritADefaultNamespaceOnly) {
  Doc doc("<r xmlns:p=\"urn:p\"><p:b/><a xmlns=\"urn:d\"/></r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = doc.top();
  node_t *a = zrk_util_xml_get_chld(r, cs("a"), 0);
  node_t *b = zrk_util_xml_get_chld(r, cs("b"), 0);
  node_t *in_default = zrk_util_xml_add_node(a, 0, kElm, cs("x"), nullptr);
  node_t *in_prefixed = zrk_util_xml_add_node(b, 0, kElm, cs("y"), nullptr);
  ASSERT_NE(in_default, nullptr);
  ASSERT_NE(in_prefixed, nullptr);
  // x can share the default of a because its bare tag already means that namespace. A bare <y/>
  // under p:b does not mean p, so y starts with none.
  EXPECT_EQ(in_default->ns, a->ns);
  EXPECT_EQ(in_prefixed->ns, nullptr);
  EXPECT_EQ(text(doc.root()),
            "<r xmlns:p=\"urn:p\"><p:b><y/></p:b><a xmlns=\"urn:d\"><x/></a></r>");

  // A declaration added by editing can be used at once.
  node_t *decl = zrk_util_xml_add_node(b, 0, kNsDecl, cs("n"), cs("urn:n"));
  ASSERT_NE(decl, nullptr);
  ASSERT_NE(decl->priv, nullptr);
  EXPECT_EQ(zrk_util_xml_set_ns(in_prefixed, decl), in_prefixed);
  EXPECT_EQ(text(b), "<p:b xmlns:n=\"urn:n\"><n:y/></p:b>");
  zrk_util_xml_del_node(decl);
  // The fallback is the parent's namespace, not the state before set_ns: y had none at first, yet
  // ends in p because b is in p, and so gains that prefix in the text.
  EXPECT_EQ(in_prefixed->ns, b->ns);
  EXPECT_EQ(text(b), "<p:b><p:y/></p:b>");
}

}  // namespace
