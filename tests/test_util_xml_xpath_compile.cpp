// Tests of the XPath compiler: the shapes that expressions compile into, the
// axis table, the number test and the compile errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xml/util_xml_xpath.h"

namespace {

std::string render_steps(const xpath_node_t *step);

// A condition as "rel,kind,op,'value'", with "(sub-path)" for kind 10 and
// "(none)" when its sub-path is not compiled.
std::string render_cond(const xpath_cond_t *c) {
  std::string out =
      std::to_string(c->rel) + "," + std::to_string(c->func) + "," + std::to_string(c->op) + ",";
  out += c->arg2 != nullptr ? std::string(1, '\'').append(c->arg2).append(1, '\'') : "-";
  if (c->func == ZRK_UTIL_XML_COND_PATH) {
    if (c->xp == nullptr) {
      out += "(none)";
    } else {
      out += "(";
      for (int i = 0; i < c->func2; ++i) {
        if (i > 0) out += " | ";
        out += render_steps(&c->xp[i]);
      }
      out += ")";
    }
  }
  return out;
}

std::string render_chain(const xpath_cond_t *c) {
  std::string out;
  for (; c != nullptr; c = c->next) {
    if (!out.empty()) out += "; ";
    out += render_cond(c);
  }
  return out;
}

// An alternative as "rel=R abs=B " and its steps "axis:'name'" joined by " / ",
// each with its predicate in [...] and its own comparison in {...}; "-" for a
// step without a name.
std::string render_steps(const xpath_node_t *first) {
  std::string out =
      "rel=" + std::to_string(first->rel) + " abs=" + std::to_string(first->abs) + " ";
  for (const xpath_node_t *s = first; s != nullptr; s = s->next) {
    if (s != first) out += " / ";
    out += std::to_string(s->axes) + ":";
    out += s->name != nullptr ? std::string(1, '\'').append(s->name).append(1, '\'') : "-";
    if (s->cond != nullptr) out.append("[").append(render_chain(s->cond)).append("]");
    if (s->xp_cond != nullptr) out.append("{").append(render_chain(s->xp_cond)).append("}");
  }
  return out;
}

// Compiles a private copy of expr and renders every alternative, or "error".
std::string compile(const char *expr, int context = 0) {
  std::vector<char> text(expr, expr + std::strlen(expr) + 1);
  xpath_node_t *xpath = nullptr;
  const int n = zrk_util_xml_parse_xpath(text.data(), &xpath, context);
  if (n < 0) {
    EXPECT_EQ(xpath, nullptr) << expr;
    return "error";
  }
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += " | ";
    out += render_steps(&xpath[i]);
  }
  zrk_util_xml_free_xpath(xpath, n);
  return out;
}

struct ShapeCase {
  const char *expr;
  int context;
  const char *shape;
};

class CompiledShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(CompiledShape, Matches) {
  const ShapeCase &c = GetParam();
  EXPECT_EQ(compile(c.expr, c.context), c.shape) << c.expr;
}

