// Tests of the XML writer: round trips of loaded documents, the indented form, long values,
// subtree commits, the three destinations and their failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "test_util_xml_support.h"
#include "util_xml.h"
#include "util_xml_commit_internal.h"
#include "util_xml_internal.h"

namespace {

using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

// The library takes char * even for text it is only given to read. The pointer lives no longer
// than the string: a temporary, as in cs(dir.file("x")), lasts until the end of the full call
// expression, which is long enough for these calls.
char *cs(const std::string &s) { return const_cast<char *>(s.c_str()); }

using Doc = zrk_test::XmlDoc;

// Closes a document made by editing.
struct Closer {
  // The tests put the first node they made here, not the document node above it. The destructor
  // also runs when a fatal ASSERT leaves the test early.
  node_t *n;
  ~Closer() { zrk_util_xml_close(n); }
};

// The buffer form as a string; "<failed>" when it returns 0 with no buffer.
std::string to_buffer(node_t *n, int human) {
  // Starts as null so that a refused call, which leaves it null, can be told from an empty
  // document.
  char *buffer = nullptr;
  const int written = zrk_util_xml_commit_buffer(n, &buffer, human);
  if (buffer == nullptr) return "<failed>";
  std::string out(buffer);
  // The buffer belongs to the caller and comes from malloc. It is copied into a string first, so
  // the length can still be compared after it is freed.
  std::free(buffer);
  EXPECT_EQ(written, static_cast<int>(out.size()));
  return out;
}

// The same file name is used on each call in a directory, so a commit must also replace what an
// earlier, perhaps longer, document left there. The returned count has to match the size of the
// file.
std::string to_file(node_t *n, int human, const TempDir &dir) {
  const std::string path = dir.file("out.xml");
  const int written = zrk_util_xml_commit_file(n, cs(path), human);
  std::string out = read_file(path);
  EXPECT_EQ(written, static_cast<int>(out.size()));
  return out;
}

// Writes through a descriptor opened here on an emptied file. The descriptor form returns the
// position after writing, which equals the text's length only because the file starts empty. The
// zero-length write afterwards gives 0 on an open descriptor and -1 on a closed one, without
// changing the file.
std::string to_fd(node_t *n, int human, const TempDir &dir) {
  const std::string path = dir.file("out_fd.xml");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Above 0 and not just valid, because descriptor 0 is refused by the commit.
  EXPECT_GT(fd, 0);
  const int written = zrk_util_xml_commit_fd(n, fd, human);
  // The caller's descriptor stays open.
  EXPECT_EQ(write(fd, "", 0), 0);
  close(fd);
  std::string out = read_file(path);
  EXPECT_EQ(written, static_cast<int>(out.size()));
  return out;
}

// Long values may borrow registry texts while they are written; tests compare this count before
// and after a commit to see them given back.
int registry_cells() { return zrk_util_xml_mem_cells(); }

// Documents whose compact form reproduces them byte for byte.
const char *const kRoundTrips[] = {
    "<a x=\"1\"><b>t</b><c/></a>",
    "<a/>",
    "<a></a>",
    "<?xml version=\"1.0\"?>\n<r/>",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r>\n<!--note--><r>x</r>",
    "<!DOCTYPE d [ <!ENTITY e \"x\"> ]><d/>",
    "<r><!-- a comment --><?pi some data?>text<![CDATA[<raw> & ]]>tail</r>",
    "<r a=\"1\" b=\"two words\" c=\"\"><e f=\"&amp;&lt;\">1 &lt; 2 &amp; 3</e></r>",
    "<p:a xmlns:p=\"urn:p\" p:b=\"1\"><p:c/><d/></p:a>",
    "<a xmlns=\"urn:d\" xmlns:q=\"urn:q\"><b c=\"1\"><q:e q:f=\"2\"/></b></a>",
    "<a xmlns=\"urn:d\"><b xmlns=\"\"><c/></b></a>",
    "<config>\n  <params>\n    <item name=\"n\" enabled=\"1\">v</item>\n  </params>\n</config>",
    "<r>caf\xc3\xa9 \xe2\x82\xac</r>",
};

// One loaded tree is written three times, so this also shows that a commit leaves the tree
// unchanged for the next one.
TEST(XmlCommitRoundTrip, CompactFormReproducesLoadedDocuments) {
  TempDir dir;
  for (const char *text : kRoundTrips) {
    Doc doc(text);
    ASSERT_NE(doc.root(), nullptr) << text;
    EXPECT_EQ(to_buffer(doc.root(), 0), text);
    EXPECT_EQ(to_file(doc.root(), 0, dir), text);
    EXPECT_EQ(to_fd(doc.root(), 0, dir), text);
  }
}

TEST(XmlCommitRoundTrip, DocumentsLoadedFromAFileWriteTheSame) {
  TempDir dir;
  for (const char *text : kRoundTrips) {
    const std::string path = dir.file("in.xml");
    write_file(path, text);
    // The tree keeps reading from in.xml while it is in use, so it has to be closed before the
    // next round overwrites that file.
    node_t *root = zrk_util_xml_load_doc(cs(path));
    ASSERT_NE(root, nullptr) << text;
    EXPECT_EQ(to_buffer(root, 0), text);
    zrk_util_xml_close(root);
  }
}

TEST(XmlCommitRoundTrip, NormalisesQuotesAndEmptyTagsAndProcessingInstructions) {
  // Double quotes are the normal form, and single quotes are used only when the value holds a
  // literal double quote. Entities do not count: the value '&quot; has only a literal apostrophe
  // and stays in double quotes. White space inside a tag is dropped, an instruction without data
  // gets a space after its name, and an end tag takes the name of its start tag, so <a></b> is
  // written as <a></a>.
  const struct {
    const char *in, *out;
  } cases[] = {
      {"<a x='1' y=\"2\"/>", "<a x=\"1\" y=\"2\"/>"},
      {"<a x='say \"hi\"'/>", "<a x='say \"hi\"'/>"},  // a value with '"' in single quotes
      {"<a x=\"it's\"/>", "<a x=\"it's\"/>"},
      {"<a x='&apos;\"' y=\"'&quot;\"/>", "<a x='&apos;\"' y=\"'&quot;\"/>"},
      {"<a />", "<a/>"},
      {"<a\n  x=\"1\"\n/>", "<a x=\"1\"/>"},
      {"<?t?><a/>", "<?t ?><a/>"},
      {"<a></b>", "<a></a>"},
      {"<p:a q:b=\"1\"/>", "<p:a q:b=\"1\"/>"},  // undeclared prefixes are written as read
  };
  for (const auto &c : cases) {
    Doc doc(c.in);
    ASSERT_NE(doc.root(), nullptr) << c.in;
    EXPECT_EQ(to_buffer(doc.root(), 0), c.out) << c.in;
  }
}

// A loaded value cannot hold its own delimiter, so only an edited one can contain both quotes
// literally. Neither delimiter would then fit, so the value goes in double quotes with its inner
// ones as &quot; while the apostrophe stays.
TEST(XmlCommitRoundTrip, AValueWithBothQuotesWritesItsDoubleQuotesAsEntities) {
  node_t *a = zrk_util_xml_add_node(nullptr, 0, ZRK_UTIL_XML_ELEMENT, cs("a"), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(zrk_util_xml_add_node(a, 0, ZRK_UTIL_XML_ATTRIBUTE, cs("x"), cs("\"it's\"")), nullptr);
  EXPECT_EQ(to_buffer(a, 0), "<a x=\"&quot;it's&quot;\"/>");
  zrk_util_xml_close(a);
}

TEST(XmlCommitHuman, IndentsEditedTreesOneSpacePerLevel) {
  node_t *a = zrk_util_xml_add_node(nullptr, 0, ZRK_UTIL_XML_ELEMENT, cs("a"), nullptr);
  ASSERT_NE(a, nullptr);
  Closer closer{a};
  // The second argument 0 appends, so c lands after b. The value 1, used further down for the
  // instruction, places the new node before a.
  node_t *b = zrk_util_xml_add_node(a, 0, ZRK_UTIL_XML_ELEMENT, cs("b"), cs("t"));
  node_t *c = zrk_util_xml_add_node(a, 0, ZRK_UTIL_XML_ELEMENT, cs("c"), nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  // Trees made by editing have no text nodes between elements, which leaves the writer free to
  // indent. The text t stays on the line of b, since a line feed there would change its content.
  EXPECT_EQ(to_buffer(a, 1), "<a>\n <b>t</b>\n <c/>\n</a>");
  EXPECT_EQ(to_buffer(a, 0), "<a><b>t</b><c/></a>");

  // With its first child c changes from <c/> to a start and an end tag, and its children move to
  // two spaces.
  ASSERT_NE(zrk_util_xml_add_node(c, 0, ZRK_UTIL_XML_ELEMENT, cs("d"), nullptr), nullptr);
  ASSERT_NE(zrk_util_xml_add_node(c, 0, ZRK_UTIL_XML_COMMENT, nullptr, cs("k")), nullptr);
  EXPECT_EQ(to_buffer(a, 1), "<a>\n <b>t</b>\n <c>\n  <d/>\n  <!--k-->\n </c>\n</a>");
  // A subtree is written from level 0.
  EXPECT_EQ(to_buffer(c, 1), "<c>\n <d/>\n <!--k-->\n</c>");
  TempDir dir;
  EXPECT_EQ(to_file(a, 1, dir), to_buffer(a, 1));
  EXPECT_EQ(to_fd(a, 1, dir), to_buffer(a, 1));

  // Top-level nodes each start a line at level 0.
  ASSERT_NE(zrk_util_xml_add_node(zrk_util_xml_get_root(a), 1, ZRK_UTIL_XML_PI, cs("xml"),
                                  cs("version=\"1.0\"")),
            nullptr);
  // c lies below a top-level node, so the new instruction does not show up in its output. a is
  // top-level, so committing it writes the whole document with the instruction.
  EXPECT_EQ(to_buffer(c, 1), "<c>\n <d/>\n <!--k-->\n</c>");
  EXPECT_EQ(to_buffer(a, 1),
            "<?xml version=\"1.0\"?>\n<a>\n <b>t</b>\n <c>\n  <d/>\n  <!--k-->\n </c>\n</a>");
}

TEST(XmlCommitHuman, KeepsTheWhiteSpaceOfLoadedDocuments) {
  // In the third case the text node starts a line, writes its own line feed, and a starts another
  // line: three line feeds in all. In the fourth the text node is empty, so only the two line
  // starts remain.
  const struct {
    const char *in, *out;
  } cases[] = {
      {"<a>\n  <b/>\n  <c>t</c>\n</a>", "<a>\n  <b/>\n  <c>t</c>\n</a>"},
      {"<a><b/><c/></a>", "<a><b/><c/></a>"},  // the empty text nodes stop the indentation
      // Top-level text nodes get a line feed of their own.
      {"<?xml version=\"1.0\"?>\n<a/>", "<?xml version=\"1.0\"?>\n\n\n<a/>"},
      {"<!--c--><a/>", "<!--c-->\n\n<a/>"},
  };
  for (const auto &c : cases) {
    Doc doc(c.in);
    ASSERT_NE(doc.root(), nullptr) << c.in;
    EXPECT_EQ(to_buffer(doc.root(), 1), c.out) << c.in;
  }
}

// The two kinds of destination differ here on purpose of the test: after an empty first node the
// buffer form has no leading line feed, while the file and descriptor forms do. Code that compares
// the indented forms byte for byte must allow for this. The compact forms agree.
TEST(XmlCommitHuman, StreamGetsALeadingLineFeedAfterAnEmptyFirstNode) {
  node_t *t = zrk_util_xml_add_node(nullptr, 0, ZRK_UTIL_XML_TEXT, nullptr, cs(""));
  ASSERT_NE(t, nullptr);
  Closer closer{t};
  ASSERT_NE(
      zrk_util_xml_add_node(zrk_util_xml_get_root(t), 0, ZRK_UTIL_XML_ELEMENT, cs("a"), nullptr),
      nullptr);
  TempDir dir;
  EXPECT_EQ(to_buffer(t, 1), "<a/>");
  EXPECT_EQ(to_file(t, 1, dir), "\n<a/>");
  EXPECT_EQ(to_fd(t, 1, dir), "\n<a/>");
  EXPECT_EQ(to_buffer(t, 0), "<a/>");
  EXPECT_EQ(to_file(t, 0, dir), "<a/>");
}

TEST(XmlCommitLong, ValuesAbove511BytesAreWrittenWholeAndTheirBlocksReleased) {
  TempDir dir;
  // 600 is above the limit in the test's name and 511 is exactly on it, so both sides of the
  // boundary are written. The last document has two names of 500 characters, each below the limit
  // but above it together.
  const std::string big(600, 'v');
  const std::string near(511, 'w');
  const std::string texts[] = {
      "<a x=\"" + big + "\"/>",
      "<a>" + big + "</a>",
      "<a><![CDATA[" + big + "]]></a>",
      "<!--" + big + "--><a/>",
      "<?pi " + big + "?><a/>",
      "<a x=\"" + near + "\">" + near + "</a>",
      std::string("<").append(500, 'n').append(" ").append(500, 'm').append("=\"1\"/>"),
  };
  for (const std::string &text : texts) {
    Doc doc(text);
    ASSERT_NE(doc.root(), nullptr);
    // Taken after loading, so that only what the commits add would show as a difference.
    const int cells = registry_cells();
    EXPECT_EQ(to_buffer(doc.root(), 0), text);
    EXPECT_EQ(to_file(doc.root(), 0, dir), text);
    EXPECT_EQ(registry_cells(), cells);

    const std::string path = dir.file("long.xml");
    write_file(path, text);
    // The same text once more from a file, where the long values have to be read from the stream
    // and not from memory.
    node_t *from_file = zrk_util_xml_load_doc(cs(path));
    ASSERT_NE(from_file, nullptr);
    EXPECT_EQ(to_fd(from_file, 0, dir), text);
    EXPECT_EQ(registry_cells(), cells);
    zrk_util_xml_close(from_file);
  }
}

TEST(XmlCommitLong, NamesAreWrittenWhole) {
  // Longer than both the 511-character limit and the 512-byte name area. It is used as element and
  // as attribute name, so both paths must write it whole.
  const std::string name(700, 'n');
  Doc doc("<" + name + " " + name + "=\"1\"/>");
  ASSERT_NE(doc.root(), nullptr);
  EXPECT_EQ(to_buffer(doc.root(), 0), "<" + name + " " + name + "=\"1\"/>");
}

TEST(XmlCommitBuffer, GrowsForLargeDocuments) {
  // 4000 characters: 399 elements of 10 and 3 more, inside <r></r>.
  std::string text = "<r>";
  for (int i = 0; i < 399; ++i) text += "<e>12</e>\n";
  text += "xyz</r>";
  // 3 for <r>, 399 times 10, 3 for xyz and 4 for </r>. The check guards the count expected from
  // the commit below.
  ASSERT_EQ(text.size(), 4000u);
  Doc doc(text);
  ASSERT_NE(doc.root(), nullptr);
  char *buffer = nullptr;
  // The returned count leaves out the terminator, so the buffer holds at least 4001 bytes and must
  // have grown well past 512.
  EXPECT_EQ(zrk_util_xml_commit_buffer(doc.root(), &buffer, 0), 4000);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::string(buffer), text);
  std::free(buffer);

  // Deep indentation: every level adds one space.
  node_t *top = zrk_util_xml_add_node(nullptr, 0, ZRK_UTIL_XML_ELEMENT, cs("e"), nullptr);
  ASSERT_NE(top, nullptr);
  Closer closer{top};
  std::string expected = "<e>";
  node_t *n = top;
  // Each new element goes under the previous one, giving levels 1 to 99 below top. Only the
  // innermost has no child and is written as <e/>; the other 98 need an end tag in the loop after
  // this, and top gets the last one.
  for (int lvl = 1; lvl < 100; ++lvl) {
    n = zrk_util_xml_add_node(n, 0, ZRK_UTIL_XML_ELEMENT, cs("e"), nullptr);
    ASSERT_NE(n, nullptr);
    const std::string indent = std::string("\n").append(static_cast<size_t>(lvl), ' ');
    expected += indent + (lvl == 99 ? "<e/>" : "<e>");
  }
  // Closing tags, innermost first, each on its own line at its level.
  for (int lvl = 98; lvl >= 1; --lvl)
    expected.append("\n").append(static_cast<size_t>(lvl), ' ').append("</e>");
  expected += "\n</e>";
  // The indentation alone comes to 4950 spaces before the start tags and 4851 before the end tags,
  // so the buffer has to grow for white space as well as for text.
  EXPECT_EQ(to_buffer(top, 1), expected);
}

// The growth is strictly above the request, so at least one byte is left for a terminator. A
// request of 511 fits in 512, but 512 already needs 1024, and 1024 needs 1536.
TEST(XmlCommitBuffer, GrowsBySmallestMultipleOf512AboveTheRequest) {
  const struct {
    int request, growth;
  } cases[] = {{0, 512}, {1, 512}, {511, 512}, {512, 1024}, {1023, 1024}, {1024, 1536}};
  for (const auto &c : cases) {
    int len = 512;
    char *buf = static_cast<char *>(std::malloc(static_cast<size_t>(len)));
    ASSERT_NE(buf, nullptr);
    // Marks the old bytes, so the checks can tell kept content from new space: byte 511 must still
    // be 'x', and the added part must be zero.
    std::memset(buf, 'x', static_cast<size_t>(len));
    // The pointer and the capacity are passed by address because both change: the block may move,
    // and len becomes the new capacity.
    ASSERT_EQ(zrk_util_xml_realloc_buf(&buf, &len, c.request), 1);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(len, 512 + c.growth) << c.request;
    EXPECT_EQ(buf[511], 'x');
    EXPECT_EQ(std::string(buf + 512, static_cast<size_t>(c.growth)),
              std::string(static_cast<size_t>(c.growth), '\0'));
    std::free(buf);
  }
}

TEST(XmlCommitBuffer, AFailedGrowthFreesTheBuffer) {
  int len = 512;
  char *buf = static_cast<char *>(std::calloc(static_cast<size_t>(len), 1));
  ASSERT_NE(buf, nullptr);
  // The block really has 512 bytes; only the stated capacity is near the top of the int range.
  // Adding 1024 to it would overflow, so the call has to refuse.
  int huge = INT_MAX - 100;  // a capacity that cannot grow within an int
  EXPECT_EQ(zrk_util_xml_realloc_buf(&buf, &huge, 512), 0);
  EXPECT_EQ(buf, nullptr);  // freed: the sanitizer build reports a leak otherwise
  // buf is null after the failure above, and a null buffer is refused even for a request of 0.
  EXPECT_EQ(zrk_util_xml_realloc_buf(&buf, &len, 0), 0);
  buf = static_cast<char *>(std::calloc(static_cast<size_t>(len), 1));
  ASSERT_NE(buf, nullptr);
  // A negative request is refused too. The buffer is freed and its pointer set to null, but the
  // capacity keeps its old value, so callers must test the pointer or the result and not len.
  EXPECT_EQ(zrk_util_xml_realloc_buf(&buf, &len, -1), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 512);
}

TEST(XmlCommitSubtree, WritesOnlyTheSubtreeOfADeeperNode) {
  Doc doc("<?xml version=\"1.0\"?><r><a x=\"1\"><b>t</b></a><c/></r>");
  ASSERT_NE(doc.root(), nullptr);
  node_t *r = zrk_util_xml_get_chld(doc.root(), nullptr, 0);
  ASSERT_NE(r, nullptr);
  node_t *a = zrk_util_xml_get_chld(r, cs("a"), 0);
  node_t *b = zrk_util_xml_get_chld(a, cs("b"), 0);
  const std::string whole = "<?xml version=\"1.0\"?><r><a x=\"1\"><b>t</b></a><c/></r>";
  EXPECT_EQ(to_buffer(doc.root(), 0), whole);
  EXPECT_EQ(to_buffer(r, 0), whole);  // a top-level node stands for the whole document
  // The instruction is top-level as well, so it gives the whole document just as r does.
  EXPECT_EQ(to_buffer(zrk_util_xml_get_pi(doc.root(), 0), 0), whole);
  EXPECT_EQ(to_buffer(a, 0), "<a x=\"1\"><b>t</b></a>");
  EXPECT_EQ(to_buffer(b, 0), "<b>t</b>");
  EXPECT_EQ(to_buffer(zrk_util_xml_get_txt(b, 0), 0), "t");
  // An attribute committed by itself is written as name, space and value, with no equals sign or
  // quotes, so the result is not markup that could be loaded again.
  EXPECT_EQ(to_buffer(zrk_util_xml_get_attr(a, cs("x"), 0), 0), "x 1");
}

// A refusal returns 0 in each form and leaves the caller's buffer pointer null. A return of 0
// therefore covers bad arguments and failed output alike.
TEST(XmlCommitArguments, RefusesMissingArgumentsAndBadDestinations) {
  Doc doc("<a/>");
  ASSERT_NE(doc.root(), nullptr);
  TempDir dir;
  char *buffer = nullptr;
  EXPECT_EQ(zrk_util_xml_commit_buffer(nullptr, &buffer, 0), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(zrk_util_xml_commit_buffer(doc.root(), nullptr, 0), 0);
  EXPECT_EQ(zrk_util_xml_commit_file(nullptr, cs(dir.file("x")), 0), 0);
  EXPECT_EQ(zrk_util_xml_commit_file(doc.root(), nullptr, 0), 0);
  // The directory does not exist, so the file cannot be created.
  EXPECT_EQ(zrk_util_xml_commit_file(doc.root(), cs(dir.file("missing/x.xml")), 0), 0);
  EXPECT_EQ(zrk_util_xml_commit_fd(nullptr, 1, 0), 0);
  EXPECT_EQ(zrk_util_xml_commit_fd(doc.root(), -1, 0), 0);
  EXPECT_EQ(zrk_util_xml_commit_fd(doc.root(), 9999, 0), 0);  // not open
  // With neither a path nor a buffer there is no destination left to choose.
  EXPECT_EQ(zrk_util_xml_commit_changes(doc.root(), nullptr, nullptr, 0), 0);
}

TEST(XmlCommitArguments, DescriptorZeroIsRefusedAndNothingWritten) {
  TempDir dir;
  const std::string path = dir.file("zero.xml");
  Doc doc("<a/>");
  ASSERT_NE(doc.root(), nullptr);
  // Keeps the real standard input, because descriptor 0 is replaced for the length of the call.
  const int saved = dup(0);
  ASSERT_GE(saved, 0);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Descriptor 0 now refers to a writable file, so only its number can be the reason for the
  // refusal.
  ASSERT_EQ(dup2(fd, 0), 0);
  const int written = zrk_util_xml_commit_fd(doc.root(), 0, 0);
  // Standard input is put back before the results are checked, so later tests find it in place
  // whatever the outcome.
  dup2(saved, 0);
  close(saved);
  close(fd);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(read_file(path), "");
}

TEST(XmlCommitChanges, PrefersTheFileThenTheBuffer) {
  Doc doc("<a><b/></a>");
  ASSERT_NE(doc.root(), nullptr);
  TempDir dir;
  const std::string path = dir.file("c.xml");
  char *buffer = nullptr;
  // With both destinations given only the file is written, and the buffer pointer stays null. The
  // document has 11 characters: 3, 4 and 4 for its three tags.
  EXPECT_EQ(zrk_util_xml_commit_changes(doc.root(), cs(path), &buffer, 0), 11);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(read_file(path), "<a><b/></a>");
  // Without a path the buffer is used. The indented form still gives 11 characters, because the
  // empty text nodes of a loaded document stop the indentation.
  EXPECT_EQ(zrk_util_xml_commit_changes(doc.root(), nullptr, &buffer, 1), 11);
  ASSERT_NE(buffer, nullptr);
  EXPECT_STREQ(buffer, "<a><b/></a>");
  std::free(buffer);
}

// Each write to /dev/full fails with "no space left". For the short text the error appears only at
// the flush, so a commit that checked just its own writes would wrongly report success.
TEST(XmlCommitFailure, AFullDeviceMakesTheStreamFormsReturnZero) {
  // Small enough to stay in the stream's buffer until the flush, and large enough to fail
  // in the writes themselves.
  const std::string texts[] = {"<a/>", "<a>" + std::string(100000, 'x') + "</a>"};
  for (const std::string &text : texts) {
    Doc doc(text);
    ASSERT_NE(doc.root(), nullptr);
    EXPECT_EQ(zrk_util_xml_commit_file(doc.root(), cs("/dev/full"), 0), 0);
    const int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zrk_util_xml_commit_fd(doc.root(), fd, 1), 0);
    // The descriptor still belongs to the caller after a failed commit, so it is closed here.
    close(fd);
  }
}

TEST(XmlCommitFailure, AReadOnlyDescriptorReturnsZero) {
  TempDir dir;
  const std::string path = dir.file("ro.xml");
  write_file(path, "");
  Doc doc("<a/>");
  ASSERT_NE(doc.root(), nullptr);
  // The descriptor is open and valid but cannot be written to, which is a different failure from a
  // closed one.
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zrk_util_xml_commit_fd(doc.root(), fd, 0), 0);
  close(fd);
}

// The tree reads its text from the source file while it is written. Emptying or extending that
// file would destroy text not yet read, so the commit must refuse before it touches the file.
TEST(XmlCommitFailure, TheDocumentsOwnSourceFileIsRefused) {
  TempDir dir;
  const std::string path = dir.file("own.xml");
  const std::string text = "<a x=\"1\"><b>t</b></a>";
  write_file(path, text);
  node_t *root = zrk_util_xml_load_doc(cs(path));
  ASSERT_NE(root, nullptr);
  node_t *b = zrk_util_xml_get_chld(zrk_util_xml_get_chld(root, nullptr, 0), nullptr, 0);
  EXPECT_EQ(zrk_util_xml_commit_file(root, cs(path), 0), 0);
  // The refusal depends on the document's source, not on which node is committed: a deeper node is
  // refused too.
  EXPECT_EQ(zrk_util_xml_commit_file(b, cs(path), 0), 0);
  // Opened without O_TRUNC, so the open itself leaves the text in place. The commit gets no path
  // here and has to recognise the file from the descriptor.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zrk_util_xml_commit_fd(root, fd, 0), 0);
  close(fd);
  EXPECT_EQ(read_file(path), text);
  // Another file is fine, and so is the buffer form.
  EXPECT_EQ(to_buffer(root, 0), text);
  EXPECT_EQ(zrk_util_xml_commit_file(root, cs(dir.file("other.xml")), 0),
            static_cast<int>(text.size()));
  zrk_util_xml_close(root);
}

// A pipe has no position to ask for, so the result here is the number of characters written.
TEST(XmlCommitFd, APipeGetsTheTextAndTheCharacterCount) {
  const std::string text = "<a x=\"1\"><b>t</b></a>";
  Doc doc(text);
  ASSERT_NE(doc.root(), nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The 21 bytes fit in the pipe's own buffer, so the write finishes although nothing reads yet. A
  // much longer document would block here.
  EXPECT_EQ(zrk_util_xml_commit_fd(doc.root(), fds[1], 0), static_cast<int>(text.size()));
  close(fds[1]);
  char got[64] = {};
  // One byte less than the array is read, so the zeroed last byte still ends the string.
  EXPECT_EQ(read(fds[0], got, sizeof got - 1), static_cast<ssize_t>(text.size()));
  close(fds[0]);
  EXPECT_EQ(std::string(got), text);
}

TEST(XmlCommitFd, ReturnsThePositionOfTheDescriptorAfterWriting) {
  TempDir dir;
  const std::string path = dir.file("pos.xml");
  Doc doc("<a/>");
  ASSERT_NE(doc.root(), nullptr);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "head:", 5), 5);
  // The result is the position and not the number of characters: 5 bytes were there already and
  // <a/> adds 4, which gives 9. Callers who want the length must subtract the starting position.
  EXPECT_EQ(zrk_util_xml_commit_fd(doc.root(), fd, 0), 9);
  ASSERT_EQ(write(fd, ":tail", 5), 5);  // still open, and positioned after the document
  close(fd);
  EXPECT_EQ(read_file(path), "head:<a/>:tail");
}

}  // namespace
