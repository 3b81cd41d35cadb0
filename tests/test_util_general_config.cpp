// Tests of the crypto-configuration queries: the item scan over parameters and keys, the
// content types, the general XPath queries and the removal of a parameter with its backup.
//
// Every test works on a copy of tests/data/crypto_config.xml in a temporary directory. The
// encoded containers of the copy are written at test time with the library's own encryption,
// so the tests hold under any library passphrase. Every query must leave the XML registry as
// it found it: empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"
#include "util_general_internal.h"
#include "util_xml_internal.h"
#include "zrk_util.h"
#include "zrk_util_config.h"

namespace {

using zrk_test::FileSizeLimit;

namespace fs = std::filesystem;
using zrk_test::read_file;
using zrk_test::TempDir;
using zrk_test::write_file;

const std::string kSample = std::string(ZRK_UTIL_TEST_DATA_DIR) + "/crypto_config.xml";
constexpr char kKeyBytes[] = "master key bytes 0123456789abcdef";

// The encoded container of `plain`, as the library writes it (lines of 64 characters, each
// ending in a line feed).
std::string encode_container(const std::string &plain) {
  std::vector<unsigned char> in(plain.begin(), plain.end());
  std::vector<unsigned char> out(2 * in.size() + 100);
  int out_length = 0;
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_buffer(in.data(), static_cast<int>(in.size()), out.data(),
                                           &out_length),
            1);
  return std::string(out.begin(), out.begin() + out_length);
}

// The encoded container of `plain` with its length field one above the bytes it holds, as a
// damaged or foreign file might carry it.
std::string damaged_container(const std::string &plain) {
  const std::string text = encode_container(plain);
  std::vector<unsigned char> raw(text.size());
  const int raw_length =
      ZRK_UTIL_BASE64_decode_buffer(reinterpret_cast<const unsigned char *>(text.data()),
                                    raw.data(), static_cast<int>(text.size()));
  EXPECT_EQ(raw_length, 36 + static_cast<int>(plain.size()));
  ZRK_UTIL_putu32_le(raw.data(), static_cast<uint32_t>(plain.size() + 1));
  std::vector<unsigned char> encoded(2 * raw.size() + 100);
  const int encoded_length = ZRK_UTIL_BASE64_encode_buffer(raw.data(), encoded.data(), raw_length);
  return std::string(encoded.begin(), encoded.begin() + encoded_length);
}

// Replaces the content of the item whose start tag begins with `start_tag`, keeping the
// content on its own line.
void set_content(std::string &xml, const std::string &start_tag, const std::string &text) {
  const std::size_t tag = xml.find(start_tag);
  ASSERT_NE(tag, std::string::npos) << start_tag;
  const std::size_t begin = xml.find('>', tag) + 1;
  const std::size_t end = xml.find("</item>", begin);
  xml.replace(begin, end - begin, "\n" + text);
}

std::vector<std::string> names_in(const fs::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Text without the three lines of the item whose start tag begins with `start_tag`.
std::string without_item(const std::string &xml, const std::string &start_tag) {
  const std::size_t begin = xml.find(start_tag);
  const std::size_t end = xml.find("</item>\n", begin) + 8;
  return xml.substr(0, begin) + xml.substr(end);
}

class ConfigQueries : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zrk_util_xml_mem_cells(), 0);
    original_ = read_file(kSample);
    ASSERT_FALSE(original_.empty());
    abc_container_ = encode_container("abc");
    key_container_ = encode_container(kKeyBytes);
    damaged_ = damaged_container("abc");
    set_content(original_, "<item name=\"abc_pelar\"", abc_container_);
    set_content(original_, "<item name=\"master\"", key_container_);
    set_content(original_, "<item name=\"bad_pelar\"", damaged_);
    write_file(file_, original_);
  }
  void TearDown() override { EXPECT_EQ(zrk_util_xml_mem_cells(), 0); }

  char *file() { return file_.data(); }

  TempDir dir_;
  std::string file_ = dir_.file("config.xml");
  std::string original_, abc_container_, key_container_, damaged_;
};

// ---- The item scan: existence, length, enabled flag and value ----

enum class Kind { param, key };