// Axis ids: 0 child, 1 descendant-or-self marker, 2 self, 3 parent, 4
// attribute, 5 descendant marker, 6 ancestor, 7/8 following/preceding-sibling,
// 9/10 following/preceding, 11 namespace, 12 ancestor-or-self. Kinds: 1 number,
// 2 string, 3 position, 4 first, 5 last, 10 path, 11 namespace-uri, 12
// local-name. Operators: 3 <, 4 >, 5 <=, 6 >=, 7 !=, 8 =, 9 +, 10 -.
const ShapeCase kShapes[] = {
    {"/a/b", 0, "rel=1 abs=1 0:'a' / 0:'b'"},
    {"//params/item", 0, "rel=1 abs=1 1:'params' / 0:- / 0:'params' / 0:'item'"},
    {"///params/item", 0, "rel=1 abs=1 1:'' / 0:- / 0:'params' / 0:'item'"},
    {"a | /b", 0, "rel=1 abs=0 0:'a' | rel=1 abs=1 0:'b'"},
    {"a/b | c", 0, "rel=1 abs=0 0:'a' / 0:'b' | rel=1 abs=0 0:'c'"},
    // `|` right after a name ends that name one character early.
    {"ab|c", 0, "rel=1 abs=0 0:'a' | rel=1 abs=0 0:'c'"},
    {"/a[2]", 0, "rel=1 abs=1 0:'a'[0,3,8,'2']"},
    {"/a[ 2 ]", 0, "rel=1 abs=1 0:'a'[0,3,8,'2 ']"},
    {"/a[@id='x']", 0, "rel=1 abs=1 0:'a'[0,10,0,-(rel=1 abs=0 4:'id'{0,2,8,'x'})]"},
    {"/a[@n='12']", 0, "rel=1 abs=1 0:'a'[0,10,0,-(rel=1 abs=0 4:'n'{0,1,8,'12'})]"},
    {"/a[@n=\"12a\"]", 0, "rel=1 abs=1 0:'a'[0,10,0,-(rel=1 abs=0 4:'n'{0,2,8,'12a'})]"},
    {"/a[last()-1]", 0, "rel=1 abs=1 0:'a'[0,5,10,'1']"},
    {"/a[first() + 2]", 0, "rel=1 abs=1 0:'a'[0,4,9,'2']"},
    {"/a[last()]", 0, "rel=1 abs=1 0:'a'[0,5,0,-]"},
    {"/a[position()=1 or position()=3]", 0, "rel=1 abs=1 0:'a'[0,3,8,'1'; 1,3,8,'3']"},
    {"/a[position()>=1 and position()<3]", 0, "rel=1 abs=1 0:'a'[0,3,6,'1'; 2,3,3,'3']"},
    // After `or`, a comparison on an attribute: its value is tested as a number before the
    // `]` ends it, so `1]` reads as text.
    {"/a[position()=1 or @x=1]", 0, "rel=1 abs=1 0:'a'[0,3,8,'1'; 1,2,8,'1']"},
    {"/a[@x='1' and @y='2']", 0,
     "rel=1 abs=1 0:'a'[0,10,0,-(rel=1 abs=0 4:'x'{0,1,8,'1'} | rel=2 abs=0 "
     "4:'y'{0,1,8,'2'})]"},
    {"/a[@x or @y]", 0, "rel=1 abs=1 0:'a'[0,10,0,-(rel=1 abs=0 4:'x' | rel=1 abs=0 4:'y')]"},
    {"x and y", 0, "rel=1 abs=0 0:'x and y'"},
    {"x and y", 1, "rel=1 abs=0 0:'x' | rel=2 abs=0 0:'y'"},
    {"x or y", 1, "rel=1 abs=0 0:'x' | rel=1 abs=0 0:'y'"},
    {"/a/b='5'", 0, "rel=1 abs=1 0:'a' / 0:'b'{0,1,8,'5'}"},
    {"/a/b!='x'", 0, "rel=1 abs=1 0:'a' / 0:'b'{0,2,7,'x'}"},
    {"/a/b!5", 0, "rel=1 abs=1 0:'a' / 0:'b'{0,1,7,'5'}"},
    {"/a/b == 5", 0, "rel=1 abs=1 0:'a' / 0:'b'{0,1,8,'5'}"},
    {"/a/b<5", 0, "rel=1 abs=1 0:'a' / 0:'b'{0,1,3,'5'}"},
    {"/a/b<=5", 0, "rel=1 abs=1 0:'a' / 0:'b'{0,1,5,'5'}"},
    {"/a/b>5", 0, "rel=1 abs=1 0:'a' / 0:'b'{0,1,4,'5'}"},
    {"/a/b>=\"v w\"", 0, "rel=1 abs=1 0:'a' / 0:'b'{0,2,6,'v w'}"},
    // A quoted keyword is a value, not a function.
    {"/a[@v='last()']", 0, "rel=1 abs=1 0:'a'[0,10,0,-(rel=1 abs=0 4:'v'{0,2,8,'last()'})]"},
    {"/a[local-name()='b']", 0, "rel=1 abs=1 0:'a'[0,12,8,'b']"},
    {"/a[namespace-uri()='urn:x']", 0, "rel=1 abs=1 0:'a'[0,11,8,'urn:x']"},
    {"/", 0, "rel=1 abs=1 0:''"},
    {"/r/..", 0, "rel=1 abs=1 0:'r' / 3:''"},
    {"/a[1]]", 0, "rel=1 abs=1 0:'a'[0,3,8,'1']"},
    // Axes.
    {"parent::x", 0, "rel=1 abs=0 3:'x'"},
    {"..", 0, "rel=1 abs=0 3:''"},
    {"self::x", 0, "rel=1 abs=0 2:'x'"},
    {".", 0, "rel=1 abs=0 2:''"},
    {"attribute::x", 0, "rel=1 abs=0 4:'x'"},
    {"@*", 0, "rel=1 abs=0 4:'*'"},
    {"ancestor::x", 0, "rel=1 abs=0 6:'x'"},
    {"ancestor-or-self::x", 0, "rel=1 abs=0 12:'x'"},
    {"following-sibling::x", 0, "rel=1 abs=0 7:'x'"},
    {"preceding-sibling::x", 0, "rel=1 abs=0 8:'x'"},
    {"following::x", 0, "rel=1 abs=0 9:'x'"},
    {"preceding::x", 0, "rel=1 abs=0 10:'x'"},
    {"namespace::x", 0, "rel=1 abs=0 11:'x'"},
    {"child::x", 0, "rel=1 abs=0 0:'x'"},
    {"unknown::x", 0, "rel=1 abs=0 0:'unknown::x'"},
    {"descendant::x", 0, "rel=1 abs=0 5:'x' / 0:'x'"},
    {"/descendant-or-self::x/@y", 0, "rel=1 abs=1 1:'x' / 0:'x' / 4:'y'"},
    {"a//b", 0, "rel=1 abs=0 0:'a' / 1:'b' / 0:- / 0:'b'"},
    {"/p:a/text()", 0, "rel=1 abs=1 0:'p:a' / 0:'text()'"},
    // Bytes above 0x7F are ordinary name characters.
    {"/\xc3\xa9t\xc3\xa9", 0, "rel=1 abs=1 0:'\xc3\xa9t\xc3\xa9'"},
    // A path right after `[` is the whole condition, absolute paths included.
    {"/a[/r/b]", 0, "rel=1 abs=1 0:'a'[0,10,0,-(rel=1 abs=1 0:'r' / 0:'b')]"},
    {"/a[b[c]]", 0,
     "rel=1 abs=1 0:'a'[0,10,0,-(rel=1 abs=0 0:'b'[0,10,0,-(rel=1 abs=0 "
     "0:'c')])]"},
    // Only the last bracket group of a step is kept.
    {"/a[1][2]", 0, "rel=1 abs=1 0:'a'[0,3,8,'2']"},
    {"/a[b][2]", 0, "rel=1 abs=1 0:'a'[0,3,8,'2']"},
    // A predicate without its `]` runs to the end of the text; its path is
    // never compiled.
    {"/a[1", 0, "rel=1 abs=1 0:'a'[0,3,8,'1']"},
    {"/a[@x='1'", 0, "rel=1 abs=1 0:'a'[0,10,0,-(none)]"},
    // A sub-path that does not compile leaves the condition without a path.
    {"/a[b='[']]", 0, "rel=1 abs=1 0:'a'[0,10,0,-(none)]"},
};

