// Tests of the XML library on the shapes real documents take: the predeclared xml prefix, a
// prefix declared nowhere, declarations after the attributes that use them, CDATA sections with
// ']' and "]]" inside, processing instructions with quotes and '<', values that hold quotes, a
// doctype with an internal subset, RSS 1.0's default namespace on a prefixed root.
//
// The committed shapes (tests/data/xml_shapes/) load from a file and from memory alike, write
// back in compact form as they were read (less the text after the last markup), reload to the
// same tree and write back identically; the XPath answers on them are checked too. A
// differential test then runs over the XML files of the machine (under /usr/share): every file
// that a strict well-formedness check accepts must write back well-formed and with the same
// qualified names, attributes and CDATA texts in the same order.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "test_util_xml_support.h"
#include "util_xml.h"
#include "util_xml_internal.h"

namespace {

namespace fs = std::filesystem;
using zrk_test::xml_compact;
using zrk_test::xml_content;
using zrk_test::xml_name;

const std::string kShapes = std::string(ZRK_UTIL_TEST_DATA_DIR) + "/xml_shapes/";

char *cs(const char *s) { return const_cast<char *>(s); }

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The namespace URI of n ("-" for none).
std::string uri_of(node_t *n) {
  node_t *ns = zrk_util_xml_get_ns(n);
  return ns != nullptr ? xml_content(ns) : "-";
}

// The tree without offsets: kind, name, namespace (prefix and URI), content, in document order
// with attributes before children. Two loads of texts that say the same give the same shape.
std::string shape_of(node_t *root) {
  std::string out;
  std::vector<std::pair<node_t *, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    const int kind = zrk_util_xml_get_type(n);
    const std::string prefix = n->ns != nullptr ? xml_name(n->ns) : "";
    out += std::string(static_cast<std::size_t>(depth), ' ') + std::to_string(kind) +
           ((n->type & ZRK_UTIL_XML_CDATA) != 0 ? "D" : "") + " " + prefix + "|" + xml_name(n) +
           " {" + uri_of(n) + "} [" + (kind == ZRK_UTIL_XML_ELEMENT ? "" : xml_content(n)) + "]\n";
    std::vector<node_t *> below;
    for (node_t *a = n->attr; a != nullptr; a = a->sibl) below.push_back(a);
    if (kind != ZRK_UTIL_XML_ATTRIBUTE)
      for (node_t *c = n->chld; c != nullptr; c = c->sibl) below.push_back(c);
    for (auto i = below.rbegin(); i != below.rend(); ++i) stack.push_back({*i, depth + 1});
  }
  return out;
}

// The UTF-16 text (with its byte-order mark) in UTF-8 through iconv, with the declaration's
// encoding rewritten to UTF-8; false when iconv cannot convert it.
bool utf8_of_utf16(std::string *text) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string out(text->size() * 2 + 16, '\0');
  char *in = text->data();
  std::size_t in_left = text->size();
  char *to = out.data();
  std::size_t out_left = out.size();
  const bool ok = iconv(cd, &in, &in_left, &to, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  if (!ok || in_left != 0) return false;
  out.resize(out.size() - out_left);
  if (out.rfind("\xEF\xBB\xBF", 0) == 0) out.erase(0, 3);
  const std::size_t end = out.find("?>");
  const std::size_t enc = out.rfind("encoding", end);
  if (out.rfind("<?xml", 0) == 0 && enc != std::string::npos && end != std::string::npos) {
    const std::size_t open = out.find_first_of("\"'", enc);
    const std::size_t close = open != std::string::npos ? out.find(out[open], open + 1) : open;
    if (close != std::string::npos && close < end) out.replace(open + 1, close - open - 1, "UTF-8");
  }
  *text = out;
  return true;
}

std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class XmlShapes : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zrk_util_xml_mem_cells(), 0); }
  void TearDown() override { EXPECT_EQ(zrk_util_xml_mem_cells(), 0); }
};

