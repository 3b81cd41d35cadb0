// Tests of the XPath evaluator on loaded documents: every axis, node tests, positions,
// comparisons, unions and groups, the id pool and the marks, and what comes back for bad input.
//
// Every evaluation goes through select(), which checks the invariants that hold after any
// evaluation: the registry holds exactly the returned array (nothing once it is released), no
// node carries a mark and every id from 16 to 254 is free again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "test_util_xml_support.h"
#include "util_xml_internal.h"
#include "xml/util_xml.h"
#include "xml/util_xml_xpath.h"

namespace {

using zrk_test::xml_content;
using zrk_test::xml_name;

constexpr int kFirstId = 16;
constexpr int kLastId = 254;

// Walks every node of a document: children, attributes and attribute values.
template <typename F>
void for_each_node(node_t *n, F &&f) {
  f(n);
  for (node_t *a = n->attr; a != nullptr; a = a->sibl) {
    f(a);
    for (node_t *v = a->chld; v != nullptr; v = v->sibl) f(v);
  }
  for (node_t *c = n->chld; c != nullptr; c = c->sibl) for_each_node(c, f);
}

// A loaded document with readable labels for its nodes: elements are their name and their
// ordinal among same-named elements in document order ("a1", "a2"), attributes "@name(owner)",
// text "t:content", comments "c:content", processing instructions "pi:target", the document
// node "/".
class Doc {
 public:
  explicit Doc(const std::string &xml) : text_(xml.begin(), xml.end()) {
    text_.push_back('\0');
    root_ = zrk_util_xml_load_buf(text_.data());
    if (root_ != nullptr) label_all();
  }
  // A document loaded from a file, read back through its stream.
  Doc(const std::string &xml, const zrk_test::TempDir &dir) {
    const std::string path = dir.file("doc.xml");
    zrk_test::write_file(path, xml);
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    root_ = zrk_util_xml_load_doc(name.data());
    if (root_ != nullptr) label_all();
  }
  ~Doc() { zrk_util_xml_close(root_); }
  Doc(const Doc &) = delete;
  Doc &operator=(const Doc &) = delete;

  node_t *root() const { return root_; }
  node_t *node(const std::string &label) const {
    for (const auto &[n, l] : labels_)
      if (l == label) return n;
    ADD_FAILURE() << "no node " << label;
    return nullptr;
  }
  std::string label(node_t *n) const {
    auto it = labels_.find(n);
    return it != labels_.end() ? it->second : "?";
  }

 private:
  void label_all() {
    std::map<std::string, int> seen;
    for_each_node(root_, [&](node_t *n) {
      const int kind = zrk_util_xml_get_type(n);
      std::string l;
      if (n->prnt == nullptr) {
        l = "/";
      } else if (kind & ZRK_UTIL_XML_ATTRIBUTE) {
        l = "@" + xml_name(n) + "(" + labels_[n->prnt] + ")";
      } else if (kind == ZRK_UTIL_XML_TEXT) {
        l = "t:" + xml_content(n);
      } else if (kind == ZRK_UTIL_XML_COMMENT) {
        l = "c:" + xml_content(n);
      } else if (kind == ZRK_UTIL_XML_PI) {
        l = "pi:" + xml_name(n);
      } else {
        const std::string name = xml_name(n);
        l = name + std::to_string(++seen[name]);
      }
      labels_[n] = l;
    });
  }