INSTANTIATE_TEST_SUITE_P(Expressions, CompiledShape, testing::ValuesIn(kShapes));

TEST(CompileErrors, StrayClosingBracketFailsAndLeavesTheResultUntouched) {
  for (const char *expr : {"]", "a]", "/a/b]", "a | b]"}) {
    std::vector<char> text(expr, expr + std::strlen(expr) + 1);
    xpath_node_t sentinel{};
    xpath_node_t *xpath = &sentinel;
    EXPECT_EQ(zrk_util_xml_parse_xpath(text.data(), &xpath, 0), -1) << expr;
    EXPECT_EQ(xpath, &sentinel) << expr;
  }
  xpath_node_t *xpath = nullptr;
  EXPECT_EQ(zrk_util_xml_parse_xpath(nullptr, &xpath, 0), -1);
}

TEST(CompileResult, CountsAlternativesAndPointsIntoTheText) {
  char text[] = "/a | b | //c";
  xpath_node_t *xpath = nullptr;
  ASSERT_EQ(zrk_util_xml_parse_xpath(text, &xpath, 0), 3);
  EXPECT_EQ(xpath[0].name, text + 1);
  EXPECT_EQ(text[2], '\0');  // the separator before `|` ends the name in place
  zrk_util_xml_free_xpath(xpath, 3);
}