struct ItemCase {
  const char *label;
  Kind kind;
  std::string name;
  int exists;
  int length;  // as stored, leading line feed included
  int enabled;
  std::optional<std::string> content;  // nullopt: null result
  int content_length;                  // kUntouched: *length not written
};
constexpr int kUntouched = -77;

struct Answers {
  int exists, length, enabled;
  std::optional<std::string> content;
  int content_length = kUntouched;
};

// Runs the four queries of `kind`, checking after each that the registry is empty.
Answers ask(char *file, Kind kind, const char *name) {
  const bool param = kind == Kind::param;
  Answers a{};
  a.exists = param ? ZRK_UTIL_xml_crypto_param_is_exists(file, name)
                   : ZRK_UTIL_xml_crypto_key_is_exists(file, name);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0) << "is_exists";
  a.length = param ? ZRK_UTIL_xml_crypto_param_get_length(file, name)
                   : ZRK_UTIL_xml_crypto_key_get_length(file, name);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0) << "get_length";
  a.enabled = param ? ZRK_UTIL_xml_crypto_param_enabled(file, name)
                    : ZRK_UTIL_xml_crypto_key_enabled(file, name);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0) << "enabled";
  char *value = param ? ZRK_UTIL_xml_crypto_param_get_content(file, name, &a.content_length)
                      : ZRK_UTIL_xml_crypto_key_get_content(file, name, &a.content_length);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0) << "get_content";
  if (value != nullptr) {
    // The value is NUL-terminated at its length (a decoded value may be binary, so take the
    // reported length, and check the terminator separately).
    if (a.content_length >= 0) {
      a.content = std::string(value, static_cast<std::size_t>(a.content_length));
      EXPECT_EQ(value[a.content_length], '\0');
    }
    std::free(value);
  }
  return a;
}

// The encoded container of `plain` as the file operations write it: tagged.
std::string tagged_container(const std::string &plain) {
  TempDir dir;
  write_file(dir.file("plain"), plain);
  EXPECT_EQ(ZRK_UTIL_encrypt_encode_file(dir.file("plain").c_str(), dir.file("text").c_str()), 1);
  return read_file(dir.file("text"));
}

TEST_F(ConfigQueries, TaggedValuesOpenAndRefusedOnesStayAsStored) {
  std::string tagged = tagged_container("abc");
  std::string damaged = tagged;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  for (const auto &[text, expected] :
       {std::pair{tagged, std::string("abc")}, std::pair{damaged, damaged}}) {
    std::string xml = original_;
    set_content(xml, "<item name=\"abc_pelar\"", text);
    write_file(file_, xml);
    const Answers a = ask(file(), Kind::param, "abc_pelar");
    EXPECT_EQ(a.content, expected);
    EXPECT_EQ(a.content_length, static_cast<int>(expected.size()));
  }
  // With tags required, an untagged value is refused and returned as stored.
  ASSERT_EQ(ZRK_UTIL_set_require_tag(1), 1);
  const Answers untagged = ask(file(), Kind::key, "master");
  ASSERT_EQ(ZRK_UTIL_set_require_tag(0), 1);
  EXPECT_EQ(untagged.content, key_container_);
}

