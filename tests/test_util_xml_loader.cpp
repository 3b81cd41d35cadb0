// Tests of the XML loader: spans node by node, namespaces, failures with errno, leniencies,
// memory/file/descriptor sources and their chunking, nesting limits and large documents.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "test_util_xml_support.h"

namespace {

using zrk_test::xml_children;
using zrk_test::xml_content;
using zrk_test::xml_dump;
using zrk_test::xml_name;
using zrk_test::XmlDoc;

struct Expect {
  int kind;
  unsigned pos, end;
  const char *name;
};

void expect_nodes(const std::vector<node_t *> &nodes, const std::vector<Expect> &want,
                  const std::string &where) {
  ASSERT_EQ(nodes.size(), want.size()) << where;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(where + " node " + std::to_string(i));
    EXPECT_EQ(zrk_util_xml_get_type(nodes[i]), want[i].kind);
    EXPECT_EQ(nodes[i]->pos, want[i].pos);
    EXPECT_EQ(nodes[i]->end, want[i].end);
    EXPECT_EQ(xml_name(nodes[i]), want[i].name);
  }
}

std::vector<node_t *> attributes(node_t *n) {
  std::vector<node_t *> out;
  for (node_t *a = n->attr; a != nullptr; a = a->sibl) out.push_back(a);
  return out;
}

constexpr int E = ZRK_UTIL_XML_ELEMENT, T = ZRK_UTIL_XML_TEXT, A = ZRK_UTIL_XML_ATTRIBUTE,
              C = ZRK_UTIL_XML_COMMENT, P = ZRK_UTIL_XML_PI, D = ZRK_UTIL_XML_DOCTYPE,
              N = ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_NAMESPACE;

class XmlLoader : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(zrk_util_xml_mem_cells(), 0); }
};

TEST_F(XmlLoader, ElementWithTextAndTheTextAfterTheLastMarkupDropped) {
  XmlDoc doc("<a>text</a>tail");
  ASSERT_NE(doc.root(), nullptr);
  EXPECT_EQ(doc.root()->type, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_BUFFER);
  EXPECT_EQ(doc.root()->prnt, nullptr);
  ASSERT_NE(doc.root()->priv, nullptr);  // the XPath marking table
  const auto *table = static_cast<const xpath_tok_table_t *>(doc.root()->priv);
  EXPECT_EQ(table->id, 0);
  EXPECT_EQ(table->ids[0], 1);
  EXPECT_NE(table->lock, nullptr);
  expect_nodes(xml_children(doc.root()), {{E, 0, 7, "a"}}, "document");
  node_t *a = doc.root()->chld;
  expect_nodes(xml_children(a), {{T, 3, 7, ""}}, "a");
  EXPECT_EQ(a->next, a->chld);  // next is the last child
  EXPECT_EQ(a->prnt, doc.root());
}

