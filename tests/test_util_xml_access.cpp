// Tests of the XML accessors and navigation: names and contents of every kind, caller buffers,
// the entity codec, counts and lookups by index and name, positions, siblings, parent and root.
// Every test leaves the returned-memory registry empty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "test_util_xml_support.h"

namespace {

using zrk_test::xml_content;
using zrk_test::xml_name;
using zrk_test::XmlDoc;

// Brackets each test with a check of the registry's cell count. A name or content asked for
// without a buffer takes a cell until it is released, so a test that forgets a release fails in
// TearDown. The ASSERT in SetUp is fatal, so a cell left by an earlier test stops the body from
// running at all.
class XmlAccess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zrk_util_xml_mem_cells(), 0); }
  void TearDown() override { EXPECT_EQ(zrk_util_xml_mem_cells(), 0); }
};

// A null name with index 0 picks the first child element. Processing instructions, the DOCTYPE,
// comments and text before it are not counted, so the result is the document element whatever the
// prolog holds.
node_t *first_element(node_t *doc) { return zrk_util_xml_get_chld(doc, nullptr, 0); }

TEST_F(XmlAccess, NamesAndContentsOfEveryKind) {
  XmlDoc doc(
      "<?xml version=\"1.0\"?><?t?><!DOCTYPE html><p:r xmlns:p=\"u\" xmlns=\"d\" "
      "b=\"1&amp;2\" c='x\"y'>a<!--c-->b<![CDATA[<z>]]><e/></p:r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *root = doc.root();
  node_t *xml = zrk_util_xml_get_pi(root, 0);
  node_t *t = zrk_util_xml_get_pi(root, 1);
  node_t *doctype = zrk_util_xml_get_nodes(root, ZRK_UTIL_XML_DOCTYPE, nullptr, 0);
  node_t *r = first_element(root);
  ASSERT_NE(r, nullptr);
  // Declarations sit in the attribute list in source order: xmlns:p is index 0 and xmlns index 1.
  // The name of such a node is the prefix it declares, which is empty for the default declaration.
  node_t *decl_p = zrk_util_xml_get_attr(r, nullptr, 0);
  node_t *decl_d = zrk_util_xml_get_attr(r, nullptr, 1);
  node_t *b = zrk_util_xml_get_attr(r, const_cast<char *>("b"), 0);
  node_t *c = zrk_util_xml_get_attr(r, const_cast<char *>("c"), 7);  // nth does not matter
  node_t *comment = zrk_util_xml_get_cmt(r, 0);
  // The text nodes of r are "a" (0), "b" (1) and the CDATA section (2); the comment between the
  // first two takes no index.
  node_t *cdata = zrk_util_xml_get_txt(r, 2);
  node_t *e = zrk_util_xml_get_chld(r, nullptr, 0);
  // Element names come without their prefix, so p:r reads as "r". Contents are raw source text:
  // "1&amp;2" is not decoded, and the quotes around an attribute value are not part of it. The
  // content of r joins its three text nodes, "a", "b" and "<z>".
  const struct {
    node_t *n;
    const char *name, *content;
  } cases[] = {
      {root, "documentRoot", ""},
      {xml, "xml", "version=\"1.0\""},
      {t, "t", ""},
      {doctype, "!DOCTYPE", "html"},
      {r, "r", "ab<z>"},
      {decl_p, "p", "u"},
      {decl_d, "", "d"},
      {b, "b", "1&amp;2"},
      {c, "c", "x\"y"},
      {comment, "", "c"},
      {zrk_util_xml_get_txt(r, 0), "", "a"},
      {cdata, "", "<z>"},
      {e, "e", ""},
  };
  for (const auto &k : cases) {
    ASSERT_NE(k.n, nullptr) << k.name;
    EXPECT_EQ(xml_name(k.n), k.name);
    EXPECT_EQ(xml_content(k.n), k.content) << k.name;
  }
  // The namespace of an element is the declaration node itself, so node pointers are compared here
  // and not strings.
  EXPECT_EQ(zrk_util_xml_get_ns(r), decl_p);
  // The default declaration of the prefixed parent reaches its unprefixed child.
  EXPECT_EQ(zrk_util_xml_get_ns(e), decl_d);
}

TEST_F(XmlAccess, TheDocumentsContentIsItsTopLevelText) {
  // The pieces between the elements, " x " and the line feed, are joined without a separator into
  // " x \n".
  XmlDoc doc("<a/> x <b/>\n<c/>");
  EXPECT_EQ(xml_content(doc.root()), " x \n");
}

TEST_F(XmlAccess, ContentOfAnElementSkipsCommentsAndChildElements) {
  XmlDoc doc("<a>x<!--c-->y<b>z</b></a>");
  node_t *a = first_element(doc.root());
  EXPECT_EQ(xml_content(a), "xy");
  EXPECT_EQ(zrk_util_xml_get_txt_nb(a), 3);  // "x", "y" and the empty text after </b>
  EXPECT_EQ(xml_name(zrk_util_xml_get_cmt(a, 0)), "");
  EXPECT_EQ(xml_content(zrk_util_xml_get_cmt(a, 0)), "c");
  int offset = -1;
  // This size leaves the terminator out: "xy" gives 2. The size that zrk_util_xml_get_content
  // reports includes it, so the two differ by one for the same node.
  EXPECT_EQ(zrk_util_xml_content_size(a, &offset), 2);
  EXPECT_EQ(offset, 0);
}

// A buffer of n bytes receives at most n-1 characters and a terminator, and the reported size
// counts the bytes used with the terminator. With 4 bytes "contentsmore" is cut to "con" and the
// size is 4; with 100 bytes all 12 characters fit and the size is 13.
TEST_F(XmlAccess, CallerBuffersAreCutAndTerminated) {
  XmlDoc doc("<element attribute=\"value\">contents<!--comment-->more</element>");
  node_t *e = first_element(doc.root());
  const struct {
    node_t *n;
    int bufsize;
    const char *name, *content;
    int size;
  } cases[] = {
      {e, 4, "ele", "con", 4},
      {e, 1, "", "", 1},
      {e, 13, "element", "contentsmore", 13},
      {e, 100, "element", "contentsmore", 13},
      {e->attr, 4, "att", "val", 4},
      {e->attr, 6, "attri", "value", 6},
      {zrk_util_xml_get_cmt(e, 0), 5, "", "comm", 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bufsize);
    char buf[128];
    // The fill makes both a missing terminator and a write past the given size visible. The
    // largest size tried is 100, so buf[c.bufsize] stays inside the 128 bytes.
    std::memset(buf, 'X', sizeof buf);
    // With a caller's buffer the same pointer comes back and no registry cell may remain, which
    // TearDown confirms.
    EXPECT_EQ(zrk_util_xml_get_name(c.n, buf, c.bufsize), buf);
    EXPECT_STREQ(buf, c.name);
    EXPECT_EQ(buf[c.bufsize], 'X');  // nothing written past the buffer
    std::memset(buf, 'X', sizeof buf);
    int size = -1;
    EXPECT_EQ(zrk_util_xml_get_content(c.n, buf, c.bufsize, &size), buf);
    EXPECT_STREQ(buf, c.content);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(buf[c.bufsize], 'X');
  }
  char buf[4];
  // A real buffer of size 0 has no room even for the terminator and gives null. A null buffer with
  // size 0 is the different, valid request for a registry text.
  EXPECT_EQ(zrk_util_xml_get_name(e, buf, 0), nullptr);
  EXPECT_EQ(zrk_util_xml_get_name(nullptr, buf, 4), nullptr);
  // On a null node the size is left as it was, so 99 must survive the call.
  int size = 99;
  EXPECT_EQ(zrk_util_xml_get_content(nullptr, buf, 4, &size), nullptr);
  EXPECT_EQ(size, 99);
}

TEST_F(XmlAccess, LongNamesAreReadWhole) {
  // Names longer than the 512-byte name area come back whole in a registry text; a caller's
  // buffer receives what fits.
  const std::string long_name(600, 'n');
  XmlDoc doc("<" + long_name + ">" + std::string(700, 't') + "</" + long_name + ">");
  node_t *e = first_element(doc.root());
  EXPECT_EQ(xml_name(e), long_name);
  char small[512];
  // 512 bytes hold 511 of the 600 characters and the terminator.
  EXPECT_EQ(std::string(zrk_util_xml_get_name(e, small, sizeof small)), long_name.substr(0, 511));
  EXPECT_EQ(xml_content(e), std::string(700, 't'));
  int size = 0;
  char *text = zrk_util_xml_get_content(e, nullptr, 0, &size);
  // 700 characters and the terminator.
  EXPECT_EQ(size, 701);
  // Releases the text handed out most recently, without naming it. Another registry text taken in
  // between would be released in its place, and this one would stay behind. The pointer in text
  // must not be read after this.
  zrk_util_xml_release(ZRK_UTIL_XML_RELEASE_LAST);  // right after the call, same thread
  (void)text;
}

TEST_F(XmlAccess, RegistryTextsAreSizedByKind) {
  XmlDoc doc("<a>t</a>");
  node_t *a = first_element(doc.root());
  // An element reports the whole name area, although its name has one character; a text node has
  // no name and reports 0.
  EXPECT_EQ(zrk_util_xml_name_size(a), 512);
  EXPECT_EQ(zrk_util_xml_name_size(a->chld), 0);
  char *name = zrk_util_xml_get_name(a->chld, nullptr, 0);
  // A size of 0 still does not mean a null result: the empty name is a registry text with a cell
  // of its own, and it has to be released like the others.
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(zrk_util_xml_mem_cells(), 1);
  zrk_util_xml_release(name);
}

// A decode flag of 0 turns the five special characters into entities, and 1 turns them back.
// Decoding makes a single pass: "&amp;amp;" becomes "&amp;" and the result is not decoded again.
// Bytes outside ASCII are copied as they are.
TEST_F(XmlAccess, EntityCodec) {
  const struct {
    const char *in;
    int decode;
    const char *out;
  } cases[] = {
      {"a<b & \"c\"", 0, "a&lt;b &amp; &quot;c&quot;"},
      {"it's > x", 0, "it&apos;s &gt; x"},
      {"", 0, ""},
      {"1&amp;2", 1, "1&2"},
      {"&lt;&gt;&quot;&apos;&amp;amp;", 1, "<>\"'&amp;"},
      {"&#60; &nbsp; &", 1, "&#60; &nbsp; &"},  // only the five entities are known
      {"\xC3\xA9<", 0, "\xC3\xA9&lt;"},
  };
  for (const auto &c : cases) {
    // A null output only measures. The length leaves out the terminator, so the caller adds one
    // byte before the second call, which must return the same length.
    const int length = zrk_util_xml_escape(c.in, c.decode, nullptr);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.out))) << c.in;
    // The 'X' fill also covers the terminator's place, so the string comparison fails if the codec
    // does not write the zero byte itself.
    std::string out(static_cast<size_t>(length) + 1, 'X');
    EXPECT_EQ(zrk_util_xml_escape(c.in, c.decode, out.data()), length) << c.in;
    EXPECT_STREQ(out.c_str(), c.out);
  }
}