TEST_F(ConfigQueries, ItemScanAnswersByNameKindAndContentType) {
  const std::string key_bytes = kKeyBytes;
  const int abc_stored = 1 + static_cast<int>(abc_container_.size());
  const std::vector<ItemCase> cases = {
      {"plain text, content type text", Kind::param, "greeting", 1, 13, 1, "hello world\n", 12},
      {"b64 with line feeds", Kind::param, "abc_b64", 1, 6, 1, "ABC", 3},
      {"pelar.b64 written at test time", Kind::param, "abc_pelar", 1, abc_stored, 1, "abc", 3},
      {"b64 that does not decode", Kind::param, "bad_b64", 1, 7, 0, "QUJDR\n", 6},
      {"pelar.b64 whose length field is too large", Kind::param, "bad_pelar", 1,
       1 + static_cast<int>(damaged_.size()), 0, damaged_, static_cast<int>(damaged_.size())},
      {"no content type, enabled 12x", Kind::param, "untyped", 1, 11, 12, "as stored\n", 10},
      {"a single line feed, enabled yes", Kind::param, "empty", 1, 1, 0, std::nullopt, 0},
      {"no content at all, enabled beyond an int", Kind::param, "unset", 1, 0, 2147483647,
       std::nullopt, 0},
      {"first of two twins", Kind::param, "twin", 1, 12, 1, "first twin\n", 11},
      {"parameter beside a key of its name, no enabled", Kind::param, "shared", 1, 16, 0,
       "parameter side\n", 15},
      {"key beside a parameter of its name", Kind::key, "shared", 1, 14, 1, "key side", 8},
      {"pelar.b64 key", Kind::key, "master", 1, 1 + static_cast<int>(key_container_.size()), 1,
       key_bytes, static_cast<int>(key_bytes.size())},
      {"a key is no parameter", Kind::param, "master", 0, 0, 0, std::nullopt, kUntouched},
      {"a parameter is no key", Kind::key, "greeting", 0, 0, 0, std::nullopt, kUntouched},
      {"case counts", Kind::param, "Greeting", 0, 0, 0, std::nullopt, kUntouched},
      {"the empty name does not match the nameless item", Kind::param, "", 0, 0, 0, std::nullopt,
       kUntouched},
      {"the nameless item's text is no name", Kind::param, "nameless", 0, 0, 0, std::nullopt,
       kUntouched},
      {"no such name", Kind::key, "nope", 0, 0, 0, std::nullopt, kUntouched},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const Answers a = ask(file(), c.kind, c.name.c_str());
    EXPECT_EQ(a.exists, c.exists);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(a.enabled, c.enabled);
    EXPECT_EQ(a.content, c.content);
    EXPECT_EQ(a.content_length, c.content_length);
  }
  // Nothing was written.
  EXPECT_EQ(read_file(file_), original_);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.xml"});
}

TEST_F(ConfigQueries, ContentLengthPointerMayBeNull) {
  char *value = ZRK_UTIL_xml_crypto_param_get_content(file(), "abc_b64", nullptr);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "ABC");
  std::free(value);
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_get_content(file(), "empty", nullptr), nullptr);
}

// What a released block still held when it went back to the allocator.
std::string g_released;
std::size_t g_released_size = 0;
void record_release(void *block) {
  g_released.assign(static_cast<const char *>(block), g_released_size);
  std::free(block);
}

// A key's value released with ZRK_UTIL_release_secret leaves none of its bytes in the freed
// block, whichever content type held it; the bytes after the value were never part of it.
TEST_F(ConfigQueries, ReleasedSecretValuesAreWipedFirst) {
  const struct {
    Kind kind;
    const char *name;
  } cases[] = {{Kind::key, "master"}, {Kind::param, "abc_pelar"}, {Kind::param, "greeting"}};
  const zrk_util_release_fn saved = zrk_util_general_release;
  zrk_util_general_release = record_release;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int length = 0;
    char *value = c.kind == Kind::key
                      ? ZRK_UTIL_xml_crypto_key_get_content(file(), c.name, &length)
                      : ZRK_UTIL_xml_crypto_param_get_content(file(), c.name, &length);
    ASSERT_NE(value, nullptr);
    ASSERT_GT(length, 0);
    g_released_size = static_cast<std::size_t>(length) + 1;
    g_released = "not released";
    ZRK_UTIL_release_secret(value, static_cast<std::size_t>(length));
    EXPECT_EQ(g_released, std::string(g_released_size, '\0'));
  }
  ZRK_UTIL_release_secret(nullptr, 16);  // no effect
  zrk_util_general_release = saved;
}

// The committed sample's containers were made with the tool under the shipped passphrase.
TEST_F(ConfigQueries, CommittedSampleOpensUnderTheShippedPassphrase) {
  if (std::strcmp(ZRK_UTIL_LIBRARY_PASSPHRASE_DEFAULT,
                  "BDhcOwvTgnK2wa0JqKsOv69QXRyNGRtjzqtO90JHZbvEdo6Ns2fHTzwtHeN8wGQ3") != 0)
    GTEST_SKIP() << "built with another library passphrase";
  std::string sample = kSample;
  int length = 0;
  char *value = ZRK_UTIL_xml_crypto_param_get_content(sample.data(), "abc_pelar", &length);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(length)), "abc");
  std::free(value);
  value = ZRK_UTIL_xml_crypto_key_get_content(sample.data(), "master", &length);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value, static_cast<std::size_t>(length)), kKeyBytes);
  std::free(value);
}