  std::vector<char> text_;
  node_t *root_ = nullptr;
  std::map<node_t *, std::string> labels_;
};

xpath_tok_table_t *table_of(const Doc &doc) {
  return static_cast<xpath_tok_table_t *>(doc.root()->priv);
}

int free_ids(const Doc &doc) {
  int n = 0;
  for (int id = kFirstId; id <= kLastId; ++id) n += table_of(doc)->ids[id] == 0 ? 1 : 0;
  return n;
}

// No node carries a mark: the only private records are the document's table and namespace
// records, each first on its chain, with nothing behind them.
void expect_no_marks(const Doc &doc) {
  for_each_node(doc.root(), [&](node_t *n) {
    if (n->priv == nullptr) return;
    const unsigned char id = *static_cast<unsigned char *>(n->priv);
    if (id == 0) {
      EXPECT_EQ(n, doc.root());
      EXPECT_EQ(static_cast<xpath_tok_table_t *>(n->priv)->next, nullptr) << "mark on /";
    } else if (id == 1) {
      EXPECT_EQ(static_cast<zrk_util_xml_ns_t *>(n->priv)->next, nullptr)
          << "mark on " << doc.label(n);
    } else {
      ADD_FAILURE() << "mark " << int{id} << " on " << doc.label(n);
    }
  });
}

// Evaluates expr from context and returns the labels of the answers, joined by ",".
std::string select(const Doc &doc, node_t *context, const char *expr) {
  const int cells = zrk_util_xml_mem_cells();
  const int ids = free_ids(doc);
  std::string path = expr;
  int count = -1;
  node_t **set = zrk_util_xml_xpath(context, path.data(), &count);
  EXPECT_EQ(path, expr) << "the expression is not modified";
  EXPECT_EQ(set == nullptr, count == 0) << expr;
  EXPECT_EQ(zrk_util_xml_mem_cells(), cells + (set != nullptr ? 1 : 0)) << expr;
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += doc.label(set[i]);
  }
  zrk_util_xml_release(set);
  EXPECT_EQ(zrk_util_xml_mem_cells(), cells) << expr;
  EXPECT_EQ(free_ids(doc), ids) << expr;
  expect_no_marks(doc);
  return out;
}

struct Query {
  const char *context;  // label of the context node
  const char *expr;
  const char *expected;
};

void run_queries(const Doc &doc, const std::vector<Query> &queries) {
  ASSERT_NE(doc.root(), nullptr);
  for (const Query &q : queries) {
    node_t *context = doc.node(q.context);
    EXPECT_EQ(select(doc, context, q.expr), q.expected) << "from " << q.context << ": " << q.expr;
  }
  EXPECT_EQ(free_ids(doc), kLastId - kFirstId + 1);
  EXPECT_EQ(table_of(doc)->ids[0], 1);
}

// Children of r: a1, b, a3; a1 has one child a2; a3 has the attribute x.
const char kSmall[] = "<r><a><a/></a><b/><a x=\"1\"/></r>";

TEST(XPathEval, SmallDocument) {
  Doc doc(kSmall);
  run_queries(doc, {
                       {"/", "/r/a", "a1,a3"},
                       {"/", "/r/*", "a1,b1,a3"},
                       {"/", "//a", "a2,a1,a3"},
                       {"/", "/r/a[2]", "a3"},
                       {"/", "/r/*[2]", "b1"},
                       {"/", "/r/a[last()]", ""},
                       {"/", "/r/*[last()]", "a3"},
                       {"/", "/r/*[last()-1]", "b1"},
                       {"/", "/r/*[first()]", "a1"},
                       {"/", "/r/*[first()+1]", "b1"},
                       {"/", "/r/*[position()>1]", "b1,a3"},
                       {"/", "/r/*[position()!=2]", "a1,a3"},
                       {"/", "//a[1]", "a2,a1"},
                       {"/", "/r/a[@x='1']", "a3"},
                       {"/", "/r/a[@x=1]", "a3"},
                       {"/", "/r/a[@x='2']", ""},
                       {"/", "/r/a/@x", "@x(a3)"},
                       {"/", "/r/a[@x]", "a3"},
                       {"/", "/r/a | /r/b", "a1,a3,b1"},
                       {"/", "/r/a | /r/a", "a1,a3"},
                       {"/", "/", "/"},
                       {"/", "/r/..", "/"},
                       {"/", "/r/a[position()=1 or position()=2]", "a1,a3"},
                       {"/", "/r/a[position()=1 and position()=2]", ""},
                       {"/", "/r/*[position()=1 or @x=1]", "a1,a3"},
                       {"/", "/r/*[position()=3 and @x='1']", "a3"},
                       {"/", "/r/*[position()=1 and @x='1']", ""},
                       {"a3", "..", "r1"},
                       {"a3", ".", "a3"},
                       {"a1", "following-sibling::*", "b1,a3"},
                       {"a1", "following-sibling::a", "a3"},
                       {"a3", "preceding-sibling::*", "a1,b1"},
                       {"r1", "a | /r/b", "a1,a3,b1"},
                       {"a2", "ancestor::*", "a1,r1,/"},
                       {"a2", "ancestor::a", "a1"},
                       {"a2", "ancestor-or-self::a", "a2,a1"},
                       {"a1", "following::*", "b1,a3"},
                       {"a3", "preceding::*", "a1,b1"},
                       {"b1", "preceding::a", "a1"},
                       {"r1", "descendant::a", "a2,a1,a3"},
                       {"a1", "descendant-or-self::a", "a1,a2"},
                       {"a1", "self::a", "a1"},
                       {"a1", "self::b", ""},
                       {"a2", "parent::a", "a1"},
                       {"a2", "parent::r", ""},
                       {"/", "/r/a[.//a]", "a1"},
                       {"/", "/r/a[/r/b]", "a1,a3"},
                       {"/", "/r/a[/r/c]", ""},
                       {"/", "/r/a/@x/..", "a3"},
                       {"/", "/r/a/@x/text()", "t:1"},
                       {"/", "/r/c", ""},
                       {"/", "", "r1"},
                   });
}