TEST_F(XmlAccess, CountsAndLookupsByKindIndexAndName) {
  // An empty text node stands wherever two pieces of markup touch. The eight text nodes of r are:
  // before the instruction, after it, "t", after the comment, after b, after the second a, the
  // CDATA section "d" and the one after it. This is why "t" has index 2 and "d" index 6 below.
  XmlDoc doc("<r k=\"1\" xmlns:p=\"u\"><?pi?><a/>t<!--c--><b/><a id=\"2\"/><![CDATA[d]]></r>");
  node_t *r = first_element(doc.root());
  EXPECT_EQ(zrk_util_xml_get_chld_nb(r), 3);
  EXPECT_EQ(zrk_util_xml_get_txt_nb(r), 8);  // CDATA and the empty text nodes included
  EXPECT_EQ(zrk_util_xml_get_cmt_nb(r), 1);
  EXPECT_EQ(zrk_util_xml_get_pi_nb(r), 1);
  EXPECT_EQ(zrk_util_xml_get_attr_nb(r), 2);  // the declaration is an attribute too
  // The mask adds kinds up: three elements and two attributes. An empty mask selects no kind and
  // counts 0.
  EXPECT_EQ(zrk_util_xml_get_nodes_nb(r, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_ATTRIBUTE), 5);
  EXPECT_EQ(zrk_util_xml_get_nodes_nb(r, 0), 0);
  // A null node gives -1, which keeps it apart from a node that has 0 of the kind.
  for (auto count : {zrk_util_xml_get_chld_nb, zrk_util_xml_get_txt_nb, zrk_util_xml_get_cmt_nb,
                     zrk_util_xml_get_pi_nb, zrk_util_xml_get_attr_nb})
    EXPECT_EQ(count(nullptr), -1);

  node_t *second = zrk_util_xml_get_chld(r, nullptr, 1);  // skips text and comment children
  EXPECT_EQ(xml_name(second), "b");
  EXPECT_EQ(zrk_util_xml_get_chld(r, nullptr, 3), nullptr);
  EXPECT_EQ(zrk_util_xml_get_chld(r, nullptr, -1), nullptr);
  // With a name the index is ignored: 5 is out of range, yet the first a is found.
  node_t *a = zrk_util_xml_get_chld(r, const_cast<char *>("a"), 5);  // first by name
  EXPECT_EQ(a, zrk_util_xml_get_chld(r, nullptr, 0));
  EXPECT_EQ(zrk_util_xml_get_chld(r, const_cast<char *>("zz"), 0), nullptr);
  EXPECT_EQ(xml_content(zrk_util_xml_get_attr(r, const_cast<char *>("k"), 0)), "1");
  EXPECT_EQ(zrk_util_xml_get_attr(r, const_cast<char *>("p"), 0), r->attr->sibl);  // by alias
  EXPECT_EQ(zrk_util_xml_get_attr(r, nullptr, 2), nullptr);
  EXPECT_EQ(xml_content(zrk_util_xml_get_txt(r, 2)), "t");
  EXPECT_EQ(xml_content(zrk_util_xml_get_txt(r, 6)), "d");
  EXPECT_EQ(zrk_util_xml_get_txt(r, 8), nullptr);
  EXPECT_EQ(zrk_util_xml_get_nodes(nullptr, ZRK_UTIL_XML_ELEMENT, nullptr, 0), nullptr);
  // A name lookup with the attribute bit searches the attributes when there are some.
  EXPECT_EQ(zrk_util_xml_get_nodes(r, ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_ELEMENT,
                                   const_cast<char *>("a"), 0),
            nullptr);
  node_t *a2 = zrk_util_xml_get_chld(r, nullptr, 2);
  EXPECT_EQ(zrk_util_xml_get_nodes(a2, ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_ELEMENT,
                                   const_cast<char *>("id"), 0),
            a2->attr);
}

