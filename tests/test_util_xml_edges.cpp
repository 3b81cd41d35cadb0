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

using zrk_test::xml_compact;
using zrk_test::xml_content;
using zrk_test::xml_name;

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
  const std::string out = xml_compact(doc);
  EXPECT_EQ(out.size(), std::strlen("<r><e><x/></e></r>") + kDepth * std::strlen("<d></d>") +
                            std::strlen("<x/>"));
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_buf(out.c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  const Chain shallow(ZRK_UTIL_XML_MAX_DEPTH - 3);
  const std::string text = xml_compact(shallow.r);
  zrk_test::XmlDoc again(text);
  ASSERT_NE(again.root(), nullptr);
  EXPECT_EQ(xml_compact(again.root()), text);
  EXPECT_EQ(count_of(again.root(), "//d//x"), 1);
  // Deleting the top of the chain frees the whole chain at once.
  zrk_util_xml_del_node(chain.top);
  EXPECT_EQ(count_of(doc, "//d"), 0);
  EXPECT_EQ(xml_compact(doc), "<r><e><x/></e></r>");
}

// ---- Sources ----------------------------------------------------------------------------

// Loads `text` from memory (a copy kept by the returned holder), from a named file and from a
// descriptor, so that each case can check that every source gives the same answer.
struct Loaded {
  std::string text;
  node_t *memory = nullptr, *file = nullptr, *fd = nullptr;
  int memory_errno = 0, file_errno = 0, fd_errno = 0;
  Loaded(const std::string &bytes, const zrk_test::TempDir &dir) : text(bytes) {
    errno = 0;
    memory = zrk_util_xml_load_mem(text.data(), text.size());
    memory_errno = errno;
    const std::string path = dir.file("doc.xml");
    zrk_test::write_file(path, bytes);
    errno = 0;
    file = zrk_util_xml_load_doc(path.c_str());
    file_errno = errno;
    errno = 0;
    fd = zrk_util_xml_load_fd(open(path.c_str(), O_RDONLY));
    fd_errno = errno;
  }
  ~Loaded() {
    zrk_util_xml_close(memory);
    zrk_util_xml_close(file);
    zrk_util_xml_close(fd);
  }
  Loaded(const Loaded &) = delete;
  Loaded &operator=(const Loaded &) = delete;
  std::vector<node_t *> docs() const { return {memory, file, fd}; }
};

// ---- Long names and prefixes --------------------------------------------------------------