// Sub-paths nest one compilation inside another; beyond what the id pool could ever evaluate
// (239 levels) the innermost condition keeps no path.
TEST(CompileResult, DeeplyNestedPredicatesStopAtTheEvaluableDepth) {
  constexpr int kLevels = 1000;
  std::string expr;
  for (int i = 0; i < kLevels; ++i) expr += "a[";
  expr += "a" + std::string(kLevels, ']');
  xpath_node_t *xpath = nullptr;
  ASSERT_EQ(zrk_util_xml_parse_xpath(expr.data(), &xpath, 0), 1);
  int compiled = 0;
  const xpath_cond_t *cond = xpath->cond;
  while (cond != nullptr && cond->func == ZRK_UTIL_XML_COND_PATH && cond->xp != nullptr) {
    ++compiled;
    cond = cond->xp->cond;
  }
  EXPECT_EQ(compiled, 239);
  ASSERT_NE(cond, nullptr);
  EXPECT_EQ(cond->func, ZRK_UTIL_XML_COND_PATH);
  EXPECT_EQ(cond->xp, nullptr);
  zrk_util_xml_free_xpath(xpath, 1);
}

TEST(AxisTable, EntriesInTheirMatchingOrder) {
  const struct {
    int id;
    const char *name;
  } expected[ZRK_UTIL_XML_XPATH_AXES_NB] = {
      {3, "parent::"},
      {3, ".."},
      {2, "self::"},
      {2, "."},
      {4, "attribute::"},
      {4, "@"},
      {6, "ancestor::"},
      {12, "ancestor-or-self::"},
      {7, "following-sibling::"},
      {8, "preceding-sibling::"},
      {9, "following::"},
      {10, "preceding::"},
      {11, "namespace::"},
      {0, "child::"},
  };
  for (int i = 0; i < ZRK_UTIL_XML_XPATH_AXES_NB; ++i) {
    EXPECT_EQ(zrk_util_xml_xpath_axes[i].id, expected[i].id) << i;
    EXPECT_STREQ(zrk_util_xml_xpath_axes[i].name, expected[i].name) << i;
  }
}

TEST(SetAxes, CountsOnlyLeadingSlashesAndDescendantPrefixes) {
  const struct {
    const char *text;
    int offset;
  } cases[] = {{"/a", 1},
               {"//a", 1},
               {"///a", 2},
               {"descendant::a", 12},
               {"/descendant-or-self::a", 21},
               {"child::a", 0},
               {"@a", 0}};
  for (const auto &c : cases) {
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    xpath_node_t *node = static_cast<xpath_node_t *>(std::calloc(1, sizeof(xpath_node_t)));
    int offset = 0;
    xpath_node_t *last = zrk_util_xml_set_axes(node, text.data(), &offset);
    EXPECT_EQ(offset, c.offset) << c.text;
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->name, "a") << c.text;
    zrk_util_xml_free_xpath(node, 1);
  }
}

TEST(IsNumber, StopsAtSeparatorEndOrQuote) {
  const struct {
    const char *text;
    int number;
  } cases[] = {{"12", 1}, {"12'", 1}, {"1.5\"", 1}, {"-3 and", 1}, {"", 1},
               {"'", 1},  {" ", 1},   {"12a", 0},   {"x", 0},      {"1]", 0}};
  for (const auto &c : cases) {
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    EXPECT_EQ(zrk_util_xml_is_number(text.data()), c.number) << '"' << c.text << '"';
  }
}

}  // namespace