const char *const kShapeFiles[] = {
    "policy_lang.xml",
    "xinclude_undeclared.xml",
    "late_declarations.xml",
    "gschema_cdata.xml",
    "processing_instructions.xml",
    "xslt_quotes.xml",
    "mime_doctype_subset.xml",
    "rss10.xml",
};

TEST_F(XmlShapes, WriteBackAsReadAndRoundTripIdempotently) {
  for (const char *name : kShapeFiles) {
    SCOPED_TRACE(name);
    const std::string path = kShapes + name;
    std::string text = read_text(path);
    ASSERT_FALSE(text.empty());
    zrk_test::XmlDoc memory(text);
    ASSERT_NE(memory.root(), nullptr);
    node_t *file = zrk_util_xml_load_doc(cs(path.c_str()));
    ASSERT_NE(file, nullptr);
    const std::string out = xml_compact(memory.root());
    // The files are written in the writer's own forms, so only the text after the last markup
    // (the final line feed) is not written back.
    EXPECT_EQ(out, trim_end(text));
    EXPECT_EQ(xml_compact(file), out);
    EXPECT_EQ(shape_of(file), shape_of(memory.root()));
    zrk_util_xml_close(file);

    zrk_test::XmlDoc again(out);
    ASSERT_NE(again.root(), nullptr);
    EXPECT_EQ(shape_of(again.root()), shape_of(memory.root()));
    EXPECT_EQ(xml_compact(again.root()), out);
  }
}