TEST_F(XmlEdges, LongNamesAndPrefixesAreKeptWholeEverywhere) {
  const std::string p200(200, 'p'), n600(600, 'n'), a700(700, 'a'), t600(600, 't');
  // Two names that agree on their first 300 bytes.
  const std::string s1 = std::string(300, 's') + "1", s2 = std::string(300, 's') + "2";
  const struct {
    std::string text, expr;
    int count;
    std::string first_name;  // the name of the first node selected
  } cases[] = {
      {"<r><" + p200 + ":e xmlns:" + p200 + "=\"urn:x\"/></r>", "//" + p200 + ":e", 1, "e"},
      {"<r><" + p200 + ":e xmlns:" + p200 + "=\"urn:x\"/></r>", "//*[namespace-uri()='urn:x']", 1,
       "e"},
      {"<r xmlns:" + p200 + "=\"urn:y\"><e " + p200 + ":k=\"v\"/></r>", "//e/@" + p200 + ":k", 1,
       "k"},
      {"<" + n600 + " " + a700 + "=\"1\"><" + n600 + "/></" + n600 + ">", "/" + n600 + "/" + n600,
       1, n600},
      {"<" + n600 + " " + a700 + "=\"1\"><" + n600 + "/></" + n600 + ">", "//@" + a700, 1, a700},
      {"<?" + t600 + " data?><r/>", "/processing-instruction()", 1, t600},
      {"<r><" + s1 + "/><" + s2 + "/><" + s1 + "/></r>", "/r/" + s1 + "[2]", 1, s1},
      {"<r><" + s1 + "/><" + s2 + "/><" + s1 + "/></r>", "/r/" + s2 + "[1]", 1, s2},
  };
  const zrk_test::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expr.substr(0, 60));
    const Loaded loaded(c.text, dir);
    for (node_t *doc : loaded.docs()) {
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(xml_compact(doc), c.text);  // every declaration carries its prefix byte for byte
      zrk_test::XmlDoc again(xml_compact(doc));
      ASSERT_NE(again.root(), nullptr);
      EXPECT_EQ(xml_compact(again.root()), c.text);
      for (node_t *d : {doc, again.root()}) {
        int n = 0;
        node_t **set = zrk_util_xml_xpath(d, c.expr.c_str(), &n);
        EXPECT_EQ(n, c.count);
        if (set != nullptr) {
          EXPECT_EQ(xml_name(set[0]), c.first_name);
          zrk_util_xml_release(set);
        }
      }
    }
  }
  // The position among same-named siblings counts whole names.
  zrk_test::XmlDoc doc("<r><" + s1 + "/><" + s2 + "/><" + s1 + "/></r>");
  node_t *third = zrk_util_xml_get_chld(doc.top(), nullptr, 2);
  EXPECT_EQ(zrk_util_xml_get_node_position(third), 2);
  // Editing takes long names whole as well.
  node_t *e = zrk_util_xml_add_node(doc.top(), 0, ZRK_UTIL_XML_ELEMENT, n600.c_str(), "v");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(zrk_util_xml_add_node(e, 0, ZRK_UTIL_XML_ATTRIBUTE, a700.c_str(), "1"), nullptr);
  EXPECT_EQ(xml_name(e), n600);
  EXPECT_EQ(xml_compact(e), "<" + n600 + " " + a700 + "=\"1\">v</" + n600 + ">");
}

// ---- Malformed markup -------------------------------------------------------------------

TEST_F(XmlEdges, MarkupThatDoesNotStartAtItsLessThanSignIsRefusedByEverySource) {
  // Each of these used to load with the node starting after the '<', which then stood in the
  // text before it and was written back as "<<".
  const char *const refused[] = {
      "<r><a>1</a>< x/></r>", "<r>< /r>",     "<r><\t?p?></r>",   "<r><>t</r>",
      "<r><-x/></r>",         "<r><]x/></r>", "<r>< !--c--></r>",
  };
  const zrk_test::TempDir dir;
  for (const char *text : refused) {
    SCOPED_TRACE(text);
    errno = 0;
    EXPECT_EQ(zrk_util_xml_load_buf(text), nullptr);
    EXPECT_EQ(errno, EINVAL);
    const Loaded loaded(text, dir);
    for (node_t *doc : loaded.docs()) EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(loaded.memory_errno, EINVAL);
    EXPECT_EQ(loaded.file_errno, EINVAL);
    EXPECT_EQ(loaded.fd_errno, EINVAL);
  }
  // Markup that begins at its '<' still loads and writes back as it was read.
  for (const char *text : {"<r><x/></r>", "<r><p:x xmlns:p=\"u\"/></r>", "<r>a &lt; b<?p d?></r>",
                           "<r><!--c--><![CDATA[<]]></r>", "<r a=\"< x\"/>"}) {
    SCOPED_TRACE(text);
    const Loaded loaded(text, dir);
    for (node_t *doc : loaded.docs()) {
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(xml_compact(doc), text);
    }
  }
}

// ---- Encodings and NUL bytes ------------------------------------------------------------

const std::string kEncodings = std::string(ZRK_UTIL_TEST_DATA_DIR) + "/xml_encodings/";

