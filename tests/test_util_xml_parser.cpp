// Tests of the character dispatch table: registration, chains, prepare and the scan loop.
#include <gtest/gtest.h>

#include <string>

#include "util_xml.h"

namespace {

// Every handler appends a tag and the byte it saw to the log, so a test can read the exact
// order of calls.
struct Log {
  std::string calls;
  int budget = 1000;  // guards the tests against a scan that never ends
};

Log *log_of(void *data) { return static_cast<Log *>(data); }

int note(void *data, char tag, const char *chunk) {
  Log *log = log_of(data);
  log->calls += tag;
  log->calls += *chunk == '\0' ? '0' : *chunk;
  return --log->budget < 0 ? -99 : 1;
}

int h_default(zrk_util_xml_parser_item_t *, char *chunk, void *data) {
  return note(data, 'D', chunk);
}
int h_a(zrk_util_xml_parser_item_t *, char *chunk, void *data) { return note(data, 'A', chunk); }
int h_decline(zrk_util_xml_parser_item_t *, char *chunk, void *data) {
  note(data, 'N', chunk);
  return 0;
}
int h_two(zrk_util_xml_parser_item_t *, char *chunk, void *data) {
  note(data, 'T', chunk);
  return 2;
}
int h_fail(zrk_util_xml_parser_item_t *, char *chunk, void *data) {
  note(data, 'F', chunk);
  return -7;
}

char key(const char *k) { return k[0]; }
int at(char c) { return static_cast<unsigned char>(c); }

struct Table {
  zrk_util_xml_parser_item_t *p = nullptr;
  ~Table() { zrk_util_xml_parser_free(p); }
  void add(const char *k, zrk_util_xml_parse_func f) {
    std::string copy(k);
    p = zrk_util_xml_append_parser_item(p, copy.data(), f);
  }
  void prepare() { p = zrk_util_xml_parser_prepare(p); }
  int scan(std::string text, int len, Log *log) {
    return zrk_util_xml_parse_line(p, text.data(), len, log);
  }
};

TEST(XmlParserTable, NullParserAllocatesAndEmptyKeyRegistersTheDefault) {
  Table t;
  t.add("", h_default);
  ASSERT_NE(t.p, nullptr);
  EXPECT_EQ(t.p[0].func, h_default);
  for (int i = 1; i < 512; ++i) EXPECT_EQ(t.p[i].func, nullptr) << i;
}

TEST(XmlParserTable, OnlyTheFirstByteOfAKeyCounts) {
  Table t;
  t.add("abc", h_a);
  EXPECT_EQ(t.p[static_cast<unsigned char>(key("abc"))].func, h_a);
  EXPECT_EQ(t.p[at('b')].func, nullptr);
}

TEST(XmlParserTable, ChainsAreBuiltFromTheOverflowPoolInRegistrationOrder) {
  Table t;
  t.add("x", h_a);
  t.add("x1", h_decline);  // second handler: both move to the pool
  ASSERT_EQ(t.p[at('x')].func, zrk_util_xml_parser_multiple);
  EXPECT_EQ(t.p[at('x')].next, &t.p[256]);
  EXPECT_EQ(t.p[256].func, h_a);
  EXPECT_EQ(t.p[256].next, &t.p[257]);
  EXPECT_EQ(t.p[257].func, h_decline);
  EXPECT_EQ(t.p[257].next, nullptr);

  t.add("y", h_a);
  t.add("y", h_two);  // a second chain takes 258, 259
  t.add("x", h_two);  // the first chain grows into the first free item after its end: 260
  EXPECT_EQ(t.p[257].next, &t.p[260]);
  EXPECT_EQ(t.p[260].func, h_two);
  EXPECT_EQ(t.p[258].func, h_a);
  EXPECT_EQ(t.p[259].func, h_two);
}

TEST(XmlParserTable, RefusedRegistrationsLeaveTheTableUnchanged) {
  Table t;
  t.add("", h_default);
  t.add("", h_a);  // a second handler on slot 0
  EXPECT_EQ(t.p[0].func, h_default);
  EXPECT_EQ(t.p[0].next, nullptr);
  EXPECT_EQ(t.p[256].func, nullptr);

  // One chain of 257 handlers on 'z' would need 257 overflow items: the last is refused.
  for (int i = 0; i < 256; ++i) t.add("z", i % 2 ? h_a : h_decline);
  int chained = 0;
  for (auto *item = t.p[at('z')].next; item != nullptr; item = item->next) ++chained;
  EXPECT_EQ(chained, 256);
  zrk_util_xml_parser_item_t before[512];
  std::copy(t.p, t.p + 512, before);
  t.add("z", h_two);
  t.add("q", h_a);    // a new single handler needs no pool item and is accepted
  t.add("q", h_two);  // turning it into a chain needs two items: refused
  for (int i = 0; i < 512; ++i) {
    if (i == 'q') continue;
    EXPECT_EQ(t.p[i].func, before[i].func) << i;
    EXPECT_EQ(t.p[i].next, before[i].next) << i;
  }
  EXPECT_EQ(t.p[at('q')].func, h_a);
  EXPECT_EQ(t.p[at('q')].next, nullptr);
}

TEST(XmlParserTable, PrepareGivesEveryByteAHandlerAndCompactsChains) {
  Table t;
  t.add("y", h_a);
  t.add("x", h_a);
  t.add("y", h_two);
  t.add("x", h_decline);
  t.add("y", h_fail);
  t.add("", h_default);
  t.prepare();
  ASSERT_NE(t.p, nullptr);
  for (int i = 0; i < 256; ++i) {
    if (i == 'x' || i == 'y') continue;
    EXPECT_EQ(t.p[i].func, h_default) << i;
  }
  // Chains are copied slot by slot from the pool's start: 'x' first (lower byte), then 'y'.
  ASSERT_EQ(t.p[at('x')].next, &t.p[256]);
  EXPECT_EQ(t.p[256].func, h_a);
  EXPECT_EQ(t.p[257].func, h_decline);
  EXPECT_EQ(t.p[257].next, nullptr);
  ASSERT_EQ(t.p[at('y')].next, &t.p[258]);
  EXPECT_EQ(t.p[258].func, h_a);
  EXPECT_EQ(t.p[259].func, h_two);
  EXPECT_EQ(t.p[260].func, h_fail);
  EXPECT_EQ(t.p[260].next, nullptr);
}

class XmlParserScan : public ::testing::Test {
 protected:
  void SetUp() override {
    t.add("a", h_a);
    t.add("n", h_decline);  // declines alone: the default handler then takes the byte
    t.add("c", h_decline);
    t.add("c", h_two);  // chain: the first declines, the second consumes two
    t.add("d", h_decline);
    t.add("d", h_decline);  // chain that declines entirely
    t.add("f", h_fail);
    t.add("g", h_decline);
    t.add("g", h_fail);
    t.add("", h_default);
    t.prepare();
  }
  Table t;
  Log log;
};

TEST_F(XmlParserScan, HandlersRunInOrderAndDecliningFallsThroughToTheDefault) {
  const struct {
    const char *text, *calls;
    int consumed;
  } cases[] = {
      {"a", "Aa", 1},
      {"nz", "NnDnDz", 2},
      {"cxa", "NcTcAa", 3},  // 'x' is consumed by the second handler of 'c'
      {"d", "NdNdDd", 1},
  };
  for (const auto &c : cases) {
    log.calls.clear();
    EXPECT_EQ(t.scan(c.text, 0, &log), c.consumed) << c.text;
    EXPECT_EQ(log.calls, c.calls) << c.text;
  }
}

TEST_F(XmlParserScan, NegativeResultsStopTheScan) {
  EXPECT_EQ(t.scan("aafa", 0, &log), -7);  // passed up unchanged
  EXPECT_EQ(log.calls, "AaAaFf");
  log.calls.clear();
  EXPECT_EQ(t.scan("ga", 0, &log), -1);  // a chain reports -1
  EXPECT_EQ(log.calls, "NgFg");
}

TEST_F(XmlParserScan, HighBytesGoThroughTheirOwnSlot) {
  Table hi;
  std::string k(1, static_cast<char>(0xC3));
  hi.add(k.c_str(), h_a);
  hi.add("", h_default);
  hi.prepare();
  EXPECT_EQ(hi.scan("\xC3\xA9\xFF", 0, &log), 3);
  EXPECT_EQ(log.calls,
            "A\xC3"
            "D\xA9"
            "D\xFF");
}

TEST_F(XmlParserScan, LengthZeroStopsAtTheFirstZeroBytePositiveLengthCrossesIt) {
  std::string text("aa\0a", 4);
  EXPECT_EQ(t.scan(text, 0, &log), 2);
  EXPECT_EQ(log.calls, "AaAa");
  log.calls.clear();
  EXPECT_EQ(t.scan(text, 4, &log), 4);
  EXPECT_EQ(log.calls, "AaAaD0Aa");  // the zero byte goes to slot 0
  log.calls.clear();
  EXPECT_EQ(t.scan(text, 1, &log), 1);
  EXPECT_EQ(log.calls, "Aa");
}

TEST_F(XmlParserScan, AHandlerMayConsumePastTheStopPosition) {
  EXPECT_EQ(t.scan("cxyz", 1, &log), 2);
  EXPECT_EQ(log.calls, "NcTc");
}

}  // namespace