// Other document forms than the sample's: "params" and "keys" at any depth, the root element
// among them, and contents split by CDATA and comments.
TEST_F(ConfigQueries, ItemsAreFoundInOtherDocumentForms) {
  struct FormCase {
    const char *label;
    const char *xml;
    Kind kind;
    const char *name;
    const char *content;  // null: not found
  };
  const FormCase cases[] = {
      {"params as the root element", "<params>\n<item name=\"a\">\nx\n</item>\n</params>",
       Kind::param, "a", "x\n"},
      {"keys inside params", "<params><keys><item name=\"k\">\nkv\n</item></keys></params>",
       Kind::key, "k", "kv\n"},
      {"an item of keys inside params is no parameter",
       "<params><keys><item name=\"k\">\nkv\n</item></keys></params>", Kind::param, "k", nullptr},
      {"params deeper down", "<a><b><c><params><item name=\"d\">\nd\n</item></params></c></b></a>",
       Kind::param, "d", "d\n"},
      {"an item outside params and keys", "<a><item name=\"o\">\no\n</item></a>", Kind::param, "o",
       nullptr},
      {"CDATA and a comment inside the content",
       "<r><params><item name=\"c\" content_type=\"b64\">\nQU<!-- x --><![CDATA[JD]]>\n</item>"
       "</params></r>",
       Kind::param, "c", "ABC"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    write_file(file_, c.xml);
    const Answers a = ask(file(), c.kind, c.name);
    EXPECT_EQ(a.exists, c.content != nullptr ? 1 : 0);
    EXPECT_EQ(a.content,
              c.content != nullptr ? std::optional<std::string>(c.content) : std::nullopt);
  }
}

// ---- Files that cannot serve ----

TEST_F(ConfigQueries, FilesThatCannotServeGiveNotFound) {
  write_file(dir_.file("broken.xml"), "<crypto_config><params><item name=\"greeting\">\nx\n");
  write_file(dir_.file("empty.xml"), "");
  fs::create_directory(dir_.file("dir.xml"));
  const std::vector<std::string> files = {dir_.file("missing.xml"), dir_.file("broken.xml"),
                                          dir_.file("empty.xml"), dir_.file("dir.xml")};
  const auto before = names_in(dir_.path());
  for (std::string path : files) {
    SCOPED_TRACE(path);
    for (Kind kind : {Kind::param, Kind::key}) {
      const Answers a = ask(path.data(), kind, "greeting");
      EXPECT_EQ(a.exists, 0);
      EXPECT_EQ(a.length, 0);
      EXPECT_EQ(a.enabled, 0);
      EXPECT_EQ(a.content, std::nullopt);
      EXPECT_EQ(a.content_length, kUntouched);
    }
    char xpath[] = "///params/item";
    char buffer[8] = "keep";
    EXPECT_EQ(ZRK_UTIL_xml_get_node_content_length(path.data(), xpath), 0);
    EXPECT_EQ(ZRK_UTIL_xml_get_node_content(path.data(), xpath), nullptr);
    EXPECT_EQ(ZRK_UTIL_xml_set_node_content(path.data(), xpath, buffer), 0);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(ZRK_UTIL_xml_crypto_param_remove(path.data(), "greeting"), 0);
    EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  }
  EXPECT_EQ(names_in(dir_.path()), before);
}

// ---- General queries ----

struct NodeCase {
  const char *xpath;
  int selected;         // nodes the expression selects
  const char *content;  // of the single node
};

TEST_F(ConfigQueries, GeneralQueriesReadExactlyOneNode) {
  const NodeCase cases[] = {
      {"///keys/item[@name='shared']", 1, "\na2V5IHNpZGU=\n"},
      {"/crypto_config/params/item[@name='abc_b64']/@content_type", 1, "b64"},
      {"///params/item[@name='empty']", 1, "\n"},
      {"///params/item[@name='unset']", 1, ""},
      {"///params/item[@name='twin']", 2, nullptr},
      {"///item[@name='shared']", 2, nullptr},
      {"///params/item[@name='nope']", 0, nullptr},
      {"///params/item[", 0, nullptr},  // does not compile
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.xpath);
    std::string xpath = c.xpath;
    const std::string expected = c.selected == 1 ? c.content : "";
    EXPECT_EQ(ZRK_UTIL_xml_get_node_content_length(file(), xpath.data()),
              static_cast<int>(expected.size()));
    EXPECT_EQ(zrk_util_xml_mem_cells(), 0);

    char *text = ZRK_UTIL_xml_get_node_content(file(), xpath.data());
    if (expected.empty()) {
      EXPECT_EQ(text, nullptr);
    } else {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), expected);
      // The text is a registry block: the only one, until given back.
      EXPECT_EQ(zrk_util_xml_mem_cells(), 1);
      zrk_util_xml_release(text);
    }
    EXPECT_EQ(zrk_util_xml_mem_cells(), 0);

    std::vector<char> buffer(expected.size() + 2, '#');
    const int copied = ZRK_UTIL_xml_set_node_content(file(), xpath.data(), buffer.data());
    EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
    EXPECT_EQ(copied, static_cast<int>(expected.size()));
    if (c.selected == 1) {
      EXPECT_EQ(std::string(buffer.data()), expected);
      EXPECT_EQ(buffer[expected.size() + 1], '#');  // the content and its NUL, nothing more
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
  }
  char xpath[] = "///keys/item";
  EXPECT_EQ(ZRK_UTIL_xml_set_node_content(file(), xpath, nullptr), 0);
}