// A document with a prolog, namespaces (default and prefixed), comments, processing
// instructions, text and attributes.
const char kRich[] =
    "<?xml version=\"1.0\"?>\n"
    "<!--top-->\n"
    "<doc xmlns=\"urn:d\" xmlns:p=\"urn:p\">\n"
    "<p:item id=\"1\" p:kind=\"k\">one</p:item>\n"
    "<item id=\"2\">two<!--note--><?target data?></item>\n"
    "<p:item id=\"3\"/>\n"
    "<other n=\"12\" s=\"beta\"/>\n"
    "</doc>";

const std::vector<Query> kRichQueries = {
    // Qualified names: the default namespace has no prefix.
    {"/", "//p:item", "item1,item3"},
    {"/", "//item", "item2"},
    {"/", "/doc/*[local-name()='item']", "item1,item2,item3"},
    {"/", "/doc/*[namespace-uri()='urn:p']", "item1,item3"},
    {"/", "/doc/*[namespace-uri()='urn:d']", "item2,other1"},
    {"/", "/doc/*[namespace-uri()!='urn:d']", "item1,item3"},
    {"/", "/doc/p:item[@p:kind='k']", "item1"},
    {"/", "/doc/p:item/@*", "@id(item1),@kind(item1),@id(item3)"},
    {"item1", "namespace::p", "@p(doc1)"},
    {"item2", "namespace::*", "@(doc1)"},
    // Comments, processing instructions, text.
    {"/", "//comment()", "c:top,c:note"},
    {"/", "/comment()", "c:top"},
    {"/", "//processing-instruction()", "pi:xml,pi:target"},
    {"/", "/processing-instruction()", "pi:xml"},
    {"/", "/doc/item/text()", "t:two,t:,t:"},
    {"/", "/doc/item/comment()", "c:note"},
    {"item2", "descendant::text()", "t:two,t:,t:"},
    {"item1", "following::comment()", "c:note"},
    {"item3", "preceding::comment()", "c:note,c:top"},
    {"/", "//@id", "@id(item1),@id(item2),@id(item3)"},
    // Numeric and string comparisons, in predicates and on the step itself.
    {"/", "/doc/other[@n>10]", "other1"},
    {"/", "/doc/other[@n<10]", ""},
    {"/", "/doc/other[@n>=12]", "other1"},
    {"/", "/doc/other[@n<=11.5]", ""},
    {"/", "/doc/other[@n!=12]", ""},
    {"/", "/doc/other[@n=12.0]", "other1"},
    {"/", "/doc/other[@n='12']", "other1"},
    {"/", "/doc/other[@s='beta']", "other1"},
    {"/", "/doc/other[@s>'alpha']", "other1"},
    {"/", "/doc/other[@s<'alpha']", ""},
    {"/", "/doc/other[@s<='beta']", "other1"},
    {"/", "/doc/other[@s!='beta']", ""},
    {"/", "/doc/item[.='two']", "item2"},
    {"/", "/doc/p:item='one'", "item1"},
    {"/", "/doc/other/@n>11", "@n(other1)"},
    // and / or inside predicates.
    {"/", "/doc/*[@id and @p:kind]", "item1"},
    {"/", "/doc/*[@id='1' or @id='3']", "item1,item3"},
    {"/", "/doc/*[@id='1' and @id='3']", ""},
    {"/", "/doc/*[@missing or @n]", "other1"},
    {"/", "/doc/*[@id='2' or @id='1' and @p:kind='k']", "item1,item2"},
    // Positions among all elements.
    {"/", "/doc/*[last()]", "other1"},
    {"/", "/doc/*[last()-1]", "item3"},
    {"/", "/doc/*[3]", "item3"},
    // Other axes.
    {"/", "/doc/p:item/text()/ancestor::*", "item1,doc1,/"},
    {"item1", "ancestor-or-self::*", "item1,doc1,/"},
    {"item1", "following-sibling::*", "item2,item3,other1"},
    {"item3", "preceding-sibling::*", "item1,item2"},
    {"doc1", "descendant-or-self::item", "item2"},
    {"doc1", "self::doc", "doc1"},
    {"item2", "..", "doc1"},
    {"item2", "parent::doc", "doc1"},
    // Unions without duplicates, relative and absolute alternatives mixed.
    {"/", "/doc/item | /doc/p:item | //item", "item2,item1,item3"},
    {"item2", "text() | /doc/other", "t:two,t:,t:,other1"},
    {"/", "/doc/other/@n/text()", "t:12"},
};