// A position counts from 1 among siblings of the same name. The element at index 3 is the third i,
// because j is left out, so its position is 3, and j is the first of its own name.
TEST_F(XmlAccess, KindsAndPositions) {
  XmlDoc doc("<r><i/><j/><i/><i k=\"1\" m=\"2\" k=\"3\"/>x<![CDATA[y]]></r>");
  node_t *r = first_element(doc.root());
  node_t *i3 = zrk_util_xml_get_chld(r, nullptr, 3);
  EXPECT_EQ(zrk_util_xml_get_node_position(i3), 3);
  EXPECT_EQ(zrk_util_xml_get_node_position(zrk_util_xml_get_chld(r, nullptr, 1)), 1);
  EXPECT_EQ(zrk_util_xml_get_node_position(doc.root()), 1);
  EXPECT_EQ(zrk_util_xml_get_node_position(nullptr), 0);
  // Text nodes all have the empty name: the CDATA section is the sixth of them.
  node_t *cdata = zrk_util_xml_get_txt(r, 5);
  EXPECT_EQ(zrk_util_xml_get_node_position(cdata), 6);
  // Attributes count among their element's attributes.
  EXPECT_EQ(zrk_util_xml_get_node_position(i3->attr->sibl->sibl), 2);

  // A CDATA section reports the plain text kind, and the document node reports the element kind,
  // so the type alone does not tell either of them apart.
  EXPECT_EQ(zrk_util_xml_get_type(cdata), ZRK_UTIL_XML_TEXT);
  EXPECT_EQ(zrk_util_xml_get_type(i3), ZRK_UTIL_XML_ELEMENT);
  EXPECT_EQ(zrk_util_xml_get_type(i3->attr), ZRK_UTIL_XML_ATTRIBUTE);
  EXPECT_EQ(zrk_util_xml_get_type(doc.root()), ZRK_UTIL_XML_ELEMENT);
  EXPECT_EQ(zrk_util_xml_get_type(nullptr), 0);
}