TEST_F(XmlLoader, EmptyElementGetsEmptyTextNodesAroundIt) {
  XmlDoc doc("<a><b/></a>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *a = doc.root()->chld;
  expect_nodes(xml_children(a), {{T, 3, 3, ""}, {E, 3, 3, "b"}, {T, 7, 7, ""}}, "a");
  EXPECT_EQ(a->end, 7u);
}

TEST_F(XmlLoader, DeclarationNewlineAndRoot) {
  XmlDoc doc("<?xml version=\"1.0\"?>\n<r/>");
  ASSERT_NE(doc.root(), nullptr);
  expect_nodes(xml_children(doc.root()), {{P, 0, 19, "xml"}, {T, 21, 22, ""}, {E, 22, 22, "r"}},
               "document");
  EXPECT_EQ(xml_content(doc.root()->chld), "version=\"1.0\"");
  EXPECT_EQ(xml_content(doc.root()->chld->sibl), "\n");
}

TEST_F(XmlLoader, AProcessingInstructionEndsAtTheFirstQuestionMarkAndGreaterThan) {
  // Quotes and '<' in its data are content; a '?' alone does not end it.
  XmlDoc doc("<?t a=\"x?y<z'?><r/>");
  ASSERT_NE(doc.root(), nullptr);
  expect_nodes(xml_children(doc.root()), {{P, 0, 13, "t"}, {T, 15, 15, ""}, {E, 15, 15, "r"}},
               "document");
  EXPECT_EQ(xml_content(doc.root()->chld), "a=\"x?y<z'");
}

TEST_F(XmlLoader, DoctypeWithInternalSubsetIsOneNode) {
  XmlDoc doc("<!DOCTYPE d [ <!ENTITY e \"x\"> ]><d/>");
  ASSERT_NE(doc.root(), nullptr);
  expect_nodes(xml_children(doc.root()),
               {{D, 0, 31, "!DOCTYPE"}, {T, 32, 32, ""}, {E, 32, 32, "d"}}, "document");
  EXPECT_EQ(xml_content(doc.root()->chld), "d [ <!ENTITY e \"x\"> ]");
}

TEST_F(XmlLoader, CommentCdataAndAttributeSpans) {
  //             0         1         2         3         4
  //             0123456789012345678901234567890123456789012345
  XmlDoc doc("<a k=\"v\" u=w><!--c--><![CDATA[x<y]]></a>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *a = doc.root()->chld;
  expect_nodes(attributes(a), {{A, 2, 4, "k"}, {A, 8, 10, "u"}}, "attributes");
  expect_nodes(xml_children(a->attr), {{T, 6, 7, ""}}, "value k");
  expect_nodes(xml_children(a->attr->sibl), {{T, 11, 12, ""}}, "value u");
  expect_nodes(
      xml_children(a),
      {{T, 13, 13, ""}, {C, 13, 18, ""}, {T, 21, 21, ""}, {T, 30, 33, ""}, {T, 36, 36, ""}}, "a");
  EXPECT_EQ(xml_content(a->attr), "v");
  EXPECT_EQ(xml_content(a->attr->sibl), "w");
  node_t *cdata = a->chld->sibl->sibl->sibl;
  EXPECT_EQ(cdata->type & ZRK_UTIL_XML_CDATA, ZRK_UTIL_XML_CDATA);
  EXPECT_EQ(xml_content(cdata), "x<y");
  EXPECT_EQ(xml_content(a->chld->sibl), "c");
}

TEST_F(XmlLoader, DeclaredAndUndeclaredPrefixes) {
  {
    XmlDoc doc("<p:a xmlns:p=\"u\"/>");
    ASSERT_NE(doc.root(), nullptr);
    node_t *a = doc.root()->chld;
    expect_nodes({a}, {{E, 3, 0, "a"}}, "a");
    node_t *decl = a->attr;
    ASSERT_NE(decl, nullptr);
    EXPECT_EQ(zrk_util_xml_get_type(decl), N);
    EXPECT_EQ(a->ns, decl);
    EXPECT_EQ(zrk_util_xml_get_ns(a), decl);
    EXPECT_EQ(xml_name(decl), "p");
    EXPECT_EQ(xml_content(decl), "u");
    EXPECT_EQ(decl->next, decl->chld);  // the lookup chain does not outlive the load
  }
  {
    XmlDoc doc("<p:a q:b=\"1\"/>");
    ASSERT_NE(doc.root(), nullptr);
    node_t *a = doc.root()->chld;
    EXPECT_EQ(a->ns, nullptr);
    EXPECT_EQ(xml_name(a), "a");
    ASSERT_NE(a->attr, nullptr);
    EXPECT_EQ(a->attr->ns, nullptr);
    EXPECT_EQ(xml_name(a->attr), "b");
    EXPECT_EQ(a->attr->pos, 7u);  // first byte of the local name
  }
  {
    // A prefix used on an attribute resolves to an earlier declaration anywhere in the document.
    XmlDoc doc("<r xmlns:p=\"u\"><a p:b=\"1\"/><p:c/></r>");
    ASSERT_NE(doc.root(), nullptr);
    node_t *r = doc.root()->chld;
    node_t *a = zrk_util_xml_get_chld(r, nullptr, 0);
    node_t *c = zrk_util_xml_get_chld(r, nullptr, 1);
    EXPECT_EQ(a->attr->ns, r->attr);
    EXPECT_EQ(c->ns, r->attr);
  }
}

TEST_F(XmlLoader, ANameWithSeveralColonsStartsAfterItsLastColon) {
  // Each ':' moves the start past its own segment only; moving it by the whole prefix rule
  // again for every segment once put the start beyond the end of the text.
  const struct {
    const char *text;
    bool attribute;
    unsigned pos;
    const char *name;
  } cases[] = {
      {"<p:a:b/>", false, 5, "b"},
      {"<p:a:b:c:d:e/>", false, 11, "e"},
      {"<r x:y:z=\"1\"/>", true, 7, "z"},
      {"<r a:b:c:d:/>", true, 11, ""},  // no local name: the start is the '/'
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // Padded in front, so that the text lives on the heap and a read past it is caught.
    const std::string pad(16, ' ');
    XmlDoc doc(pad + c.text);
    ASSERT_NE(doc.root(), nullptr);
    node_t *n = doc.root()->chld;
    if (c.attribute) n = n->attr;
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->pos, pad.size() + c.pos);
    EXPECT_LE(n->pos, pad.size() + std::strlen(c.text));
    EXPECT_EQ(xml_name(n), c.name);
  }
}

TEST_F(XmlLoader, LongPrefixesAreFoundAndKeptWhole) {
  const std::string p127(127, 'p'), p128(128, 'q'), p300(300, 's');
  XmlDoc doc("<r xmlns:" + p127 + "=\"u\" xmlns:" + p128 + "=\"v\" xmlns:" + p300 + "=\"w\"><" +
             p127 + ":a/><" + p128 + ":b/><" + p300 + ":c/></r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = doc.root()->chld;
  node_t *a = zrk_util_xml_get_chld(r, nullptr, 0);
  node_t *b = zrk_util_xml_get_chld(r, nullptr, 1);
  node_t *c = zrk_util_xml_get_chld(r, nullptr, 2);
  EXPECT_EQ(a->ns, r->attr);
  EXPECT_EQ(b->ns, r->attr->sibl);
  EXPECT_EQ(c->ns, r->attr->sibl->sibl);
  EXPECT_EQ(xml_name(b), "b");
  EXPECT_EQ(xml_name(r->attr->sibl), p128);  // aliases are kept whole
  EXPECT_EQ(xml_name(r->attr->sibl->sibl), p300);
}

TEST_F(XmlLoader, DefaultNamespaceAndItsInheritance) {
  XmlDoc doc("<a xmlns=\"u\"><b/></a>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *a = doc.root()->chld;
  node_t *decl = a->attr;
  EXPECT_EQ(zrk_util_xml_get_type(decl), N);
  EXPECT_EQ(xml_name(decl), "");
  EXPECT_EQ(xml_content(decl), "u");
  EXPECT_EQ(decl->ns, decl);
  EXPECT_EQ(a->ns, decl);
  node_t *b = zrk_util_xml_get_chld(a, nullptr, 0);
  EXPECT_EQ(b->ns, decl);
  EXPECT_EQ(a->chld->ns, decl);  // text nodes inherit too
}

TEST_F(XmlLoader, DefaultDeclarationKeepsEarlierPrefixesVisible) {
  XmlDoc doc("<r xmlns:p=\"u\"><a xmlns=\"v\"><p:b/></a><p:c/></r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = doc.root()->chld;
  node_t *a = zrk_util_xml_get_chld(r, nullptr, 0);
  EXPECT_EQ(zrk_util_xml_get_chld(a, nullptr, 0)->ns, r->attr);
  EXPECT_EQ(zrk_util_xml_get_chld(r, nullptr, 1)->ns, r->attr);
  EXPECT_EQ(a->ns, a->attr);
}

TEST_F(XmlLoader, EmptyDefaultDeclarationMeansNoNamespaceDownTheSubtree) {
  // Value ended by '>' and by white space: the two places the declaration is processed.
  for (const char *inner : {"<a xmlns=\"\">", "<a xmlns=\"\" k=\"1\">"}) {
    SCOPED_TRACE(inner);
    XmlDoc doc(std::string("<r xmlns=\"u\">") + inner + "<b/></a><c/></r>");
    ASSERT_NE(doc.root(), nullptr);
    node_t *r = doc.root()->chld;
    node_t *a = zrk_util_xml_get_chld(r, nullptr, 0);
    node_t *c = zrk_util_xml_get_chld(r, nullptr, 1);
    EXPECT_EQ(r->ns, r->attr);
    EXPECT_EQ(a->ns, nullptr);
    EXPECT_EQ(zrk_util_xml_get_ns(a), nullptr);
    EXPECT_EQ(zrk_util_xml_get_type(a->attr), N);
    EXPECT_EQ(a->attr->priv, nullptr);  // an empty declaration has no record
    EXPECT_EQ(zrk_util_xml_get_chld(a, nullptr, 0)->ns, nullptr);
    EXPECT_EQ(c->ns, r->attr);
  }
}

TEST_F(XmlLoader, APrefixedElementKeepsItsPrefixNextToADefaultDeclaration) {
  {
    XmlDoc doc("<p:a xmlns:p=\"u\" xmlns=\"v\"/>");
    ASSERT_NE(doc.root(), nullptr);
    node_t *a = doc.root()->chld;
    EXPECT_EQ(a->ns, a->attr);
  }
  {
    // The prefix is declared after the default declaration in the same tag.
    XmlDoc doc("<q:a xmlns=\"v\" xmlns:q=\"w\"/>");
    ASSERT_NE(doc.root(), nullptr);
    node_t *a = doc.root()->chld;
    EXPECT_EQ(a->ns, a->attr->sibl);
    EXPECT_EQ(xml_name(a->ns), "q");
  }
}

TEST_F(XmlLoader, FailuresSetErrno) {
  const struct {
    const char *text;
    int error;
  } cases[] = {
      {"<a>", EINVAL},         {"</a>", EINVAL},  {"<a <b>", EINVAL},
      {"<a><b></a>", EINVAL},  {"<<a/>", EINVAL}, {"<a x=\"1\"<b/>", EINVAL},
      {"<r></r></r>", EINVAL},
  };
  for (const auto &c : cases) {
    errno = 0;
    std::string text(c.text);
    EXPECT_EQ(zrk_util_xml_load_buf(text.data()), nullptr) << c.text;
    EXPECT_EQ(errno, c.error) << c.text;
  }
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_buf(nullptr), nullptr);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(XmlLoader, LeniencesYieldATree) {
  const struct {
    const char *text;
    int top;  // number of top-level nodes
  } cases[] = {
      {"<a></b>", 1},          // an end tag closes whatever element is current
      {"<a x=\"<\"/>", 1},     // '<' inside quotes
      {"before<a/>after", 1},  // text before the first and after the last markup: no node
      {"<a/><b/>", 3},         // several top-level elements
      {"<a k></a>", 1},        // attribute without a value
      {"<a b=1 c=2/>", 1},     // unquoted values
      {"<p:a/>", 1},           // undeclared prefix
      {"<a>&amp;&unknown;</a>", 1},
      {"<a/><!-- open", 2},  // markup still open at the end is left out
      {"<a/><?pi open", 2},
      {"<a/><![CDATA[ open", 2},
      {"<a></a", 1},
      {"", 0},
  };
  for (const auto &c : cases) {
    std::string text(c.text);
    node_t *root = zrk_util_xml_load_buf(text.data());
    ASSERT_NE(root, nullptr) << c.text;
    EXPECT_EQ(xml_children(root).size(), static_cast<size_t>(c.top)) << c.text;
    zrk_util_xml_close(root);
  }
  XmlDoc quoted("<a x=\"<\"/>");
  EXPECT_EQ(xml_content(quoted.root()->chld->attr), "<");
  XmlDoc entities("<a>&amp;&unknown;</a>");
  EXPECT_EQ(xml_content(entities.root()->chld), "&amp;&unknown;");
  XmlDoc unquoted("<a b=1 c=2/>");
  EXPECT_EQ(xml_content(unquoted.root()->chld->attr), "1");
  EXPECT_EQ(xml_content(unquoted.root()->chld->attr->sibl), "2");
  XmlDoc bare("<a k></a>");
  EXPECT_EQ(bare.root()->chld->attr->chld, nullptr);
  EXPECT_EQ(xml_name(bare.root()->chld->attr), "k");
  // '<' inside quotes does not fail the load at once; the element then simply stays open.
  std::string open_element("<a x=\"<\">");
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_buf(open_element.data()), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(XmlLoader, OddQuotesInCdataAndBeforeTheFirstMarkupDoNotCount) {
  for (const char *text : {"<a><![CDATA[\"]]><b c='1'>x</b></a>", "\"<a c='1'>x</a>",
                           "<a><!-- ' --><b c=\"1\"/></a>", "<a>it's<b c=\"1\"/></a>"}) {
    SCOPED_TRACE(text);
    XmlDoc doc(text);
    ASSERT_NE(doc.root(), nullptr);
  }
  XmlDoc doc("<a><![CDATA[\"]]><b c='1'>x</b></a>");
  node_t *b = zrk_util_xml_get_chld(doc.root()->chld, nullptr, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(xml_content(b->attr), "1");
  EXPECT_EQ(xml_content(b), "x");
}

TEST_F(XmlLoader, HighBytesAreOrdinaryNameAndTextBytes) {
  XmlDoc doc(
      "<\xC3\xA9l\xC3\xA9 \xE2\x82\xAC=\"\xF0\x9F\x98\x80\">caf\xC3\xA9</\xC3\xA9l\xC3\xA9>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *e = doc.root()->chld;
  EXPECT_EQ(xml_name(e), "\xC3\xA9l\xC3\xA9");
  EXPECT_EQ(xml_name(e->attr), "\xE2\x82\xAC");
  EXPECT_EQ(xml_content(e->attr), "\xF0\x9F\x98\x80");
  EXPECT_EQ(xml_content(e), "caf\xC3\xA9");
}

// ---- Sources -------------------------------------------------------------------------------

class XmlSources : public XmlLoader {
 protected:
  zrk_test::TempDir dir;

  // The same text loaded from memory, a named file and a descriptor gives the same dump.
  void expect_same_tree(const std::string &text) {
    std::string path = dir.file("doc.xml");
    zrk_test::write_file(path, text);
    std::string copy = text;
    node_t *mem = zrk_util_xml_load_buf(copy.data());
    node_t *fil = zrk_util_xml_load_doc(path.data());
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    node_t *des = zrk_util_xml_load_fd(fd);
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(fil, nullptr);
    ASSERT_NE(des, nullptr);
    EXPECT_EQ(fil->type, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_FILE);
    EXPECT_EQ(des->type, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_FILE);
    const std::string want = xml_dump(mem);
    EXPECT_EQ(xml_dump(fil), want);
    EXPECT_EQ(xml_dump(des), want);
    zrk_util_xml_close(mem);
    zrk_util_xml_close(fil);
    zrk_util_xml_close(des);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the descriptor was closed with its document
  }
};

// A document of exactly `size` bytes whose root holds items and a long text.
std::string sized_document(size_t size) {
  std::string body = "<r a=\"1\" xmlns:p=\"u\"><!-- c --><?pi x?><p:i k='v'>t</p:i>";
  const std::string tail = "</r>";
  while (body.size() + tail.size() + 40 < size) body += "<i n=\"x\">y</i>";
  body += "<z>";
  while (body.size() + tail.size() + 4 < size) body += "w";
  body += "</z>";
  body += tail;
  EXPECT_EQ(body.size(), size);
  return body;
}

TEST_F(XmlSources, MemoryFileAndDescriptorGiveTheSameTree) {
  expect_same_tree("<?xml version=\"1.0\"?>\n<r xmlns=\"d\"><a x='1'>t<b/></a><!--c--></r>");
  expect_same_tree(sized_document(4096));
  expect_same_tree(sized_document(8192));
  expect_same_tree(sized_document(4095));
  expect_same_tree(sized_document(4097));
  expect_same_tree(sized_document(20000));
}

TEST_F(XmlSources, NamesAndContentsThatStraddleTheChunkBoundaryReadBackWhole) {
  for (size_t offset : {4090u, 4095u, 4096u, 3580u, 3584u, 8190u}) {
    SCOPED_TRACE(offset);
    std::string text = "<r>";
    text += std::string(offset - text.size() - 1, ' ');
    text +=
        "<straddling_name attr_straddling=\"value value\">content over the "
        "edge</straddling_name></r>";
    ASSERT_EQ(text.find("straddling_name"), offset);
    const std::string path = dir.file("edge.xml");
    zrk_test::write_file(path, text);
    node_t *root = zrk_util_xml_load_doc(const_cast<char *>(path.c_str()));
    ASSERT_NE(root, nullptr);
    node_t *e = zrk_util_xml_get_chld(root->chld, nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(xml_name(e), "straddling_name");
    EXPECT_EQ(xml_name(e->attr), "attr_straddling");
    EXPECT_EQ(xml_content(e->attr), "value value");
    EXPECT_EQ(xml_content(e), "content over the edge");
    zrk_util_xml_close(root);
    expect_same_tree(text);
  }
}

TEST_F(XmlSources, NamesLongerThanTheLookAheadLoadLikeInMemory) {
  // Names of more than 512 bytes are cut at a chunk's end for the scan; what follows in the next
  // chunk must still count as part of the name ('/', quotes, '<' and white space included).
  const std::string pad(3000, ' ');
  const std::string plain(1500, 'n'), prefixed = std::string(1500, 'p') + ":e";
  for (const std::string &name : {plain, plain + " / \"' <x", prefixed})
    expect_same_tree("<r>" + pad + "<e " + name + "=\"1\"/><" + plain.substr(0, 1400) + ":x/></r>");
  for (const std::string &name : {plain, prefixed})
    expect_same_tree("<r>" + pad + "<" + name + " k=\"v\"/></r>");
}

TEST_F(XmlSources, UnopenableSourcesFailWithTheOpenError) {
  errno = 0;
  std::string missing = dir.file("missing.xml");
  EXPECT_EQ(zrk_util_xml_load_doc(missing.data()), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(zrk_util_xml_load_fd(-1), nullptr);
  // A failed load closes the descriptor it was given.
  const std::string path = dir.file("bad.xml");
  zrk_test::write_file(path, "<a>");
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_fd(fd), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(XmlSources, ZeroBytesInAStreamAreRefusedWithoutStallingTheScan) {
  // No XML text holds a NUL byte: a stream refuses it (EINVAL), as memory given with a length
  // does; the zero byte of a zero-terminated buffer ends its text.
  const std::string text("<a>x</a><\0b/>\0<c =\"1\"/>", 24);
  const std::string path = dir.file("zero.xml");
  zrk_test::write_file(path, text);
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_doc(const_cast<char *>(path.c_str())), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_mem(text.data(), text.size()), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

// ---- Size and depth --------------------------------------------------------------------------

std::string nested(int depth, const std::string &inner = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<e>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</e>";
  return text;
}

TEST_F(XmlLoader, NestingUpToTheLimitLoadsOneMoreIsRefused) {
  ASSERT_EQ(ZRK_UTIL_XML_MAX_DEPTH, 2048);
  {
    XmlDoc doc(nested(2048));
    ASSERT_NE(doc.root(), nullptr);
    int depth = 0;
    for (node_t *n = doc.root()->chld; n != nullptr; n = zrk_util_xml_get_chld(n, nullptr, 0))
      ++depth;
    EXPECT_EQ(depth, 2048);
  }
  for (const std::string &text : {nested(2049), nested(2048, "<x/>")}) {
    std::string copy = text;
    errno = 0;
    EXPECT_EQ(zrk_util_xml_load_buf(copy.data()), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  // End tags that never close cannot be used to nest deeper than the limit.
  std::string sneaky;
  for (int i = 0; i < 3000; ++i) sneaky += "<e></e ";
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_buf(sneaky.data()), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(XmlLoader, AHundredThousandSiblingsLoadAndClose) {
  std::string text = "<r>";
  for (int i = 0; i < 100000; ++i) text += "<i/>";
  text += "</r>";
  XmlDoc doc(text);
  ASSERT_NE(doc.root(), nullptr);
  EXPECT_EQ(zrk_util_xml_get_chld_nb(doc.root()->chld), 100000);
  EXPECT_EQ(zrk_util_xml_get_txt_nb(doc.root()->chld), 100001);
}

TEST_F(XmlLoader, StrayMarkupInsideTagsLeaksNothing) {
  // Candidates that never join the tree are freed (the sanitizer build checks for leaks).
  for (const char *text :
       {"<a xmlns:p=\"u\"/<b/>", "<a/<b/>", "<a></a <b/>", "<!DOCTYPE d [<!-- c -->]><d/>",
        "<!-- a -- b --><c/>", "<p:x<y/>", "<x xmlns:xmlns:p=\"1\"/>", "<a =\"1\"/>", "<p:>t</p>",
        "<a b=1/>", "<a xmlns:/>", "<q:a xmlns:q=\"1\" xmlns:q=\"2\"/>",
        // a default declaration abandoned with its element before it was complete
        "<q:a xmlns=\"\x8a}mlns:q=\"w/\"><b xmlns=\"\"><c/></b></q:a>"}) {
    SCOPED_TRACE(text);
    std::string copy(text);
    node_t *root = zrk_util_xml_load_buf(copy.data());
    zrk_util_xml_close(root);
  }
}

}  // namespace