// The contents of the nodes an expression selects, one "name=content" each.
std::vector<std::string> select(node_t *doc, const char *expr) {
  int n = 0;
  node_t **set = zrk_util_xml_xpath(doc, cs(expr), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(xml_name(set[i]) + "=" + xml_content(set[i]));
  if (set != nullptr) zrk_util_xml_release(set);
  return out;
}

TEST_F(XmlShapes, XPathAnswers) {
  using V = std::vector<std::string>;
  const struct {
    const char *file, *expr;
    V expected;
  } cases[] = {
      {"policy_lang.xml", "//@xml:lang", {"lang=de", "lang=fr"}},
      {"policy_lang.xml", "//description[@xml:lang='de']", {"description=Beispiel ausführen"}},
      {"policy_lang.xml", "//message/@xml:space", {"space=preserve"}},
      {"policy_lang.xml", "//*[namespace-uri()='http://www.w3.org/XML/1998/namespace']", {}},
      // A prefix declared nowhere: no namespace, the local name.
      {"xinclude_undeclared.xml", "//include", {"include=", "include="}},
      {"xinclude_undeclared.xml", "//include/@parse", {"parse=text"}},
      {"xinclude_undeclared.xml", "//xi:include", {}},
      {"late_declarations.xml", "//e5/@a:attr", {"attr=out"}},
      {"late_declarations.xml", "//e5/@b:attr", {"attr=sorted"}},
      {"late_declarations.xml", "//p:e6[@p:x='1']/p:child/@c:y", {"y=2"}},
      {"late_declarations.xml", "//q:in[namespace-uri()='http://q2.example/']", {"in="}},
      {"late_declarations.xml", "//q:out[namespace-uri()='http://q1.example/']", {"out="}},
      {"gschema_cdata.xml", "//key[@name='home']/default", {"default=['<Super>Home']"}},
      {"gschema_cdata.xml", "//key[@name='code']/default", {"default=x = a[b[0]]; y"}},
      {"gschema_cdata.xml", "//key[@name='edges']/default", {"default=]]]]x]]]]]]]"}},
      {"gschema_cdata.xml", "//key[@name='empty']/default", {"default="}},
      {"processing_instructions.xml",
       "/doc/processing-instruction()",
       {"php=echo \"a<b\" ? 'x' : \"it's\"; ", "pi=it's", "pi=a\"b", "empty=", "q=?? > "}},
      {"processing_instructions.xml", "/doc", {"doc=text aftertailend"}},
      {"xslt_quotes.xml",
       "//xsl:if/@test",
       {"test=starts-with($c,\"x\")", "test=$d = \"it&apos;s\""}},
      {"xslt_quotes.xml", "//out/@q", {"q=\""}},
      {"mime_doctype_subset.xml", "//mime-type/comment", {"comment=plain text", "comment=Text"}},
      {"mime_doctype_subset.xml",
       "//comment[namespace-uri()='http://www.freedesktop.org/standards/shared-mime-info']",
       {"comment=plain text", "comment=Text"}},
      {"rss10.xml",
       "//channel[namespace-uri()='http://purl.org/rss/1.0/']/title",
       {"title=Example"}},
      {"rss10.xml", "//item/title[namespace-uri()='http://purl.org/rss/1.0/']", {"title=One"}},
      {"rss10.xml", "//rdf:li/@rdf:resource", {"resource=http://example.org/1"}},
      {"rss10.xml", "//dc:date", {"date=2024-01-01"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.expr);
    zrk_test::XmlDoc doc(read_text(kShapes + c.file));
    ASSERT_NE(doc.root(), nullptr);
    EXPECT_EQ(select(doc.root(), c.expr), c.expected);
  }
}

TEST_F(XmlShapes, DeclarationsApplyToTheirWholeStartTagAndScope) {
  zrk_test::XmlDoc doc(read_text(kShapes + "late_declarations.xml"));
  ASSERT_NE(doc.root(), nullptr);
  node_t *root = doc.top();
  node_t *e5 = zrk_util_xml_get_chld(root, cs("e5"), 0);
  ASSERT_NE(e5, nullptr);
  EXPECT_EQ(uri_of(zrk_util_xml_get_attr(e5, nullptr, 0)), "http://a.example/");
  EXPECT_EQ(uri_of(zrk_util_xml_get_attr(e5, nullptr, 1)), "http://b.example/");
  node_t *e7 = zrk_util_xml_get_chld(root, cs("e7"), 0);
  ASSERT_NE(e7, nullptr);
  EXPECT_EQ(uri_of(e7), "http://q1.example/");
  EXPECT_EQ(uri_of(zrk_util_xml_get_chld(e7, cs("in"), 0)), "http://q2.example/");
  EXPECT_EQ(uri_of(zrk_util_xml_get_chld(e7, cs("out"), 0)), "http://q1.example/");

  // The xml prefix needs no declaration; a document may still declare it.
  zrk_test::XmlDoc lang(
      "<a xml:lang=\"en\"><b xmlns:xml=\"http://www.w3.org/XML/1998/namespace\" "
      "xml:id=\"i\"/></a>");
  ASSERT_NE(lang.root(), nullptr);
  node_t *a = lang.top();
  EXPECT_EQ(uri_of(a->attr), "http://www.w3.org/XML/1998/namespace");
  EXPECT_EQ(xml_name(a->attr->ns), "xml");
  node_t *b = zrk_util_xml_get_chld(a, nullptr, 0);
  EXPECT_EQ(zrk_util_xml_get_attr(b, nullptr, 1)->ns, b->attr);
  EXPECT_EQ(xml_compact(lang.root()),
            "<a xml:lang=\"en\"><b xmlns:xml=\"http://www.w3.org/XML/1998/"
            "namespace\" xml:id=\"i\"/></a>");
  // The predeclared declaration belongs to the document: deleting it is refused.
  zrk_util_xml_del_node(a->attr->ns);
  EXPECT_EQ(uri_of(a->attr), "http://www.w3.org/XML/1998/namespace");
}

TEST_F(XmlShapes, CdataEndsOnlyAtItsClosingDelimiter) {
  // ']' and "]]" at every position of a short text, and "]]" followed by anything but '>'.
  const std::string base = "a]b";
  for (const std::string insert : {"]", "]]", "]]]", "]]x", "]>"}) {
    for (std::size_t at = 0; at <= base.size(); ++at) {
      std::string body = base;
      body.insert(at, insert);
      if (body.find("]]>") != std::string::npos) continue;
      SCOPED_TRACE(body);
      const std::string text = "<r><![CDATA[" + body + "]]><n/></r>";
      zrk_test::XmlDoc doc(text);
      ASSERT_NE(doc.root(), nullptr);
      node_t *cdata = zrk_util_xml_get_txt(doc.top(), 1);  // after the empty text behind <r>
      ASSERT_NE(cdata, nullptr);
      EXPECT_EQ(cdata->type & ZRK_UTIL_XML_CDATA, ZRK_UTIL_XML_CDATA);
      EXPECT_EQ(xml_content(cdata), body);
      EXPECT_NE(zrk_util_xml_get_chld(doc.top(), cs("n"), 0), nullptr);
      EXPECT_EQ(xml_compact(doc.root()), text);
    }
  }
}

TEST_F(XmlShapes, DelimitersAcrossStreamChunksReadLikeMemory) {
  // A stream is scanned in chunks of 4096 bytes; a doctype scans itself through a chunk up to
  // its end, so the delimiters of its subset that need bytes ahead ("-->", "?>", "<!--", "<?")
  // are moved over the chunk ends at 4096 and 8192, and the file must load like the same text
  // in memory. The same for "]]>" and "?>" after a long CDATA section and PI.
  const zrk_test::TempDir dir;
  const std::string path = dir.file("chunks.xml");
  struct Shape {
    const char *head;
    char fill;
    const char *tail;
  };
  const Shape shapes[] = {
      {"<!DOCTYPE d [<!--", 'x', " ]> -->]><d/>"},
      {"<!DOCTYPE d [<?p ", 'x', " ]> ?>]><d/>"},
      {"<!DOCTYPE d [", ' ', "<!-- ]> --><?p ]>?>]><d/>"},
      {"<!DOCTYPE d [<!ENTITY e '", 'x', "]>'>]><d/>"},
      {"<d><![CDATA[", 'x', "]]]>]]><?p a\"?></d>"},
  };
  for (const Shape &shape : shapes) {
    for (const std::size_t end : {std::size_t{4096}, std::size_t{8192}}) {
      const std::size_t head = std::strlen(shape.head);
      for (std::size_t at = end - 6; at <= end + 2; ++at) {
        const std::string text = shape.head + std::string(at - head, shape.fill) + shape.tail;
        SCOPED_TRACE(std::string(shape.head) + " " + std::to_string(at));
        zrk_test::write_file(path, text);
        zrk_test::XmlDoc memory(text);
        ASSERT_NE(memory.root(), nullptr);
        node_t *file = zrk_util_xml_load_doc(cs(path.c_str()));
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(zrk_test::xml_dump(file), zrk_test::xml_dump(memory.root()));
        EXPECT_EQ(xml_compact(memory.root()), text);
        zrk_util_xml_close(file);
      }
    }
  }
}

// ---- Differential over the machine's XML files ----------------------------------------------

// A strict XML 1.0 well-formedness check of a UTF-8 text that also lists what the document says:
// element and attribute names with their values (the quote entities decoded) and CDATA texts,
// in document order. Entity references other than the five predefined and character references
// make it refuse the text, as do encodings other than UTF-8.
class StrictXml {
 public:
  explicit StrictXml(const std::string &text) : t_(text) {}

  bool check() {
    if (t_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;
    if (t_.find('\0') != std::string::npos) return false;
    if (starts("<?xml")) {
      const std::size_t end = t_.find("?>", i_);
      if (end == std::string::npos) return false;
      std::string decl = t_.substr(i_, end - i_);
      std::transform(decl.begin(), decl.end(), decl.begin(), ::tolower);
      const std::size_t enc = decl.find("encoding");
      if (enc != std::string::npos && decl.find("utf-8", enc) == std::string::npos &&
          decl.find("ascii", enc) == std::string::npos)
        return false;
      i_ = end + 2;
    }
    bool root_seen = false;
    for (;;) {
      skip_space();
      if (i_ >= t_.size()) return root_seen;
      if (starts("<!--")) {
        if (!comment()) return false;
      } else if (starts("<?")) {
        if (!pi()) return false;
      } else if (starts("<!DOCTYPE") && !root_seen) {
        if (!doctype()) return false;
      } else if (starts("<") && !root_seen) {
        if (!element()) return false;
        root_seen = true;
      } else {
        return false;
      }
    }
  }
  const std::vector<std::string> &events() const { return events_; }

 private:
  bool starts(const char *s) const { return t_.compare(i_, std::strlen(s), s) == 0; }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (i_ < t_.size() && space(t_[i_])) ++i_;
  }
  static bool name_start(unsigned char c) {
    return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80;
  }
  static bool name_char(unsigned char c) {
    return name_start(c) || std::isdigit(c) || c == '-' || c == '.';
  }
  bool name(std::string *out) {
    if (i_ >= t_.size() || !name_start(static_cast<unsigned char>(t_[i_]))) return false;
    const std::size_t from = i_;
    while (i_ < t_.size() && name_char(static_cast<unsigned char>(t_[i_]))) ++i_;
    *out = t_.substr(from, i_ - from);
    return true;
  }
  // A reference at i_ ('&'): one of the five entities or a character reference.
  bool reference(std::string *decoded) {
    const std::size_t end = t_.find(';', i_);
    if (end == std::string::npos || end - i_ > 12) return false;
    const std::string ref = t_.substr(i_ + 1, end - i_ - 1);
    i_ = end + 1;
    if (ref == "quot") return *decoded += '"', true;
    if (ref == "apos") return *decoded += '\'', true;
    if (ref == "lt" || ref == "gt" || ref == "amp") return *decoded += "&" + ref + ";", true;
    if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      if (ref.size() < (hex ? 3u : 2u)) return false;
      for (std::size_t k = hex ? 2 : 1; k < ref.size(); ++k)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(ref[k]))
                  : std::isdigit(static_cast<unsigned char>(ref[k]))))
          return false;
      *decoded += "&" + ref + ";";
      return true;
    }
    return false;
  }
  bool comment() {
    const std::size_t end = t_.find("--", i_ + 4);
    if (end == std::string::npos || t_.compare(end, 3, "-->") != 0) return false;
    i_ = end + 3;
    return true;
  }
  bool pi() {
    i_ += 2;
    std::string target;
    if (!name(&target)) return false;
    const std::size_t end = t_.find("?>", i_);
    if (end == std::string::npos || (end > i_ && !space(t_[i_]))) return false;
    i_ = end + 2;
    return true;
  }
  bool doctype() {
    i_ += 9;
    char quote = 0;
    bool subset = false;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (quote != 0) {
        if (c == quote) quote = 0;
        ++i_;
      } else if (subset && starts("<!--")) {
        if (!comment()) return false;
      } else if (subset && starts("<?")) {
        if (!pi()) return false;
      } else if (c == '"' || c == '\'') {
        quote = c;
        ++i_;
      } else if (c == '[' && !subset) {
        subset = true;
        ++i_;
      } else if (c == ']' && subset) {
        subset = false;
        ++i_;
      } else if (c == '>' && !subset) {
        ++i_;
        return true;
      } else {
        ++i_;
      }
    }
    return false;
  }
  bool element() {
    ++i_;
    std::string tag;
    if (!name(&tag)) return false;
    events_.push_back("E " + tag);
    std::vector<std::string> seen;
    for (;;) {
      const std::size_t before = i_;
      skip_space();
      if (starts("/>")) {
        i_ += 2;
        events_.push_back("/E");
        return true;
      }
      if (starts(">")) {
        ++i_;
        break;
      }
      std::string attr;
      if (i_ == before || !name(&attr)) return false;
      if (std::find(seen.begin(), seen.end(), attr) != seen.end()) return false;
      seen.push_back(attr);
      skip_space();
      if (!starts("=")) return false;
      ++i_;
      skip_space();
      if (i_ >= t_.size() || (t_[i_] != '"' && t_[i_] != '\'')) return false;
      const char quote = t_[i_++];
      std::string value;
      while (i_ < t_.size() && t_[i_] != quote) {
        if (t_[i_] == '<') return false;
        if (t_[i_] == '&') {
          if (!reference(&value)) return false;
        } else {
          value += t_[i_++];
        }
      }
      if (i_ >= t_.size()) return false;
      ++i_;
      events_.push_back("A " + attr + "=" + value);
    }
    for (;;) {  // content
      if (i_ >= t_.size()) return false;
      if (starts("</")) {
        i_ += 2;
        std::string end;
        if (!name(&end) || end != tag) return false;
        skip_space();
        if (!starts(">")) return false;
        ++i_;
        events_.push_back("/E");
        return true;
      }
      if (starts("<![CDATA[")) {
        const std::size_t end = t_.find("]]>", i_ + 9);
        if (end == std::string::npos) return false;
        events_.push_back("C " + t_.substr(i_ + 9, end - i_ - 9));
        i_ = end + 3;
      } else if (starts("<!--")) {
        if (!comment()) return false;
      } else if (starts("<?")) {
        if (!pi()) return false;
      } else if (starts("<")) {
        if (!element()) return false;
      } else if (t_[i_] == '&') {
        std::string unused;
        if (!reference(&unused)) return false;
      } else {
        if (starts("]]>")) return false;
        ++i_;
      }
    }
  }

  const std::string &t_;
  std::size_t i_ = 0;
  std::vector<std::string> events_;
};