// ---- Removal ----

std::vector<std::string> backups_in(const fs::path &dir) {
  std::vector<std::string> found;
  for (const auto &n : names_in(dir))
    if (n.rfind("config.xml.", 0) == 0) found.push_back(n);
  return found;
}

TEST_F(ConfigQueries, RemovalDropsTheItemAndLeavesABackup) {
  chmod(file(), 0640);
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_remove(file(), "greeting"), 0);
  EXPECT_EQ(zrk_util_xml_mem_cells(), 0);
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_is_exists(file(), "greeting"), 0);

  // The rest of the file stands as it was, without blank lines (the writer ends the document
  // without a line feed).
  const std::string rewritten = read_file(file_);
  std::string expected = without_item(original_, "<item name=\"greeting\"");
  expected.pop_back();
  EXPECT_EQ(rewritten, expected);
  for (const auto &line : lines_of(rewritten)) EXPECT_FALSE(ZRK_UTIL_string_is_empty(line.c_str()));

  // The old file is the backup, named after the local time; nothing else was left behind.
  const auto backups = backups_in(dir_.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_THAT(backups[0],
              testing::MatchesRegex(
                  R"(config\.xml\.[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2})"));
  EXPECT_EQ(read_file(dir_.file(backups[0])), original_);
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"config.xml", backups[0]}));

  // The new file keeps the old one's permissions, and the other items still answer.
  struct stat st;
  ASSERT_EQ(stat(file(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const Answers pelar = ask(file(), Kind::param, "abc_pelar");
  EXPECT_EQ(pelar.content, "abc");
  const Answers key = ask(file(), Kind::key, "shared");
  EXPECT_EQ(key.content, "key side");
}

TEST_F(ConfigQueries, RemovalKeepsValuesThatHoldDoubleQuotes) {
  // Items whose attribute values hold '"' and so stand between single quotes (the other values
  // stand between double quotes, the writer's form); the rewritten file must say the same, so
  // every other item answers as before.
  const std::string text =
      "<?xml version=\"1.0\"?>\n<config>\n<params>\n"
      "<item name=\"gone\" enabled=\"1\">\nx\n</item>\n"
      "<item name='say \"hi\"' enabled=\"1\" note='a \"b\" c'>\nquoted name\n</item>\n"
      "<item name=\"plain\" enabled=\"12x\" hint='x=\"1\"'>\nplain value\n</item>\n"
      "<item name=\"b64\" enabled=\"1\" content_type=\"b64\" note='\"'>\nQUJD\n</item>\n"
      "</params>\n<keys>\n"
      "<item name='k\"ey' enabled=\"1\" xml:lang=\"en\">\nkey value\n</item>\n"
      "</keys>\n</config>\n";
  write_file(file_, text);
  const std::vector<std::pair<Kind, std::string>> others = {{Kind::param, "say \"hi\""},
                                                            {Kind::param, "plain"},
                                                            {Kind::param, "b64"},
                                                            {Kind::key, "k\"ey"}};
  std::vector<Answers> before;
  for (const auto &[kind, name] : others) {
    before.push_back(ask(file(), kind, name.c_str()));
    EXPECT_EQ(before.back().exists, 1) << name;
  }
  EXPECT_EQ(before[2].content, "ABC");

  ASSERT_EQ(ZRK_UTIL_xml_crypto_param_remove(file(), "gone"), 0);
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_is_exists(file(), "gone"), 0);
  std::string expected = without_item(text, "<item name=\"gone\"");
  expected.pop_back();  // the writer ends the document without a line feed
  EXPECT_EQ(read_file(file_), expected);
  for (std::size_t i = 0; i < others.size(); ++i) {
    SCOPED_TRACE(others[i].second);
    const Answers after = ask(file(), others[i].first, others[i].second.c_str());
    EXPECT_EQ(after.exists, before[i].exists);
    EXPECT_EQ(after.length, before[i].length);
    EXPECT_EQ(after.enabled, before[i].enabled);
    EXPECT_EQ(after.content, before[i].content);
    EXPECT_EQ(after.content_length, before[i].content_length);
  }
}

TEST_F(ConfigQueries, TwoRemovalsOfTwinsKeepBothBackups) {
  // Both run within a second or two: the second backup must not overwrite the first.
  ASSERT_EQ(ZRK_UTIL_xml_crypto_param_remove(file(), "twin"), 0);
  const std::string after_first = read_file(file_);
  const Answers second = ask(file(), Kind::param, "twin");
  EXPECT_EQ(second.content, "second twin\n");
  EXPECT_EQ(second.enabled, 0);

  ASSERT_EQ(ZRK_UTIL_xml_crypto_param_remove(file(), "twin"), 0);
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_is_exists(file(), "twin"), 0);
  std::multiset<std::string> contents;
  for (const auto &b : backups_in(dir_.path())) contents.insert(read_file(dir_.file(b)));
  EXPECT_EQ(contents, (std::multiset<std::string>{original_, after_first}));
  EXPECT_THAT(read_file(file_), testing::Not(testing::HasSubstr("twin")));
}