TEST(XPathEval, RichDocumentFromMemory) {
  Doc doc(kRich);
  run_queries(doc, kRichQueries);
}

TEST(XPathEval, RichDocumentFromAFile) {
  zrk_test::TempDir dir;
  Doc doc(kRich, dir);
  run_queries(doc, kRichQueries);
}

// `and` binds tighter than `or`: a satisfied group is kept when a later one fails.
TEST(XPathEval, AndGroupsAreJudgedOnTheirOwn) {
  Doc doc("<r><a p=\"1\" q=\"2\"/><a s=\"3\"/><a s=\"3\" t=\"4\"/></r>");
  run_queries(doc, {
                       {"/", "/r/a[@p and @q or @s and @t]", "a1,a3"},
                       {"/", "/r/a[@s and @t or @p and @q]", "a1,a3"},
                       {"/", "/r/a[@p and @q or @s]", "a1,a2,a3"},
                       {"/", "/r/a[@p and @s and @q]", ""},
                       {"/", "/r/a[@s and @t and @s]", "a3"},
                   });
}

TEST(XPathEval, PredicateWhosePathDoesNotCompileIsFalse) {
  Doc doc("<r><a><b>[</b></a></r>");
  run_queries(doc, {{"/", "/r/a[b='[']]", ""}, {"/", "/r/a[b]", "a1"}});
}

// Steps that stay at or above their context, and nested predicates, once multiplied the walk
// with every repetition: forty of them never finished. Repeated, they select what one does.
TEST(XPathEval, RepeatedStepsAndNestedPredicatesSelectWhatOneDoes) {
  Doc doc(kSmall);
  std::string up;
  std::string nested = "/r/a";
  for (int i = 0; i < 40; ++i) {
    up += "//*/..";
    nested += "[//a";
  }
  nested += std::string(40, ']');
  run_queries(doc, {
                       {"/", "//*/..", "/,a1,r1"},
                       {"/", up.c_str(), "/,a1,r1"},
                       {"/", "/r/a[//a]", "a1,a3"},
                       {"/", nested.c_str(), "a1,a3"},
                   });
}

TEST(XPathEval, PositionsCountedOncePerParentAgreeWithTheAccessors) {
  // Siblings of several names and kinds, in a document from memory and from a file: for every k,
  // `name[k]`, `*[k]` and `[last()]` select exactly the children whose position the accessors
  // count one by one (zrk_util_xml_get_node_position, zrk_util_xml_get_node_internal_position,
  // zrk_util_xml_get_chld_nb).
  std::string xml = "<r xmlns:p=\"urn:p\"><s><a/><a/></s>";
  for (int i = 0; i < 40; ++i) {
    xml += (i % 3 == 0) ? "<a/>" : (i % 3 == 1) ? "<b>t</b>" : "<p:a/>";
    if (i % 7 == 0) xml += "<!--c-->";
    if (i % 5 == 0) xml += "x";
  }
  xml += "</r>";
  const zrk_test::TempDir dir;
  for (int from_file = 0; from_file < 2; ++from_file) {
    SCOPED_TRACE(from_file ? "file" : "memory");
    const Doc doc = from_file ? Doc(xml, dir) : Doc(xml);
    ASSERT_NE(doc.root(), nullptr);
    node_t *r = zrk_util_xml_get_chld(doc.root(), nullptr, 0);
    for (const char *step : {"a", "b", "p:a", "*"}) {
      for (int k = 1; k <= 42; ++k) {
        for (const bool last : {false, true}) {
          if (last && k > 1) continue;
          std::string expr = "/r/";
          expr += step;
          if (last) {
            expr += "[last()]";
          } else {
            expr += '[';
            expr += std::to_string(k);
            expr += ']';
          }
          SCOPED_TRACE(expr);
          std::vector<node_t *> want;
          for (node_t *c = r->chld; c != nullptr; c = c->sibl) {
            if (zrk_util_xml_get_type(c) != ZRK_UTIL_XML_ELEMENT) continue;
            const std::string qname =
                (c->ns != nullptr ? xml_name(c->ns) + ":" : std::string()) + xml_name(c);
            if (step[0] != '*' && qname != step) continue;
            const int position = step[0] == '*' ? zrk_util_xml_get_node_internal_position(c)
                                                : zrk_util_xml_get_node_position(c);
            if (position == (last ? zrk_util_xml_get_chld_nb(r) : k)) want.push_back(c);
          }
          int n = 0;
          node_t **set = zrk_util_xml_xpath(doc.root(), const_cast<char *>(expr.c_str()), &n);
          EXPECT_EQ(std::vector<node_t *>(set, set + n), want);
          zrk_util_xml_release(set);
        }
      }
    }
  }
}