TEST_F(XmlShapes, StrictCheckAcceptsAndRefusesWhatItShould) {
  for (const char *good : {"<a/>", "<?xml version=\"1.0\"?><a x='\"'>&amp;<![CDATA[<]]></a>",
                           "<!DOCTYPE a [<!-- ] -->]><a/>", "<a><?p x?><!--c--></a>\n"}) {
    std::string text(good);
    EXPECT_TRUE(StrictXml(text).check()) << good;
  }
  for (const char *bad : {"<a>", "<a></b>", "<a x=\"1\" x=\"2\"/>", "<a x=\"\"\"/>", "<a>&e;</a>",
                          "<a/><b/>", "<a>]]></a>", "<a x=\"<\"/>", "<!-- a -- b --><a/>"}) {
    std::string text(bad);
    EXPECT_FALSE(StrictXml(text).check()) << bad;
  }
}

// Where the answers of expr lie in the text, and their kinds.
std::vector<std::string> spans_of(node_t *context, const std::string &expr) {
  int n = 0;
  node_t **set = zrk_util_xml_xpath(context, cs(expr.c_str()), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(std::to_string(set[i]->pos) + "-" + std::to_string(set[i]->end) + ":" +
                  std::to_string(zrk_util_xml_get_type(set[i])));
  if (set != nullptr) zrk_util_xml_release(set);
  return out;
}

// n's name as a name test writes it: prefix:local in a prefixed namespace.
std::string qualified(node_t *n) {
  node_t *ns = zrk_util_xml_get_ns(n);
  const std::string prefix = ns != nullptr ? xml_name(ns) : "";
  return prefix.empty() ? xml_name(n) : prefix + ":" + xml_name(n);
}

// The same text loaded from memory and read back from its file gives its answers at the same
// places, and the name tests' own passes give the general walk's answers, on the names of the
// root element and of its first and last element children.
void expect_same_answers(node_t *memory, node_t *file) {
  node_t *top = zrk_util_xml_get_chld(memory, nullptr, 0);
  if (top == nullptr) return;
  const std::string root = "/" + qualified(top) + "/";
  std::vector<std::string> names = {qualified(top)};
  if (node_t *first = zrk_util_xml_get_chld(top, nullptr, 0)) {
    names.push_back(qualified(first));
    node_t *last = first;
    for (node_t *c = first; c != nullptr; c = zrk_util_xml_get_next_sibling(c)) last = c;
    names.push_back(qualified(last));
  }
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    for (const std::string &expr : {"//" + name, root + name + "[last()]", root + name + "[2]"}) {
      const std::vector<std::string> expected = spans_of(memory, expr);
      EXPECT_EQ(spans_of(file, expr), expected) << expr;
    }
    EXPECT_EQ(spans_of(file, "//" + name), spans_of(file, "//zz_none | //" + name));
  }
  EXPECT_EQ(spans_of(file, root + "*[last()]"), spans_of(memory, root + "*[last()]"));
}