TEST_F(XmlAccess, SiblingsParentAndRoot) {
  XmlDoc doc("<r k=\"1\" m=\"2\"> <a/> t <!--c--> <b/> </r>");
  node_t *r = first_element(doc.root());
  node_t *a = zrk_util_xml_get_chld(r, nullptr, 0);
  node_t *b = zrk_util_xml_get_chld(r, nullptr, 1);
  EXPECT_EQ(zrk_util_xml_get_next_sibling(a), b);  // skips text and the comment
  EXPECT_EQ(zrk_util_xml_get_prev_sibling(b), a);
  EXPECT_EQ(zrk_util_xml_get_next_sibling(b), nullptr);
  EXPECT_EQ(zrk_util_xml_get_prev_sibling(a), nullptr);
  // The first child of r is the space before a, so the search starts at a text node and still
  // stops at an element.
  EXPECT_EQ(zrk_util_xml_get_next_sibling(r->chld), a);  // from a text node
  EXPECT_EQ(zrk_util_xml_get_prev_sibling(zrk_util_xml_get_cmt(r, 0)), a);
  EXPECT_EQ(zrk_util_xml_get_next_sibling(r->attr), nullptr);  // attributes have no elements
  EXPECT_EQ(zrk_util_xml_get_prev_sibling(r->attr->sibl), nullptr);
  EXPECT_EQ(zrk_util_xml_get_prev_sibling(doc.root()), nullptr);
  EXPECT_EQ(zrk_util_xml_get_next_sibling(nullptr), nullptr);
  EXPECT_EQ(zrk_util_xml_get_prev_sibling(nullptr), nullptr);

  EXPECT_EQ(zrk_util_xml_get_parent(a), r);
  EXPECT_EQ(zrk_util_xml_get_parent(r->attr), r);
  // An attribute's value is a child node of the attribute. Climbing from it passes the attribute
  // and then r, as the root lookup below does.
  EXPECT_EQ(zrk_util_xml_get_parent(r->attr->chld), r->attr);
  // The document node is its own parent. A loop that climbs by parent must stop when the node no
  // longer changes, as it will not meet null.
  EXPECT_EQ(zrk_util_xml_get_parent(doc.root()), doc.root());
  EXPECT_EQ(zrk_util_xml_get_parent(nullptr), nullptr);
  EXPECT_EQ(zrk_util_xml_get_root(r->attr->chld), doc.root());
  EXPECT_EQ(zrk_util_xml_get_root(doc.root()), doc.root());
  EXPECT_EQ(zrk_util_xml_get_root(nullptr), nullptr);
}