TEST(XPathEval, NullNodeAndBadExpressionSelectNothing) {
  Doc doc(kSmall);
  ASSERT_NE(doc.root(), nullptr);
  const int cells = zrk_util_xml_mem_cells();
  char expr[] = "/r";
  int count = -1;
  EXPECT_EQ(zrk_util_xml_xpath(nullptr, expr, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zrk_util_xml_xpath(nullptr, expr, nullptr), nullptr);
  for (const char *bad : {"]", "/r]", "/r/a | b]"}) {
    std::string text = bad;
    count = -1;
    EXPECT_EQ(zrk_util_xml_xpath(doc.root(), text.data(), &count), nullptr) << bad;
    EXPECT_EQ(count, 0) << bad;
  }
  count = -1;
  EXPECT_EQ(zrk_util_xml_xpath(doc.root(), nullptr, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(zrk_util_xml_mem_cells(), cells);
  EXPECT_EQ(free_ids(doc), kLastId - kFirstId + 1);
  expect_no_marks(doc);
}

// Takes ids until only `left` are free; gives them back on destruction.
class IdHolder {
 public:
  IdHolder(const Doc &doc, int left) : doc_(doc) {
    while (free_ids(doc) > left) held_.push_back(zrk_util_xml_request_id(doc.root()));
  }
  ~IdHolder() {
    for (int id : held_) zrk_util_xml_release_id(doc_.root(), nullptr, 0, id);
  }

 private:
  const Doc &doc_;
  std::vector<int> held_;
};

TEST(XPathIds, RequestHandsOutSixteenToTwoFiftyFourThenRefuses) {
  Doc doc(kSmall);
  ASSERT_NE(doc.root(), nullptr);
  std::vector<int> ids;
  for (int i = 0; i < kLastId - kFirstId + 1; ++i)
    ids.push_back(zrk_util_xml_request_id(doc.root()));
  EXPECT_EQ(ids.front(), kFirstId);
  EXPECT_EQ(ids.back(), kLastId);
  EXPECT_EQ(zrk_util_xml_request_id(doc.root()), -1);
  EXPECT_EQ(select(doc, doc.root(), "/r/a"), "");  // no id: nothing selected
  // Released ids are handed out again, lowest first.
  zrk_util_xml_release_id(doc.root(), nullptr, 0, 40);
  EXPECT_EQ(zrk_util_xml_request_id(doc.root()), 40);
  for (int id : ids) zrk_util_xml_release_id(doc.root(), nullptr, 0, id);
  EXPECT_EQ(free_ids(doc), kLastId - kFirstId + 1);
  // Ids outside the pool are never released.
  zrk_util_xml_release_id(doc.root(), nullptr, 0, 0);
  EXPECT_EQ(table_of(doc)->ids[0], 1);
}

TEST(XPathIds, MarksAreAddedOnceAndRemoved) {
  Doc doc(kRich);
  ASSERT_NE(doc.root(), nullptr);
  node_t *root = doc.root();
  const int id = zrk_util_xml_request_id(root);
  // The document node (table first), a namespace declaration (record first) and a plain node.
  for (node_t *n : {root, doc.node("@p(doc1)"), doc.node("item2")}) {
    EXPECT_EQ(zrk_util_xml_in_pool(root, n, id), 0);
    EXPECT_EQ(zrk_util_xml_add_to_pool(root, n, id), 1);
    EXPECT_EQ(zrk_util_xml_add_to_pool(root, n, id), 0);
    EXPECT_EQ(zrk_util_xml_add_to_pool(root, n, id + 1), 1);
    EXPECT_EQ(zrk_util_xml_in_pool(root, n, id), 1);
    zrk_util_xml_del_from_pool(root, n, id);
    EXPECT_EQ(zrk_util_xml_in_pool(root, n, id), 0);
    EXPECT_EQ(zrk_util_xml_in_pool(root, n, id + 1), 1);
    zrk_util_xml_del_from_pool(root, n, id);  // nothing left to remove
  }
  node_t *pool[] = {root, doc.node("@p(doc1)"), doc.node("item2")};
  zrk_util_xml_release_id(root, pool, 3, id + 1);
  zrk_util_xml_release_id(root, pool, 3, id);
  expect_no_marks(doc);
  EXPECT_EQ(free_ids(doc), kLastId - kFirstId + 1);
}

// Each nested predicate evaluation takes an id of its own while it runs: `/r/a[b[c]]` needs
// three at once, and a group of two alternatives in a predicate two more.
TEST(XPathIds, NestedPredicatesTakeAndGiveBackTheirOwnIds) {
  Doc doc("<r><a><b><c/></b></a><a><b/></a><a x=\"1\" y=\"2\"/><a x=\"1\"/></r>");
  ASSERT_NE(doc.root(), nullptr);
  const struct {
    const char *expr;
    int needed;
    const char *expected;
  } cases[] = {
      {"/r/a[b[c]]", 3, "a1"},
      {"/r/a[@x and @y]", 4, "a3"},
      {"/r/a[@x or @y]", 2, "a3,a4"},
  };
  for (const auto &c : cases) {
    {
      IdHolder hold(doc, c.needed - 1);
      EXPECT_EQ(select(doc, doc.root(), c.expr), "") << c.expr << " with too few ids";
      EXPECT_EQ(free_ids(doc), c.needed - 1);
    }
    {
      IdHolder hold(doc, c.needed);
      EXPECT_EQ(select(doc, doc.root(), c.expr), c.expected) << c.expr;
      EXPECT_EQ(free_ids(doc), c.needed);
    }
    EXPECT_EQ(free_ids(doc), kLastId - kFirstId + 1);
  }
}

TEST(XPathCompare, OperatorsOnNumbersAndTexts) {
  const struct {
    int op;
    double a, b;
    int expected;
  } numbers[] = {{3, 1, 2, 1}, {3, 2, 2, 0}, {4, 3, 2, 1}, {5, 2, 2, 1}, {6, 1, 2, 0},
                 {7, 1, 2, 1}, {7, 2, 2, 0}, {8, 2, 2, 1}, {9, 2, 2, 0}, {0, 2, 2, 0}};
  for (const auto &c : numbers)
    EXPECT_EQ(zrk_util_xml_double_cmp(c.op, c.a, c.b), c.expected) << c.op;
  const double nan = std::strtod("nan", nullptr);
  for (int op = 3; op <= 8; ++op) EXPECT_EQ(zrk_util_xml_double_cmp(op, nan, nan), op == 7 ? 1 : 0);

  char abc[] = "abc", abd[] = "abd", high[] = "\xc3";
  EXPECT_EQ(zrk_util_xml_string_cmp(abc, abd, 3), 1);
  EXPECT_EQ(zrk_util_xml_string_cmp(abc, abd, 6), 0);
  EXPECT_EQ(zrk_util_xml_string_cmp(abc, abc, 8), 1);
  EXPECT_EQ(zrk_util_xml_string_cmp(nullptr, nullptr, 8), 1);  // null reads as empty
  EXPECT_EQ(zrk_util_xml_string_cmp(abc, high, 3), 1);         // unsigned byte order
  EXPECT_EQ(zrk_util_xml_string_cmp(abc, abd, 10), 0);

  EXPECT_EQ(zrk_util_xml_double_oper(9, 3, 2), 5);
  EXPECT_EQ(zrk_util_xml_double_oper(10, 3, 2), 1);
  EXPECT_EQ(zrk_util_xml_double_oper(8, 3, 2), 0);
  EXPECT_EQ(zrk_util_xml_double_oper(0, 3, 2), 3);
}

}  // namespace