TEST_F(XmlEdges, Utf16AndLatin1AreReadAsUtf8FromEverySourceWithLength) {
  // The fixtures hold <r><s a="ä">äö😀</s><t>x</t></r> (the Latin-1 one without the emoji),
  // each after its declaration, written with Python's codecs.
  const std::string body = "<r><s a=\"\xC3\xA4\">\xC3\xA4\xC3\xB6\xF0\x9F\x98\x80</s><t>x</t></r>";
  const struct {
    const char *file;
    std::string utf8;  // what the document holds and the writer writes
  } cases[] = {
      {"utf16le_bom.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body},
      {"utf16be_bom.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body},
      {"utf16le_declared.xml", "<?xml version='1.0' encoding='UTF-8'?>" + body},
      {"utf16be_declared.xml", "<?xml version='1.0' encoding='UTF-8'?>" + body},
      {"utf16le_bom_no_declaration.xml", body},
      {"latin1_declared.xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><s "
       "a=\"\xC3\xA4\">\xC3\xA4\xC3\xB6</s><t>x</t></r>"},
  };
  const zrk_test::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = zrk_test::read_file(kEncodings + c.file);
    ASSERT_FALSE(bytes.empty());
    const Loaded loaded(bytes, dir);
    for (node_t *doc : loaded.docs()) {
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(xml_compact(doc), c.utf8);
      zrk_test::XmlDoc again(xml_compact(doc));  // the writer's UTF-8 reads again in place
      ASSERT_NE(again.root(), nullptr);
      EXPECT_EQ(xml_compact(again.root()), c.utf8);
      for (node_t *d : {doc, again.root()}) {
        int n = 0;
        node_t **set = zrk_util_xml_xpath(d, "//s[@a='\xC3\xA4']", &n);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(xml_content(set[0]).substr(0, 4), "\xC3\xA4\xC3\xB6");
        zrk_util_xml_release(set);
      }
    }
    // A zero-terminated buffer is read in place as UTF-8 only: a UTF-16 byte-order mark or a
    // declared ISO-8859-1 is refused. (UTF-16 without a mark ends at its first zero byte.)
    if (bytes[0] != '\0' && bytes[1] != '\0') {
      errno = 0;
      EXPECT_EQ(zrk_util_xml_load_buf(bytes.c_str()), nullptr);
      EXPECT_EQ(errno, EILSEQ);
    }
  }
}

std::string utf16le(const std::string &ascii) {
  std::string out;
  for (char ch : ascii) {
    out.push_back(ch);
    out.push_back('\0');
  }
  return out;
}

TEST_F(XmlEdges, EncodingsTheLoaderDoesNotReadAndInvalidUtf16AreRefused) {
  const std::string bom = "\xFF\xFE";
  const struct {
    std::string bytes;
    int error;
  } cases[] = {
      {bom + utf16le("<r/>") + "<", EILSEQ},                                          // odd length
      {bom + utf16le("<r>") + std::string("\x00\xD8", 2) + utf16le("</r>"), EILSEQ},  // lone high
      {bom + utf16le("<r>") + std::string("\x00\xDC", 2) + utf16le("</r>"), EILSEQ},  // lone low
      {bom + utf16le("<r>") + std::string("\0\0", 2) + utf16le("</r>"), EINVAL},      // U+0000
      {std::string("\xFF\xFE\0\0", 4) + "<\0\0\0", EILSEQ},                           // UTF-32
      {utf16le("<?xml version='1.0'?><r/>"), EILSEQ},  // UTF-16 without mark or declaration
      {"<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><r/>", EILSEQ},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>", EILSEQ},  // but bytes of one
      {std::string("<r>a\0b</r>", 10), EINVAL},                     // NUL, from every source alike
      {std::string("<r/>\0", 5), EINVAL},
  };
  const zrk_test::TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Loaded loaded(c.bytes, dir);
    for (node_t *doc : loaded.docs()) EXPECT_EQ(doc, nullptr);
    EXPECT_EQ(loaded.memory_errno, c.error);
    EXPECT_EQ(loaded.file_errno, c.error);
    EXPECT_EQ(loaded.fd_errno, c.error);
  }
  // The zero-terminated buffer ends at a NUL: a text cut open there is refused as unbalanced.
  errno = 0;
  EXPECT_EQ(zrk_util_xml_load_buf("<r>a\0b</r>"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(zrk_util_xml_load_mem(nullptr, 0), nullptr);
  EXPECT_EQ(errno, ENODATA);
  // UTF-8 with its byte-order mark, and US-ASCII, read as they are.
  for (const char *text : {"\xEF\xBB\xBF<r/>", "<?xml version='1.0' encoding='us-ascii'?><r/>"}) {
    const Loaded loaded(text, dir);
    for (node_t *doc : loaded.docs()) EXPECT_NE(doc, nullptr);
    zrk_test::XmlDoc in_place(text);
    EXPECT_NE(in_place.root(), nullptr);
  }
}

// ---- Long lists -------------------------------------------------------------------------

TEST_F(XmlEdges, LongChildAndAttributeListsKeepTheirOrderAndCountsThroughEditing) {
  // Attributes of one tag are linked behind the one read before; prefixed ones resolve each to
  // its own declaration.
  constexpr int kAttrs = 3000;
  std::string text = "<r";
  for (int i = 0; i < kAttrs; ++i) {
    const std::string key = std::to_string(i);
    text.append(" xmlns:p").append(key).append("=\"u").append(key).append("\" p").append(key);
    text.append(":a=\"").append(key).append("\"");
  }
  text += "/>";
  zrk_test::XmlDoc doc(text);
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = doc.top();
  EXPECT_EQ(zrk_util_xml_get_attr_nb(r), 2 * kAttrs);
  int i = 0;
  for (node_t *a = r->attr; a != nullptr; a = a->sibl, ++i) {
    if (i % 2 == 0) continue;
    ASSERT_EQ(xml_content(a), std::to_string(i / 2));
    ASSERT_EQ(xml_content(a->ns), std::string("u").append(std::to_string(i / 2)));
  }
  EXPECT_EQ(xml_compact(doc.root()), text);

  // Children appended, inserted, and deleted from the front: the counts stay exact and an
  // append after the deletions lands last.
  node_t *list = zrk_util_xml_add_node(nullptr, 0, ZRK_UTIL_XML_ELEMENT, "l", nullptr);
  for (int k = 0; k < 1000; ++k)
    zrk_util_xml_add_node(list, 0, ZRK_UTIL_XML_ELEMENT, "e", std::to_string(k).c_str());
  zrk_util_xml_add_node(list, 2, ZRK_UTIL_XML_ELEMENT, "second", nullptr);
  zrk_util_xml_add_node(list, 5000, ZRK_UTIL_XML_ELEMENT, "end", nullptr);
  EXPECT_EQ(zrk_util_xml_get_chld_nb(list), 1002);
  EXPECT_EQ(xml_name(zrk_util_xml_get_chld(list, nullptr, 1)), "second");
  for (int k = 0; k < 500; ++k) zrk_util_xml_del_node(list->chld);
  EXPECT_EQ(zrk_util_xml_get_chld_nb(list), 502);
  EXPECT_EQ(xml_content(list->chld), "499");
  zrk_util_xml_add_node(list, 0, ZRK_UTIL_XML_ELEMENT, "after", nullptr);
  EXPECT_EQ(list->next, zrk_util_xml_get_chld(list, nullptr, 502));
  EXPECT_EQ(xml_name(list->next), "after");
  EXPECT_EQ(count_of(list, "e[last()]"), 0);  // last() counts every element child: 503
  EXPECT_EQ(count_of(list, "*[503]"), 1);

  // Attributes appended by editing go behind the last one, also after deletions and
  // insertions, and the element takes part in evaluations (its marks chain behind its tail).
  auto names = [](node_t *e) {
    std::string out;
    for (node_t *a = e->attr; a != nullptr; a = a->sibl) out += xml_name(a) + " ";
    return out;
  };
  node_t *loaded = zrk_util_xml_get_chld(doc.top(), nullptr, 0);  // none: r has no children
  EXPECT_EQ(loaded, nullptr);
  for (node_t *e : {list, r}) {
    SCOPED_TRACE(xml_name(e));
    const int before = zrk_util_xml_get_attr_nb(e);
    for (const char *a : {"a1", "a2", "a3"})
      ASSERT_NE(zrk_util_xml_add_node(e, 0, ZRK_UTIL_XML_ATTRIBUTE, a, "v"), nullptr);
    zrk_util_xml_del_node(zrk_util_xml_get_attr(e, "a3", 0));  // the last one
    zrk_util_xml_add_node(e, 0, ZRK_UTIL_XML_ATTRIBUTE, "a4", "v");
    zrk_util_xml_add_node(e, 1, ZRK_UTIL_XML_ATTRIBUTE, "a0", "v");
    zrk_util_xml_add_node(e, 0, ZRK_UTIL_XML_ATTRIBUTE, "a5", "v");
    EXPECT_EQ(zrk_util_xml_get_attr_nb(e), before + 5);
    const std::string all = names(e);
    EXPECT_EQ(all.substr(0, 3), "a0 ");
    EXPECT_EQ(all.substr(all.size() - 12), "a1 a2 a4 a5 ");
    EXPECT_EQ(count_of(zrk_util_xml_get_root(e), "//*[@a4]"), 1);
    EXPECT_EQ(count_of(e, "@a5"), 1);
    zrk_util_xml_add_node(e, 0, ZRK_UTIL_XML_ATTRIBUTE, "a6", "v");
    EXPECT_EQ(names(e).substr(names(e).size() - 6), "a5 a6 ");
  }
  zrk_util_xml_close(list);
}

// ---- Fast paths of the evaluator ----------------------------------------------------------

// The nodes an expression selects, in order.
std::vector<node_t *> select_nodes(node_t *context, const std::string &expr) {
  int n = 0;
  node_t **set = zrk_util_xml_xpath(context, expr.c_str(), &n);
  std::vector<node_t *> out(set, set + n);
  if (set != nullptr) zrk_util_xml_release(set);
  return out;
}

TEST_F(XmlEdges, FastPathsGiveTheGeneralWalksAnswersInItsOrder) {
  // `//name`, `descendant::name` and positional last steps take their own ways; written so
  // that those do not apply (behind a union's first alternative, or with a condition that is
  // always true), the same expressions take the general walk. Both must select the same nodes
  // in the same order, on documents with prefixes, default namespaces, undeclared prefixes,
  // comments, PIs, text and edited nodes.
  std::vector<std::string> texts;
  for (const char *name :
       {"policy_lang.xml", "xinclude_undeclared.xml", "late_declarations.xml", "gschema_cdata.xml",
        "processing_instructions.xml", "xslt_quotes.xml", "mime_doctype_subset.xml", "rss10.xml"})
    texts.push_back(
        zrk_test::read_file(std::string(ZRK_UTIL_TEST_DATA_DIR) + "/xml_shapes/" + name));
  texts.push_back(
      "<r xmlns:p=\"u\" xmlns=\"d\"><a><a/><p:a>t<a/></p:a><?a x?><!--a--><b><a/></b></a>"
      "<p:b><a><a><a/></a></a></p:b><a x=\"1\"/><c xmlns=\"\"><a/><q:a/></c><a/><b/><a/></r>");
  const zrk_test::TempDir dir;
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    const Loaded loaded(text, dir);
    ASSERT_NE(loaded.memory, nullptr);
    ASSERT_NE(loaded.file, nullptr);
    // Edited nodes among the loaded ones.
    node_t *top = zrk_util_xml_get_chld(loaded.memory, nullptr, 0);
    node_t *e = zrk_util_xml_add_node(top, 2, ZRK_UTIL_XML_ELEMENT, "a", "x");
    zrk_util_xml_add_node(e, 0, ZRK_UTIL_XML_ELEMENT, "a", nullptr);
    // Every name of the document, and names found nowhere.
    std::vector<std::string> names = {"zz", "p:a", "q:a", "a:", "xsl:if", "rdf:li", "dc:date"};
    for (node_t *n : select_nodes(loaded.memory, "//*")) names.push_back(xml_name(n));
    for (node_t *n : select_nodes(loaded.memory, "//*")) {
      node_t *ns = zrk_util_xml_get_ns(n);
      if (ns != nullptr && !xml_name(ns).empty()) names.push_back(xml_name(ns) + ":" + xml_name(n));
    }
    for (node_t *doc : {loaded.memory, loaded.file}) {
      node_t *first = zrk_util_xml_get_chld(doc, nullptr, 0);
      const std::string step = std::string("/").append(xml_name(first)).append("/");
      for (const std::string &name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(select_nodes(doc, "//" + name), select_nodes(doc, "//zz_none | //" + name));
        EXPECT_EQ(select_nodes(doc, "/descendant::" + name),
                  select_nodes(doc, "/descendant::zz_none | /descendant::" + name));
        for (const std::string &pred :
             {std::string("1"), std::string("2"), std::string("last()"), std::string("last()-1"),
              std::string("position()=3"), std::string("position()>1 or first()")}) {
          for (const std::string &test : {name, std::string("*")}) {
            const std::string fast = step + test + "[" + pred + "]";
            const std::string general = step + test + "[" + pred + " and @zz_none!='x']";
            EXPECT_EQ(select_nodes(doc, fast), select_nodes(doc, general)) << fast;
            EXPECT_EQ(select_nodes(first, test + "[" + pred + "]"),
                      select_nodes(first, test + "[" + pred + " and @zz_none!='x']"));
          }
        }
      }
    }
  }
}

// Where an answer lies in its document's text, and its kind: the same for a document loaded
// from memory and one loaded from a file of the same text.
std::vector<std::string> spans_of(node_t *context, const std::string &expr) {
  std::vector<std::string> out;
  for (node_t *n : select_nodes(context, expr))
    out.push_back(std::to_string(n->pos) + "-" + std::to_string(n->end) + ":" +
                  std::to_string(zrk_util_xml_get_type(n)));
  return out;
}

TEST_F(XmlEdges, FileBackedNamesAreComparedLikeNamesInMemoryAcrossTheReadAheadBlocks) {
  // Some hundred KiB of elements whose names have from 1 to 700 bytes (beyond what a name test
  // sees in place), some prefixed, so that names lie at every place of the file's read-ahead
  // blocks, across their ends and at the end of the file.
  const std::vector<std::string> names = {"a",
                                          "ab",
                                          "abc",
                                          "p:a",
                                          "p:ab",
                                          "q:a",
                                          std::string(300, 'n'),
                                          std::string(505, 'o'),
                                          std::string(510, 'o'),
                                          std::string(700, 'm'),
                                          "a" + std::string(60, 'b')};
  std::string text = "<r xmlns:p=\"urn:p\">";
  for (int i = 0; i < 3000; ++i) {
    const std::string &name = names[static_cast<std::size_t>(i * 7 % 11)];
    // Appended piece by piece: g++ -O3 warns (-Wrestrict) about chains of temporary strings.
    text.append("<").append(name);
    if (i % 3 == 0) text.append(" k=\"").append(std::to_string(i)).append("\"");
    text.append(">");
    if (i % 5 == 0) text.append("<").append(names[static_cast<std::size_t>(i % 11)]).append("/>");
    text.append("t").append(std::to_string(i)).append("</").append(name).append(">");
    if (i % 2 == 0) text.append("\n");
  }
  text.append("<ab/><").append(std::string(700, 'm')).append("/></r>");
  const zrk_test::TempDir dir;
  const Loaded loaded(text, dir);
  ASSERT_NE(loaded.memory, nullptr);
  ASSERT_NE(loaded.file, nullptr);
  ASSERT_NE(loaded.fd, nullptr);
  std::vector<std::string> tests = names;
  tests.insert(tests.end(), {"b", "o", std::string(504, 'o'), std::string(506, 'o'), "p:abc"});
  for (const std::string &name : tests) {
    SCOPED_TRACE(name.substr(0, 20) + " (" + std::to_string(name.size()) + " bytes)");
    for (const std::string &expr :
         {"//" + name, "/descendant::" + name, "/r/" + name + "[last()]", "/r/" + name + "[2]",
          "/r/" + name + "[position()=100]", "//zz_none | //" + name}) {
      const std::vector<std::string> expected = spans_of(loaded.memory, expr);
      EXPECT_EQ(spans_of(loaded.file, expr), expected) << expr.substr(0, 40);
      EXPECT_EQ(spans_of(loaded.fd, expr), expected) << expr.substr(0, 40);
    }
  }
  EXPECT_EQ(count_of(loaded.file, "//abc"), count_of(loaded.memory, "//abc"));
  EXPECT_GT(count_of(loaded.file, "//abc"), 100);
}

TEST_F(XmlEdges, AFileBackedDocumentReadsTheFileAgainAtEveryEvaluation) {
  const zrk_test::TempDir dir;
  const std::string path = dir.file("doc.xml");
  zrk_test::write_file(path, "<r><aa/><bb/><aa>t</aa><cc x='1'/></r>");
  node_t *doc = zrk_util_xml_load_doc(path.c_str());
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(count_of(doc, "//aa"), 2);
  EXPECT_EQ(count_of(doc, "/r/aa[last()]"), 0);  // last() counts 4 elements
  EXPECT_EQ(count_of(doc, "/r/aa[2]"), 1);
  // The file changes under the open document (same length, other names): the next evaluation
  // and the accessors read the new names.
  const std::string changed = "<r><bb/><bb/><dd>t</dd><bb x='1'/></r>";
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
  EXPECT_EQ(count_of(doc, "//aa"), 0);
  EXPECT_EQ(count_of(doc, "//bb"), 3);
  EXPECT_EQ(count_of(doc, "/r/bb[3]"), 1);
  EXPECT_EQ(count_of(doc, "/r/bb[last()-1]"), 1);  // the third bb, fourth of four elements
  EXPECT_EQ(count_of(doc, "/r/dd[1]"), 1);
  // Cut short: names that run into the end of the file read up to it, and those beyond it are
  // empty. Every name test selects what the accessors read, and nothing breaks.
  ASSERT_EQ(close(fd), 0);
  node_t *r = zrk_util_xml_get_chld(doc, nullptr, 0);
  ASSERT_NE(r, nullptr);
  for (int cut : {13, 10, 9, 5}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(truncate(path.c_str(), cut), 0);
    std::vector<std::string> read;
    for (node_t *c = zrk_util_xml_get_chld(r, nullptr, 0); c != nullptr;
         c = zrk_util_xml_get_next_sibling(c))
      read.push_back(xml_name(c));
    for (const std::string name : {"bb", "b", "dd", "d", "r"}) {
      int expected = 0;
      for (const std::string &got : read) expected += got == name ? 1 : 0;
      if (name == "r") expected = xml_name(r) == "r" ? 1 : 0;
      EXPECT_EQ(count_of(doc, ("//" + name).c_str()), expected) << name;
      EXPECT_EQ(count_of(doc, ("/descendant::" + name).c_str()), expected) << name;
    }
  }
  zrk_util_xml_close(doc);
}

}  // namespace