TEST_F(ConfigQueries, RemovingWhatIsNoParameterChangesNothing) {
  for (const char *name : {"nope", "master", "", "nameless"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ZRK_UTIL_xml_crypto_param_remove(file(), name), 0);
    EXPECT_EQ(read_file(file_), original_);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.xml"});
  }
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_remove(file(), nullptr), 0);
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_remove(nullptr, "greeting"), 0);
}

TEST_F(ConfigQueries, StaleTemporaryFileIsReused) {
  write_file(file_ + ".tmp", std::string(100000, 'x'));
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_remove(file(), "greeting"), 0);
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_is_exists(file(), "greeting"), 0);
  EXPECT_EQ(ZRK_UTIL_xml_crypto_param_is_exists(file(), "abc_b64"), 1);
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
}

TEST_F(ConfigQueries, FailedWriteOfTheTemporaryFileReplacesNothing) {
  const std::string tmp = file_ + ".tmp";
  const std::string other = dir_.file("other");
  write_file(other, "not ours");
  struct Setup {
    const char *label;
    void (*prepare)(const std::string &tmp, const std::string &other);
  };
  const Setup setups[] = {
      // A directory cannot be opened for writing, not even by root.
      {"name taken by a directory",
       [](const std::string &t, const std::string &) { fs::create_directory(t); }},
      // A link is never followed: the file it points to stays as it was.
      {"name taken by a link",
       [](const std::string &t, const std::string &o) { fs::create_symlink(o, t); }},
      // The write itself fails part-way (the file-size limit is below the document's size).
      {"write fails", [](const std::string &, const std::string &) {}},
  };
  for (const auto &s : setups) {
    SCOPED_TRACE(s.label);
    s.prepare(tmp, other);
    const auto before = names_in(dir_.path());
    {
      std::optional<FileSizeLimit> limit;
      if (!fs::exists(fs::symlink_status(tmp))) limit.emplace(100);
      EXPECT_EQ(ZRK_UTIL_xml_crypto_param_remove(file(), "greeting"), 0);
    }
    EXPECT_EQ(read_file(file_), original_);
    EXPECT_EQ(read_file(other), "not ours");
    EXPECT_EQ(names_in(dir_.path()), before);  // no backup, no partial temporary file
    std::error_code ec;
    fs::remove(tmp, ec);
  }
}

}  // namespace