TEST_F(XmlShapes, TheMachinesXmlFilesWriteBackWithTheSameNamesAttributesAndCdata) {
  const char *const extensions[] = {".xml", ".svg", ".xsl", ".xslt", ".xsd", ".policy", ".rdf"};
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator
           it("/usr/share", fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->file_size(ec) > (4u << 20)) continue;
    const std::string ext = it->path().extension().string();
    if (std::find(std::begin(extensions), std::end(extensions), ext) != std::end(extensions))
      files.push_back(it->path());
  }
  if (files.empty()) GTEST_SKIP() << "no XML files under /usr/share";
  std::sort(files.begin(), files.end());
  // A machine with very many XML files is sampled: at most 32 MiB of text, files spread evenly
  // over the sorted list, so that the test stays within a few seconds (a minute under the
  // sanitizers).
  std::uintmax_t total = 0;
  for (const fs::path &path : files) total += fs::file_size(path, ec);
  const std::size_t stride = static_cast<std::size_t>(total / (32u << 20)) + 1;  // 1: every file
  int checked = 0;
  int utf16_checked = 0;
  for (std::size_t k = 0; k < files.size(); k += stride) {
    const fs::path &path = files[k];
    std::string text = read_text(path.string());
    // A UTF-16 file is checked as the UTF-8 text that iconv makes of it, its declaration saying
    // UTF-8: what the library holds once it has read the file.
    const bool utf16 = text.rfind("\xFF\xFE", 0) == 0 || text.rfind("\xFE\xFF", 0) == 0;
    if (utf16 && !utf8_of_utf16(&text)) continue;
    StrictXml original(text);
    if (!original.check()) continue;  // not well-formed or outside what the check reads
    SCOPED_TRACE(path.string());
    zrk_test::XmlDoc memory(text);
    ASSERT_NE(memory.root(), nullptr);
    node_t *file = zrk_util_xml_load_doc(cs(path.c_str()));
    ASSERT_NE(file, nullptr);
    const std::string out = xml_compact(memory.root());
    EXPECT_EQ(xml_compact(file), out);
    if (!utf16) expect_same_answers(memory.root(), file);
    zrk_util_xml_close(file);
    StrictXml written(out);
    ASSERT_TRUE(written.check()) << "not well-formed:\n" << out.substr(0, 2000);
    EXPECT_EQ(written.events(), original.events());
    zrk_test::XmlDoc again(out);
    ASSERT_NE(again.root(), nullptr);
    EXPECT_EQ(xml_compact(again.root()), out);
    ++checked;
    if (utf16) ++utf16_checked;
  }
  RecordProperty("files_checked", checked);
  std::printf("%d of %zu XML files checked (%d in UTF-16)\n", checked, files.size(), utf16_checked);
}

}  // namespace