TEST_F(XmlAccess, FileBackedDocumentsReadFromTheStream) {
  zrk_test::TempDir dir;
  const std::string path = dir.file("d.xml");
  zrk_test::write_file(path, "<?xml version=\"1.0\"?>\n<r a=\"v\"><!--c-->text</r>");
  // This root is not held by an XmlDoc, so the test closes it itself at the end. It must stay open
  // until the last read, as these contents come from the file.
  node_t *root = zrk_util_xml_load_doc(const_cast<char *>(path.c_str()));
  ASSERT_NE(root, nullptr);
  node_t *r = first_element(root);
  EXPECT_EQ(xml_name(zrk_util_xml_get_pi(root, 0)), "xml");
  EXPECT_EQ(xml_content(zrk_util_xml_get_pi(root, 0)), "version=\"1.0\"");
  EXPECT_EQ(xml_name(r), "r");
  EXPECT_EQ(xml_content(r->attr), "v");
  EXPECT_EQ(xml_content(zrk_util_xml_get_cmt(r, 0)), "c");
  EXPECT_EQ(xml_content(r), "text");
  char buf[3];
  // Three bytes hold "te" and the terminator. The size pointer may be null when the caller does
  // not need it.
  EXPECT_STREQ(zrk_util_xml_get_content(r, buf, 3, nullptr), "te");
  zrk_util_xml_close(root);
}

TEST_F(XmlAccess, ReadersCopyRawSourceBytes) {
  // The array has a zero byte in the middle, so the tests can tell a raw copy from one that treats
  // the source as a string of known length.
  char text[] = "ab\0cd";
  node_t *node = zrk_util_xml_create_node(0, text, ZRK_UTIL_XML_TEXT | ZRK_UTIL_XML_SRC_BUFFER);
  char out[8] = {};
  EXPECT_EQ(zrk_util_xml_read_buff(0, 2, out, node), 2);
  EXPECT_STREQ(out, "ab");
  // Starting at offset 1, 'b' and the zero byte are copied and counted, which makes 2 although 8
  // were asked for.
  EXPECT_EQ(zrk_util_xml_read_buff(1, 8, out, node), 2);  // stops after the zero byte
  EXPECT_EQ(zrk_util_xml_read_buff(0, 0, out, node), 0);
  EXPECT_EQ(zrk_util_xml_read_buff(0, 4, nullptr, node), 0);
  // The node was created on its own and belongs to no document, so it is freed directly and not
  // through zrk_util_xml_close.
  zrk_util_xml_free_node(node);
}

}  // namespace
