// XPath engine: compiles an expression of the supported subset into step and condition records
// and evaluates it over a loaded tree.
//
// Compiler. One left-to-right scan driven by the character dispatch table: each character (or
// keyword) goes to a handler that updates the compile context. The scan works in place: handlers
// overwrite delimiters with NUL and the records keep pointers into the text, which must
// therefore be writable and outlive them. A predicate's sub-path is compiled, with `or`/`and`
// separating alternatives, when its closing `]` is reached.
//
// Evaluator. Every evaluation takes ids from the pool in the document node's marking table and
// marks the nodes it collects, so that no node is collected twice under the same id; every mark
// and id is given back before the call returns. The pool and the marks are guarded by the
// document's mutex, held only for the duration of each pool operation. Answer arrays come from
// the returned-memory registry.

#include "util_xml_xpath.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util_resource_internal.h"
#include "util_xml.h"
#include "util_xml_internal.h"
#include "util_xml_load_internal.h"
#include "util_xml_utils.h"

const xpath_axes_t zrk_util_xml_xpath_axes[ZRK_UTIL_XML_XPATH_AXES_NB] = {
    {ZRK_UTIL_XML_AXIS_PARENT, "parent::"},
    {ZRK_UTIL_XML_AXIS_PARENT, ".."},
    {ZRK_UTIL_XML_AXIS_SELF, "self::"},
    {ZRK_UTIL_XML_AXIS_SELF, "."},
    {ZRK_UTIL_XML_AXIS_ATTRIBUTE, "attribute::"},
    {ZRK_UTIL_XML_AXIS_ATTRIBUTE, "@"},
    {ZRK_UTIL_XML_AXIS_ANCESTOR, "ancestor::"},
    {ZRK_UTIL_XML_AXIS_ANCESTOR_OR_SELF, "ancestor-or-self::"},
    {ZRK_UTIL_XML_AXIS_FOLLOWING_SIBLING, "following-sibling::"},
    {ZRK_UTIL_XML_AXIS_PRECEDING_SIBLING, "preceding-sibling::"},
    {ZRK_UTIL_XML_AXIS_FOLLOWING, "following::"},
    {ZRK_UTIL_XML_AXIS_PRECEDING, "preceding::"},
    {ZRK_UTIL_XML_AXIS_NAMESPACE, "namespace::"},
    {ZRK_UTIL_XML_AXIS_CHILD, "child::"},
};

namespace {

constexpr int kFirstId = 16;
constexpr int kLastId = 254;

// Predicates nest by compiling their sub-paths recursively. Evaluation can never go deeper
// than the id pool allows (one id per level), so deeper sub-paths are refused at compile time:
// their condition keeps no path and is false, as it would be when evaluated.
constexpr int kMaxNesting = kLastId - kFirstId + 1;
thread_local int compile_depth = 0;

constexpr char kDescendantOrSelf[] = "descendant-or-self::";
constexpr char kDescendant[] = "descendant::";

// A text handed out by the accessors, given back to the registry when it goes out of scope.
class RegistryText {
 public:
  explicit RegistryText(char *text) noexcept : text_(text) {}
  RegistryText(const RegistryText &) = delete;
  RegistryText &operator=(const RegistryText &) = delete;
  ~RegistryText() {
    if (text_ != nullptr) zrk_util_xml_release(text_);
  }
  // The text, or the empty text when the accessor gave nothing.
  char *str() const noexcept { return text_ != nullptr ? text_ : empty_; }

 private:
  char *text_;
  static inline char empty_[1] = {0};
};

// A table of small results keyed by two pointers and an integer (open addressing, capacity a
// power of two, grown by doubling). It only remembers work already done: when it cannot grow,
// add records nothing and the work is simply done again.
class PairTable {
 public:
  PairTable() noexcept = default;
  PairTable(const PairTable &) = delete;
  PairTable &operator=(const PairTable &) = delete;
  ~PairTable() { std::free(slots_); }

  // Whether the key was recorded; its value goes to *value.
  bool find(const void *a, const void *b, int c, int *value) const noexcept {
    if (capacity_ == 0) return false;
    for (std::size_t i = hash(a, b, c) & (capacity_ - 1); slots_[i].a != nullptr;
         i = (i + 1) & (capacity_ - 1)) {
      const Slot &s = slots_[i];
      if (s.a == a && s.b == b && s.c == c) {
        *value = s.value;
        return true;
      }
    }
    return false;
  }

  // Records a key that is not there yet (a must not be null); false when it cannot grow.
  bool add(const void *a, const void *b, int c, int value) noexcept {
    if (used_ * 2 >= capacity_ && !grow()) return false;
    std::size_t i = hash(a, b, c) & (capacity_ - 1);
    while (slots_[i].a != nullptr) i = (i + 1) & (capacity_ - 1);
    slots_[i] = Slot{a, b, c, value};
    ++used_;
    return true;
  }

  bool empty() const noexcept { return used_ == 0; }
  std::size_t size() const noexcept { return used_; }

  // Forgets every key and gives the slots back.
  void reset() noexcept {
    std::free(slots_);
    slots_ = nullptr;
    capacity_ = used_ = 0;
  }

 private:
  struct Slot {
    const void *a;
    const void *b;
    int c;
    int value;
  };

  static std::size_t hash(const void *a, const void *b, int c) noexcept {
    // Node pointers share their low bits (allocation alignment): every input bit is spread
    // over the whole word before the table's mask takes the low bits.
    auto h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(a));
    h ^= static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(b)) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint64_t>(static_cast<unsigned>(c)) << 32;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
  }

  bool grow() noexcept {
    const std::size_t capacity = capacity_ == 0 ? 64 : capacity_ * 2;
    auto *slots = static_cast<Slot *>(std::calloc(capacity, sizeof(Slot)));
    if (slots == nullptr) return false;
    for (std::size_t j = 0; j < capacity_; ++j) {
      if (slots_[j].a == nullptr) continue;
      std::size_t i = hash(slots_[j].a, slots_[j].b, slots_[j].c) & (capacity - 1);
      while (slots[i].a != nullptr) i = (i + 1) & (capacity - 1);
      slots[i] = slots_[j];
    }
    std::free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }

  Slot *slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

// Work an evaluation need not repeat. A walk of a step chain depends only on its step (and that
// step's axis, which the following and preceding axes switch for their search below), its
// context, whether the descent is on and the id it collects under, and the marks keep every
// answer once; so a walk met again can only find answers already collected, and is skipped.
// Only walks that can be met again are recorded, so that what an evaluation keeps grows with
// its result and the intermediate node sets, not with the document:
//  - descents (`//`, `descendant::`): a descent from a context covers the whole subtree, so one
//    started below a context whose descent of the same step was recorded is skipped, and a
//    descent that reaches a recorded context skips its subtree. Only the contexts where a
//    descent starts are recorded.
//  - the other walks of a step whose contexts may come more than once: behind an axis that
//    leaves the subtree of its context (parent, ancestors, siblings, following, preceding,
//    namespace) or behind a second descent, whose contexts may nest.
//  - paths: whether a predicate's sub-path selects something from a candidate depends only on
//    the condition and the candidate; recorded for sub-paths that can reach beyond the
//    candidate's own subtree (those are the ones nested predicates would evaluate again and
//    again). One table for the outermost evaluation, shared by the sub-paths inside it.
//  - positions: position(), first() and last() count a candidate's siblings once per parent and
//    step, for the parent whose children the step is testing.
// One set of tables per evaluation (a predicate's sub-path has its own, its ids being reused).
constexpr int kPositionSteps = 16;  // steps with their own position table, per evaluation

struct StepPositions {
  const xpath_node_t *step = nullptr;
  const node_t *parent = nullptr;  // whose children the table holds
  PairTable table;                 // (child, 0): position by name; (child, 1): among its kind
  int elements = 0;                // element children of the parent, for last()
};

// The candidate a step tested last under one parent, and its position: candidates of a child
// step come in sibling order, so the next one's position follows from counting the siblings in
// between, without a table. A parent whose candidates come in another order turns to the table.
struct PositionCursor {
  const xpath_node_t *step = nullptr;
  const node_t *parent = nullptr;
  const node_t *last = nullptr;  // null: no candidate under this parent yet
  int position = 0;
  std::string name;   // the last candidate's name (steps counting by name)
  int kind = 0;       // its kind (`*` steps, counting by kind)
  int elements = -1;  // element children of the parent, once counted (for last())
  bool out_of_order = false;
};

struct Memo {
  PairTable *walks = nullptr;      // recorded walks (key: step, context, axis/descent/id)
  PairTable *roots = nullptr;      // contexts where a descent started (same key)
  PairTable *repeating = nullptr;  // steps whose contexts may come more than once
  PairTable *paths = nullptr;
  StepPositions *positions = nullptr;  // kPositionSteps tables
  PositionCursor *cursors = nullptr;   // kPositionSteps cursors
  node_t *root = nullptr;              // the document node of the evaluation
  const char *number_text = nullptr;   // the value text read last by value_number
  double number_value = 0.0;
  bool failed = false;  // the walk ran out of memory: the evaluation fails
  // The evaluation has one alternative: its walk is the only one under its id.
  bool sole = false;
  // Its answers were collected without marks (see descent_by_name).
  bool unmarked = false;
};
thread_local Memo memo;

int walk_key(const xpath_node_t *xp, int ignore, int req_id) noexcept {
  return (xp->axes & 0xFF) << 16 | (ignore & 1) << 8 | (req_id & 0xFF);
}

bool leaves_subtree(int axes) noexcept {
  return axes != ZRK_UTIL_XML_AXIS_CHILD && axes != ZRK_UTIL_XML_AXIS_ATTRIBUTE &&
         axes != ZRK_UTIL_XML_AXIS_SELF && axes != ZRK_UTIL_XML_AXIS_DESCENDANT_OR_SELF &&
         axes != ZRK_UTIL_XML_AXIS_DESCENDANT;
}

bool is_descent(int axes) noexcept {
  return axes == ZRK_UTIL_XML_AXIS_DESCENDANT_OR_SELF || axes == ZRK_UTIL_XML_AXIS_DESCENDANT;
}

// Installs an evaluation's tables for its duration, restoring the enclosing ones, and marks the
// steps of its alternatives whose contexts may come more than once.
class MemoScope {
 public:
  MemoScope(const xpath_node_t *xpath, int index, node_t *root) noexcept : outer_(memo) {
    memo.root = root;
    memo.failed = false;
    memo.sole = index == 1;
    memo.unmarked = false;
    memo.number_text = nullptr;
    memo.walks = &walks_;
    memo.roots = &roots_;
    memo.repeating = &repeating_;
    memo.positions = positions_;
    memo.cursors = cursors_;
    if (memo.paths == nullptr) memo.paths = &paths_;
    for (int i = 0; i < index; ++i) {
      bool repeats = false;
      int descents = 0;
      for (const xpath_node_t *step = &xpath[i]; step != nullptr; step = step->next) {
        if (repeats) repeating_.add(step, nullptr, 0, 1);
        if (is_descent(step->axes) && ++descents > 1) repeats = true;
        if (leaves_subtree(step->axes)) repeats = true;
      }
    }
  }
  MemoScope(const MemoScope &) = delete;
  MemoScope &operator=(const MemoScope &) = delete;
  // A nested evaluation that failed fails the one around it.
  ~MemoScope() {
    const bool failed = memo.failed;
    memo = outer_;
    memo.failed = memo.failed || failed;
  }

 private:
  Memo outer_;
  zrk_util::FileReadAhead read_ahead_;
  PairTable walks_;
  PairTable roots_;
  PairTable repeating_;
  PairTable paths_;
  StepPositions positions_[kPositionSteps];
  PositionCursor cursors_[kPositionSteps];
};

constexpr int kCoverSearch = 256;  // ancestors searched for a descent that covers a context

bool recorded(const PairTable *table, const void *a, const void *b, int c) noexcept {
  int unused = 0;
  return table != nullptr && !table->empty() && table->find(a, b, c, &unused);
}

// True the first time the walk is met during the evaluation (then recorded when it can be met
// again). `inner` is a step of a descent already under way from an ancestor.
bool first_walk(const xpath_node_t *xp, const node_t *context, int ignore, int req_id,
                bool inner) noexcept {
  const int key = walk_key(xp, ignore, req_id);
  if (ignore == 1) {
    // Inside a descent only another descent's start can be met, once there are several.
    if (inner)
      return memo.roots == nullptr || memo.roots->size() < 2 ||
             !recorded(memo.roots, xp, context, key);
    if (memo.roots == nullptr) return true;
    // The search for a covering descent looks a bounded way up, so that starting descents
    // along a deep chain stays linear; one not found only means a subtree is walked again,
    // the marks keeping every answer once.
    int levels = kCoverSearch;
    for (const node_t *up = context; up != nullptr && levels-- > 0; up = up->prnt)
      if (recorded(memo.roots, xp, up, key)) return false;
    memo.roots->add(xp, context, key, 1);
    return true;
  }
  if (!recorded(memo.repeating, xp, nullptr, 0)) return true;
  if (recorded(memo.walks, xp, context, key)) return false;
  memo.walks->add(xp, context, key, 1);
  return true;
}

// Whether a sub-path can select nodes outside the candidate's own subtree.
bool reaches_out(const xpath_cond_t *c) noexcept {
  if (c->xp == nullptr) return false;
  for (int i = 0; i < c->func2; ++i) {
    if (c->xp[i].abs != 0) return true;
    for (const xpath_node_t *step = &c->xp[i]; step != nullptr; step = step->next) {
      if (leaves_subtree(step->axes) || is_descent(step->axes)) return true;
      for (const xpath_cond_t *inner = step->cond; inner != nullptr; inner = inner->next)
        if (reaches_out(inner)) return true;
    }
  }
  return false;
}

// The name that positions compare, whole.
std::string_view position_name(node_t *n) noexcept {
  const char *view = nullptr;
  const int len = zrk_util_xml_name_view(n, &view);
  if (len <= 0) return {};
  return {view, static_cast<std::size_t>(len)};
}

// The table of candidat's parent for step xn, filled in one pass over the parent's children;
// null when it cannot be had (the caller then counts directly). A step with a name keeps only
// the children that can pass its test (whose name is the step's name, or its part after the
// prefix), every child still counting towards the positions; other steps keep every child.
StepPositions *positions_for(const xpath_node_t *xn, node_t *candidat) noexcept {
  if (memo.positions == nullptr || candidat->prnt == nullptr ||
      (candidat->type & ZRK_UTIL_XML_ATTRIBUTE) != 0)
    return nullptr;
  StepPositions *entry = nullptr;
  for (int i = 0; i < kPositionSteps && entry == nullptr; ++i)
    if (memo.positions[i].step == xn || memo.positions[i].step == nullptr)
      entry = &memo.positions[i];
  if (entry == nullptr) return nullptr;
  entry->step = xn;
  node_t *parent = candidat->prnt;
  if (entry->parent == parent) return entry;
  entry->parent = nullptr;
  entry->table.reset();
  entry->elements = 0;
  const char *test = xn != nullptr ? xn->name : nullptr;
  const bool star = test != nullptr && test[0] == '*';
  const bool named = test != nullptr && !star && test[0] != '\0' &&
                     std::strchr(test, '(') == nullptr && xn->axes != ZRK_UTIL_XML_AXIS_SELF &&
                     xn->axes != ZRK_UTIL_XML_AXIS_PARENT;
  std::string_view whole, local;
  if (named) {
    whole = test;
    const std::size_t colon = whole.find(':');
    local = colon == std::string_view::npos ? whole : whole.substr(colon + 1);
  }
  try {
    std::unordered_map<std::string, int> by_name;
    int by_kind[16] = {};
    for (node_t *c = parent->chld; c != nullptr && c != c->sibl; c = c->sibl) {
      const int kind = c->type & ZRK_UTIL_XML_KIND_MASK;
      if (kind == ZRK_UTIL_XML_ELEMENT) ++entry->elements;
      if (star) {
        const int slot = kind != 0 ? __builtin_ctz(static_cast<unsigned>(kind)) & 15 : 0;
        if (!entry->table.add(c, nullptr, 1, ++by_kind[slot])) return nullptr;
        continue;
      }
      const std::string_view name = position_name(c);
      if (named && name != whole && name != local) continue;
      const int position = ++by_name[std::string(name)];
      if (!entry->table.add(c, nullptr, 0, position)) return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
  entry->parent = parent;
  return entry;
}

zrk_util_xml_xpath_ctx_t *ctx_of(void *data) noexcept {
  return static_cast<zrk_util_xml_xpath_ctx_t *>(data);
}

bool in_quotes(const zrk_util_xml_xpath_ctx_t *ctx) noexcept {
  return ctx->quoted != 0 || ctx->dquoted != 0;
}

bool is_sep(char c) noexcept { return zrk_util_xml_is_separator(c) != 0; }

// The character right before chunk, or null when chunk starts the scanned text (or the start is
// unknown): nothing before the text is ever read or written.
char *before(const zrk_util_xml_xpath_ctx_t *ctx, char *chunk) noexcept {
  return (ctx->text != nullptr && chunk > ctx->text) ? chunk - 1 : nullptr;
}

xpath_node_t *new_step() noexcept {
  return static_cast<xpath_node_t *>(std::calloc(1, sizeof(xpath_node_t)));
}

xpath_cond_t *new_condition() noexcept {
  return static_cast<xpath_cond_t *>(std::calloc(1, sizeof(xpath_cond_t)));
}

// A new alternative: the array of first steps grows by one zeroed record with `rel`, which
// becomes the step being built. Records are moved, so nothing may keep a pointer into the old
// array except new_node, which is reset here.
int add_alternative(zrk_util_xml_xpath_ctx_t *ctx, char rel) noexcept {
  if (ctx->nbpath >= INT_MAX - 1) return -1;
  const std::size_t n = static_cast<std::size_t>(ctx->nbpath);
  auto *grown = static_cast<xpath_node_t *>(std::calloc(n + 1, sizeof(xpath_node_t)));
  if (grown == nullptr) return -1;
  std::memcpy(grown, ctx->first_node, n * sizeof(xpath_node_t));
  std::free(ctx->first_node);
  grown[n].rel = rel;
  ctx->first_node = grown;
  ctx->new_node = &grown[n];
  ctx->nbpath += 1;
  ctx->wait_first_node = 1;
  return 0;
}

// `or`/`and`: rel 1 or 2. The keyword must stand between two separators.
int condition_keyword(char *chunk, void *data, const char *keyword, char rel) noexcept {
  auto *ctx = ctx_of(data);
  if (in_quotes(ctx)) return 0;
  const std::size_t len = std::strlen(keyword);
  if (std::strncmp(chunk, keyword, len) != 0) return 0;
  char *prev = before(ctx, chunk);
  if (prev == nullptr || !is_sep(*prev) || !is_sep(chunk[len])) return 0;
  if (ctx->bracket == 0) {
    if (ctx->context != 1) return 0;
    *prev = '\0';
    if (add_alternative(ctx, rel) < 0) return -1;
  } else {
    xpath_cond_t *cond = ctx->new_cond;
    if (cond == nullptr || cond->func == ZRK_UTIL_XML_COND_PATH) return 0;
    *prev = '\0';
    xpath_cond_t *next = new_condition();
    if (next == nullptr) return -1;
    next->rel = rel;
    next->arg1 = chunk + len + 1;
    cond->next = next;
    ctx->new_cond = next;
  }
  ctx->shorten_cond = 0;
  return static_cast<int>(len);
}

// `+` and `-` after first() or last().
int arithmetic(char *chunk, void *data, char op) noexcept {
  auto *ctx = ctx_of(data);
  xpath_cond_t *cond = ctx->new_cond;
  if (ctx->bracket == 0 || in_quotes(ctx) || cond == nullptr ||
      cond->func == ZRK_UTIL_XML_COND_PATH)
    return 0;
  if (cond->func == ZRK_UTIL_XML_COND_FIRST || cond->func == ZRK_UTIL_XML_COND_LAST) cond->op = op;
  chunk[0] = '\0';
  int consumed = 1;
  if (is_sep(chunk[1])) {
    chunk[1] = '\0';
    consumed = 2;
  }
  cond->arg2 = chunk + consumed;
  ctx->shorten_cond = 0;
  return consumed;
}

struct HandlerEntry {
  const char *key;
  zrk_util_xml_parse_func func;
};

// Registration order matters where keys share a first character (last() before local-name()).
const HandlerEntry kHandlers[] = {
    {" ", _util_func_xpath_ignore},
    {"\t", _util_func_xpath_ignore},
    {"\n", _util_func_xpath_ignore},
    {"\r", _util_func_xpath_ignore},
    {"\"", _util_func_xpath_dquote},
    {"'", _util_func_xpath_quote},
    {"/", _util_func_xpath_new_node},
    {"(", _util_func_xpath_open_parenthesys},
    {")", _util_func_xpath_close_parenthesys},
    {"[", _util_func_xpath_open_brackets},
    {"]", _util_func_xpath_close_brackets},
    {"=", _util_func_xpath_operator_equal},
    {">", _util_func_xpath_operator_sup},
    {"<", _util_func_xpath_operator_inf},
    {"!", _util_func_xpath_operator_diff},
    {"0", _util_func_xpath_number},
    {"1", _util_func_xpath_number},
    {"2", _util_func_xpath_number},
    {"3", _util_func_xpath_number},
    {"4", _util_func_xpath_number},
    {"5", _util_func_xpath_number},
    {"6", _util_func_xpath_number},
    {"7", _util_func_xpath_number},
    {"8", _util_func_xpath_number},
    {"9", _util_func_xpath_number},
    {"+", _util_func_xpath_operator_add},
    {"-", _util_func_xpath_operator_subs},
    {"|", _util_func_xpath_path_or},
    {"or", _util_func_xpath_condition_or},
    {"and", _util_func_xpath_condition_and},
    {"position()", _util_func_xpath_position},
    {"first()", _util_func_xpath_first},
    {"last()", _util_func_xpath_last},
    {"namespace-uri()", _util_func_xpath_nsuri},
    {"local-name()", _util_func_xpath_lname},
    {"", _util_func_xpath_default},
};

zrk_util_xml_parser_item_t *build_table() noexcept {
  zrk_util_xml_parser_item_t *table = zrk_util_xml_parser_allocate();
  if (table == nullptr) return nullptr;
  for (const HandlerEntry &entry : kHandlers) {
    char key[16];
    std::strncpy(key, entry.key, sizeof key - 1);
    key[sizeof key - 1] = '\0';
    table = zrk_util_xml_append_parser_item(table, key, entry.func);
  }
  return zrk_util_xml_parser_prepare(table);
}

}  // namespace

extern "C" {

// ---- Compiler ---------------------------------------------------------------------------

int zrk_util_xml_is_number(const char *input) noexcept {
  if (input == nullptr) return 0;
  char *end = nullptr;
  static_cast<void>(std::strtod(input, &end));
  // When strtod reads nothing, end is input: the text's own first character decides.
  const char stop = *end;
  return (stop == '\0' || stop == '"' || stop == '\'' || is_sep(stop)) ? 1 : 0;
}

xpath_node_t *zrk_util_xml_set_axes(xpath_node_t *node, char *axes, int *offset) noexcept {
  if (node == nullptr || axes == nullptr || offset == nullptr) return node;
  char *text = axes;
  for (;;) {
    if (text[0] == '/') {
      text[0] = '\0';  // ends the previous step's name
      *offset += 1;
      if (text[1] == '/') {
        // `//`: marker, then a node-test step that accepts any node, then the written step.
        node->axes = ZRK_UTIL_XML_AXIS_DESCENDANT_OR_SELF;
        node->name = text + 2;
        xpath_node_t *test = new_step();
        if (test == nullptr) return nullptr;
        node->next = test;
        if (text[2] == '\0') return node;
        xpath_node_t *step = new_step();
        if (step == nullptr) return nullptr;
        test->next = step;
        node = step;
        text += 2;
        continue;
      }
      text += 1;
    }
    const bool or_self = std::strncmp(text, kDescendantOrSelf, sizeof kDescendantOrSelf - 1) == 0;
    if (or_self || std::strncmp(text, kDescendant, sizeof kDescendant - 1) == 0) {
      const int len =
          static_cast<int>(or_self ? sizeof kDescendantOrSelf - 1 : sizeof kDescendant - 1);
      node->axes = or_self ? ZRK_UTIL_XML_AXIS_DESCENDANT_OR_SELF : ZRK_UTIL_XML_AXIS_DESCENDANT;
      node->name = text + len;
      *offset += len;
      text += len;
      xpath_node_t *step = new_step();
      if (step == nullptr) return nullptr;
      node->next = step;
      node = step;
      continue;
    }
    node->axes = ZRK_UTIL_XML_AXIS_CHILD;
    node->name = text;
    for (const xpath_axes_t &axis : zrk_util_xml_xpath_axes) {
      const std::size_t len = std::strlen(axis.name);
      if (std::strncmp(text, axis.name, len) == 0) {
        node->axes = axis.id;
        node->name = text + len;
        break;
      }
    }
    return node;
  }
}

int _util_func_xpath_ignore(zrk_util_xml_parser_item_t *, char *, void *) noexcept { return 1; }

int _util_func_xpath_quote(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  auto *ctx = ctx_of(data);
  if (ctx->dquoted == 0) {
    if (ctx->quoted != 0 && ctx->content_quoted == 1) {
      ctx->content_quoted = 0;
      chunk[0] = '\0';  // ends the value
    }
    ctx->quoted ^= 1;
  }
  ctx->shorten_cond = 0;
  return 1;
}

int _util_func_xpath_dquote(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  auto *ctx = ctx_of(data);
  if (ctx->quoted == 0) {
    if (ctx->dquoted != 0 && ctx->content_quoted == 2) {
      ctx->content_quoted = 0;
      chunk[0] = '\0';
    }
    ctx->dquoted ^= 1;
  }
  ctx->shorten_cond = 0;
  return 1;
}

int _util_func_xpath_open_parenthesys(zrk_util_xml_parser_item_t *, char *, void *data) noexcept {
  auto *ctx = ctx_of(data);
  if (!in_quotes(ctx)) ctx->parenthesys ^= 1;
  ctx->shorten_cond = 0;
  return 1;
}

int _util_func_xpath_close_parenthesys(zrk_util_xml_parser_item_t *, char *, void *data) noexcept {
  return _util_func_xpath_open_parenthesys(nullptr, nullptr, data);
}

int _util_func_xpath_new_node(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  auto *ctx = ctx_of(data);
  // Declining leaves the state as it is, so that a path right after `[` is still recognised
  // as the whole condition by the default handler.
  if (in_quotes(ctx) || ctx->parenthesys != 0 || ctx->bracket != 0) return 0;
  if (ctx->is_first_node != 0) {
    ctx->new_node = ctx->first_node;
    ctx->new_node->abs = 1;
  } else if (ctx->wait_first_node != 0) {
    ctx->new_node->abs = 1;
  } else {
    xpath_node_t *step = new_step();
    if (step == nullptr) return -1;
    while (ctx->new_node->next != nullptr) ctx->new_node = ctx->new_node->next;
    ctx->new_node->next = step;
    ctx->new_node = step;
  }
  ctx->is_first_node = 0;
  ctx->wait_first_node = 0;
  int offset = 0;
  xpath_node_t *last = zrk_util_xml_set_axes(ctx->new_node, chunk, &offset);
  if (last == nullptr) return -1;
  ctx->new_node = last;
  ctx->shorten_cond = 0;
  // The character after the slashes and prefixes is passed over too, unless the text ends.
  return chunk[offset] != '\0' ? offset + 1 : offset;
}

int _util_func_xpath_default(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  auto *ctx = ctx_of(data);
  const bool nested = in_quotes(ctx) || ctx->parenthesys != 0 || ctx->bracket != 0;
  if (ctx->is_first_node != 0 || ctx->wait_first_node != 0) {
    ctx->shorten_cond = 0;
    if (nested) return 1;
    ctx->is_first_node = 0;
    ctx->wait_first_node = 0;
    int offset = 0;
    xpath_node_t *last = zrk_util_xml_set_axes(ctx->new_node, chunk, &offset);
    if (last == nullptr) return -1;
    ctx->new_node = last;
    return offset > 1 ? offset : 1;
  }
  xpath_cond_t *cond = ctx->new_cond;
  if (ctx->bracket != 0 && !in_quotes(ctx) && cond != nullptr &&
      cond->func != ZRK_UTIL_XML_COND_PATH && ctx->shorten_cond != 0) {
    // A path right after `[`: the condition's text runs to the `]` that closes this predicate
    // (or to the end of the text when it is missing).
    cond->func = ZRK_UTIL_XML_COND_PATH;
    cond->arg1 = chunk;
    int depth = 1;
    char *p = chunk;
    for (; *p != '\0'; ++p) {
      if (*p == '[') {
        ++depth;
      } else if (*p == ']' && --depth == 0) {
        break;
      }
    }
    ctx->shorten_cond = 0;
    const long consumed = p - chunk;
    return consumed > 0 ? static_cast<int>(consumed < INT_MAX ? consumed : INT_MAX) : 1;
  }
  ctx->shorten_cond = 0;
  return 1;
}

int _util_func_xpath_number(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  auto *ctx = ctx_of(data);
  xpath_cond_t *cond = ctx->new_cond;
  if (ctx->bracket == 0 || in_quotes(ctx) || cond == nullptr ||
      cond->func == ZRK_UTIL_XML_COND_PATH || ctx->shorten_cond == 0)
    return 0;
  // `[n]` is `[position()=n]`.
  cond->func = ZRK_UTIL_XML_COND_POSITION;
  cond->op = ZRK_UTIL_XML_OP_EQ;
  cond->arg2 = chunk;
  int consumed = 0;
  while (consumed < INT_MAX && chunk[consumed] >= '0' && chunk[consumed] <= '9') ++consumed;
  ctx->shorten_cond = 0;
  return consumed;
}

int _util_func_xpath_operators(zrk_util_xml_parser_item_t *, char *chunk, void *data, char op,
                               char operator_bis) noexcept {
  auto *ctx = ctx_of(data);
  if (in_quotes(ctx)) return 0;
  xpath_cond_t *target = nullptr;
  if (ctx->bracket != 0) {
    target = ctx->new_cond;
    if (target == nullptr || target->func == ZRK_UTIL_XML_COND_PATH) return 0;
  } else {
    target = new_condition();
    if (target == nullptr) return -1;
    zrk_util_xml_free_xcond(ctx->new_node->xp_cond);
    ctx->new_node->xp_cond = target;
  }
  target->op = op;
  char *prev = before(ctx, chunk);
  chunk[0] = '\0';
  if (prev != nullptr && is_sep(*prev)) *prev = '\0';
  int consumed = 1;
  if (chunk[1] == '=') {
    chunk[1] = '\0';
    consumed = 2;
    target->op = operator_bis;
  }
  if (is_sep(chunk[consumed])) {
    chunk[consumed] = '\0';
    ++consumed;
  }
  // The value runs on to the end of the text until a closing quote, a `]` or the separator
  // before `or`/`and` ends it; an opening quote is passed over here and flips its flag later.
  char *value = chunk + consumed;
  if (*value == '"') {
    ctx->content_quoted = 2;
    ++value;
  } else if (*value == '\'') {
    ctx->content_quoted = 1;
    ++value;
  }
  target->arg2 = value;
  if (target->func == ZRK_UTIL_XML_COND_NONE)
    target->func =
        zrk_util_xml_is_number(value) != 0 ? ZRK_UTIL_XML_COND_NUMBER : ZRK_UTIL_XML_COND_STRING;
  ctx->shorten_cond = 0;
  return consumed;
}

int _util_func_xpath_operator_equal(zrk_util_xml_parser_item_t *parser, char *chunk,
                                    void *data) noexcept {
  return _util_func_xpath_operators(parser, chunk, data, ZRK_UTIL_XML_OP_EQ, ZRK_UTIL_XML_OP_EQ);
}

int _util_func_xpath_operator_sup(zrk_util_xml_parser_item_t *parser, char *chunk,
                                  void *data) noexcept {
  return _util_func_xpath_operators(parser, chunk, data, ZRK_UTIL_XML_OP_GT, ZRK_UTIL_XML_OP_GE);
}

int _util_func_xpath_operator_inf(zrk_util_xml_parser_item_t *parser, char *chunk,
                                  void *data) noexcept {
  return _util_func_xpath_operators(parser, chunk, data, ZRK_UTIL_XML_OP_LT, ZRK_UTIL_XML_OP_LE);
}

int _util_func_xpath_operator_diff(zrk_util_xml_parser_item_t *parser, char *chunk,
                                   void *data) noexcept {
  return _util_func_xpath_operators(parser, chunk, data, ZRK_UTIL_XML_OP_NE, ZRK_UTIL_XML_OP_NE);
}

int _util_func_xpath_operator_add(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  return arithmetic(chunk, data, ZRK_UTIL_XML_OP_ADD);
}

int _util_func_xpath_operator_subs(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  return arithmetic(chunk, data, ZRK_UTIL_XML_OP_SUB);
}

int _util_func_xpath_path_or(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  auto *ctx = ctx_of(data);
  if (ctx->bracket != 0 || in_quotes(ctx)) return 0;
  char *prev = before(ctx, chunk);
  if (prev != nullptr) *prev = '\0';  // ends the previous alternative's last name
  if (add_alternative(ctx, 1) < 0) return -1;
  ctx->shorten_cond = 0;
  return 1;
}

int _util_func_xpath_condition_or(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  return condition_keyword(chunk, data, "or", 1);
}

int _util_func_xpath_condition_and(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  return condition_keyword(chunk, data, "and", 2);
}

int _util_func_xpath_open_brackets(zrk_util_xml_parser_item_t *, char *chunk, void *data) noexcept {
  auto *ctx = ctx_of(data);
  if (in_quotes(ctx)) {
    ctx->shorten_cond = 0;
    return 1;
  }
  xpath_cond_t *cond = new_condition();
  if (cond == nullptr) return -1;
  ctx->bracket ^= 1;
  chunk[0] = '\0';  // ends the step's name
  cond->arg1 = chunk + 1;
  // Only the last bracket group of a step is kept; an earlier one is freed.
  zrk_util_xml_free_xcond(ctx->new_node->cond);
  ctx->new_node->cond = cond;
  ctx->new_cond = cond;
  ctx->shorten_cond = 1;
  return 1;
}

int _util_func_xpath_close_brackets(zrk_util_xml_parser_item_t *, char *chunk,
                                    void *data) noexcept {
  auto *ctx = ctx_of(data);
  ctx->shorten_cond = 0;
  if (in_quotes(ctx)) return 1;
  ctx->bracket ^= 1;
  chunk[0] = '\0';
  xpath_cond_t *cond = ctx->new_cond;
  if (cond == nullptr) return -1;
  // The sub-path is compiled once, at the `]` that closes its predicate. When it does not
  // compile, or has more alternatives than the record can count, the condition keeps no path
  // and is false.
  if (cond->func == ZRK_UTIL_XML_COND_PATH && cond->xp == nullptr && ctx->bracket == 0) {
    xpath_node_t *xp = nullptr;
    const int nb = zrk_util_xml_parse_xpath(cond->arg1, &xp, 1);
    if (nb > CHAR_MAX) {
      zrk_util_xml_free_xpath(xp, nb);
    } else if (nb > 0) {
      cond->xp = xp;
      cond->func2 = static_cast<char>(nb);
    }
  }
  return 1;
}

int _util_func_xpath_funcs(zrk_util_xml_parser_item_t *, char *chunk, void *data, char func,
                           const char *name) noexcept {
  auto *ctx = ctx_of(data);
  xpath_cond_t *cond = ctx->new_cond;
  if (ctx->bracket == 0 || in_quotes(ctx) || cond == nullptr) return 0;
  const std::size_t len = std::strlen(name);
  if (std::strncmp(chunk, name, len) != 0 || cond->func == func) return 0;
  cond->func = func;
  ctx->shorten_cond = 0;
  return static_cast<int>(len);
}

int _util_func_xpath_position(zrk_util_xml_parser_item_t *parser, char *chunk,
                              void *data) noexcept {
  return _util_func_xpath_funcs(parser, chunk, data, ZRK_UTIL_XML_COND_POSITION, "position()");
}

int _util_func_xpath_first(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  return _util_func_xpath_funcs(parser, chunk, data, ZRK_UTIL_XML_COND_FIRST, "first()");
}

int _util_func_xpath_last(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  return _util_func_xpath_funcs(parser, chunk, data, ZRK_UTIL_XML_COND_LAST, "last()");
}

int _util_func_xpath_nsuri(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  return _util_func_xpath_funcs(parser, chunk, data, ZRK_UTIL_XML_COND_NSURI, "namespace-uri()");
}

int _util_func_xpath_lname(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  return _util_func_xpath_funcs(parser, chunk, data, ZRK_UTIL_XML_COND_LNAME, "local-name()");
}

int zrk_util_xml_parse_xpath(char *path, xpath_node_t **xpath, int context) noexcept {
  if (path == nullptr || xpath == nullptr || compile_depth > kMaxNesting) return -1;
  struct DepthGuard {
    DepthGuard() noexcept { ++compile_depth; }
    ~DepthGuard() { --compile_depth; }
  } depth_guard;
  zrk_util_xml_xpath_ctx_t ctx{};
  ctx.is_first_node = 1;
  ctx.nbpath = 1;
  ctx.context = context;
  ctx.text = path;
  ctx.first_node = new_step();
  if (ctx.first_node == nullptr) return -1;
  ctx.first_node->rel = 1;
  ctx.new_node = ctx.first_node;

  zrk_util_xml_parser_item_t *table = build_table();
  const int result = table != nullptr ? zrk_util_xml_parse_line(table, path, 0, &ctx) : -1;
  zrk_util_xml_parser_free(table);
  if (result < 0) {
    zrk_util_xml_free_xpath(ctx.first_node, ctx.nbpath);
    return -1;
  }
  *xpath = ctx.first_node;
  return ctx.nbpath;
}

void zrk_util_xml_free_xcond(xpath_cond_t *xcond) noexcept {
  while (xcond != nullptr) {
    xpath_cond_t *next = xcond->next;
    zrk_util_xml_free_xpath(xcond->xp, xcond->func2);
    std::free(xcond);
    xcond = next;
  }
}

void zrk_util_xml_free_xpath(xpath_node_t *xpath, int nb) noexcept {
  if (xpath == nullptr) return;
  for (int i = 0; i < nb; ++i) {
    zrk_util_xml_free_xcond(xpath[i].cond);
    zrk_util_xml_free_xcond(xpath[i].xp_cond);
    // The chain behind a first step, walked iteratively so that long paths need no stack.
    xpath_node_t *step = xpath[i].next;
    while (step != nullptr) {
      xpath_node_t *next = step->next;
      zrk_util_xml_free_xcond(step->cond);
      zrk_util_xml_free_xcond(step->xp_cond);
      std::free(step);
      step = next;
    }
  }
  std::free(xpath);
}

}  // extern "C"

namespace {

// The link from a private record to the next one; its place differs by the record's kind.
void **record_link(void *record) noexcept {
  switch (*static_cast<unsigned char *>(record)) {
    case 0:
      return &static_cast<xpath_tok_table_t *>(record)->next;
    case 1:
      return &static_cast<zrk_util_xml_ns_t *>(record)->next;
    default:
      return &static_cast<xpath_tok_t *>(record)->next;
  }
}

unsigned char record_id(const void *record) noexcept {
  return *static_cast<const unsigned char *>(record);
}

bool valid_id(int id) noexcept { return id >= kFirstId && id <= kLastId; }

// The marking table of the document that n belongs to, or null.
xpath_tok_table_t *table_of(node_t *n) noexcept {
  if (n == nullptr) return nullptr;
  while (n->prnt != nullptr) n = n->prnt;
  if (n->priv == nullptr || record_id(n->priv) != 0) return nullptr;
  return static_cast<xpath_tok_table_t *>(n->priv);
}

// Caller holds the document's lock.
bool carries(const node_t *n, int id) noexcept {
  for (void *r = n->priv; r != nullptr; r = *record_link(r))
    if (record_id(r) == id) return true;
  return false;
}

// A registry array of num node pointers; null when memory runs out (an orphaned registry cell
// is given back at once).
node_t **new_answers(int num) noexcept {
  void *block =
      zrk_util_xml_malloc(static_cast<int>(sizeof(node_t *)), num, ZRK_UTIL_XML_MEM_NODES);
  if (block == nullptr) zrk_util_xml_release(nullptr);
  return static_cast<node_t **>(block);
}

bool same(const char *a, const char *b) noexcept { return std::strcmp(a, b) == 0; }

// Appends x to the answers, doubling the array when it is full; false when it cannot grow.
bool append_answer(node_t ***ans, int *nb, int *max, node_t *x) noexcept {
  if (*nb >= *max) {
    node_t **grown = *max <= INT_MAX / 2 ? new_answers(*max * 2) : nullptr;
    if (grown == nullptr) return false;
    std::memcpy(grown, *ans, static_cast<std::size_t>(*nb) * sizeof(node_t *));
    zrk_util_xml_release(*ans);
    *ans = grown;
    *max *= 2;
  }
  (*ans)[(*nb)++] = x;
  return true;
}

// The cursor of step xn for candidat's parent (reset when the parent changes); null when
// there is none to be had.
PositionCursor *cursor_for(const xpath_node_t *xn, const node_t *candidat) noexcept {
  if (memo.cursors == nullptr || candidat->prnt == nullptr ||
      (candidat->type & ZRK_UTIL_XML_ATTRIBUTE) != 0)
    return nullptr;
  PositionCursor *cursor = nullptr;
  for (int i = 0; i < kPositionSteps && cursor == nullptr; ++i)
    if (memo.cursors[i].step == xn || memo.cursors[i].step == nullptr) cursor = &memo.cursors[i];
  if (cursor == nullptr) return nullptr;
  if (cursor->step != xn || cursor->parent != candidat->prnt) {
    cursor->step = xn;
    cursor->parent = candidat->prnt;
    cursor->last = nullptr;
    cursor->elements = -1;
    cursor->out_of_order = false;
  }
  return cursor;
}

std::string_view name_of(node_t *n) noexcept {
  const char *view = nullptr;
  const int len = zrk_util_xml_name_view(n, &view);
  return len > 0 ? std::string_view(view, static_cast<std::size_t>(len)) : std::string_view();
}

// The position of candidat from the cursor, or 0 when the cursor cannot tell.
int position_from(PositionCursor *cursor, node_t *candidat, bool star) noexcept {
  const int kind = candidat->type & ZRK_UTIL_XML_KIND_MASK;
  int position = 0;
  if (cursor->last != nullptr && !cursor->out_of_order) {
    const bool same_class = star ? kind == cursor->kind : name_of(candidat) == cursor->name;
    if (same_class) {
      int between = 0;
      const node_t *s = cursor->last->sibl;
      for (; s != nullptr && s != candidat; s = s->sibl) {
        if (star ? (s->type & ZRK_UTIL_XML_KIND_MASK) == kind
                 : name_of(const_cast<node_t *>(s)) == cursor->name)
          ++between;
      }
      if (s == candidat) position = cursor->position + between + 1;
    } else if (candidat == cursor->last) {
      position = cursor->position;
    }
    if (position == 0 && candidat != cursor->last) cursor->out_of_order = true;
  }
  if (cursor->out_of_order) return 0;
  if (position == 0)  // the first candidate under this parent: counted from the first child
    position = star ? zrk_util_xml_get_node_internal_position(candidat)
                    : zrk_util_xml_get_node_position(candidat);
  try {
    // (A candidate counted from the cursor has the cursor's name already.)
    if (!star && cursor->last == nullptr) cursor->name.assign(name_of(candidat));
  } catch (...) {
    cursor->out_of_order = true;  // no room for the name: the table answers from here on
    return position;
  }
  cursor->last = candidat;
  cursor->position = position;
  cursor->kind = kind;
  return position;
}

// Position of the candidate for position(), first() and last(): among all children of its kind
// for a `*` step, among its same-named siblings otherwise.
int position_of(const xpath_node_t *xn, node_t *candidat) noexcept {
  const bool star = xn != nullptr && xn->name != nullptr && xn->name[0] == '*';
  if (PositionCursor *cursor = cursor_for(xn, candidat))
    if (const int position = position_from(cursor, candidat, star)) return position;
  if (const StepPositions *entry = positions_for(xn, candidat)) {
    int position = 0;
    if (entry->table.find(candidat, nullptr, star ? 1 : 0, &position)) return position;
  }
  if (star) return zrk_util_xml_get_node_internal_position(candidat);
  return zrk_util_xml_get_node_position(candidat);
}

// The element children of candidat's parent, for last(), counted once per parent.
int last_of(const xpath_node_t *xn, node_t *candidat) noexcept {
  if (PositionCursor *cursor = cursor_for(xn, candidat)) {
    if (cursor->elements < 0) cursor->elements = zrk_util_xml_get_chld_nb(candidat->prnt);
    return cursor->elements;
  }
  return zrk_util_xml_get_chld_nb(candidat->prnt);
}

double number_of(const char *text) noexcept {
  return text != nullptr ? std::strtod(text, nullptr) : 0.0;
}

// The number a condition's value text says. Every candidate is compared with the same text of
// the compiled expression, which lives as long as the evaluation: the last one read is kept.
double value_number(const char *text) noexcept {
  if (text == nullptr) return 0.0;
  if (text != memo.number_text) {
    memo.number_value = std::strtod(text, nullptr);
    memo.number_text = text;
  }
  return memo.number_value;
}

const char *value_of(const char *text) noexcept {
  static const char empty[1] = {0};
  return text != nullptr ? text : empty;
}

int condition_status(const xpath_node_t *xn, const xpath_cond_t *c, node_t *candidat) noexcept {
  switch (c->func) {
    case ZRK_UTIL_XML_COND_NUMBER:
    case ZRK_UTIL_XML_COND_STRING: {
      node_t *operand = candidat;
      if (c->arg1 != nullptr) {
        // `@name`: the attribute without its `@`.
        char *name = c->arg1[0] != '\0' ? c->arg1 + 1 : c->arg1;
        operand = zrk_util_xml_get_attr(candidat, name, 0);
      }
      int size = 0;
      RegistryText content(operand != nullptr ? zrk_util_xml_get_content(operand, nullptr, 0, &size)
                                              : nullptr);
      if (c->func == ZRK_UTIL_XML_COND_NUMBER)
        return zrk_util_xml_double_cmp(c->op, number_of(content.str()), value_number(c->arg2));
      return zrk_util_xml_string_cmp(content.str(), c->arg2, c->op);
    }
    case ZRK_UTIL_XML_COND_POSITION:
      return zrk_util_xml_double_cmp(c->op, position_of(xn, candidat), value_number(c->arg2));
    case ZRK_UTIL_XML_COND_FIRST:
    case ZRK_UTIL_XML_COND_LAST: {
      double x = c->func == ZRK_UTIL_XML_COND_FIRST ? 1.0 : last_of(xn, candidat);
      x = zrk_util_xml_double_oper(c->op, x, value_number(c->arg2));
      return x == position_of(xn, candidat) ? 1 : 0;
    }
    case ZRK_UTIL_XML_COND_PATH: {
      if (c->xp == nullptr || c->func2 <= 0) return 0;
      int known = 0;
      const bool remember = memo.paths != nullptr && reaches_out(c);
      if (remember && memo.paths->find(c, candidat, 0, &known)) return known;
      int k = 0;
      // The document node is known for the whole evaluation: no climb from a deep candidate.
      node_t *root = memo.root != nullptr ? memo.root : zrk_util_xml_get_root(candidat);
      node_t **set = zrk_util_xml_exec_xpath(root, candidat, c->xp, c->func2, &k);
      if (set != nullptr) zrk_util_xml_release(set);
      if (remember) memo.paths->add(c, candidat, 0, k > 0 ? 1 : 0);
      return k > 0 ? 1 : 0;
    }
    case ZRK_UTIL_XML_COND_NSURI: {
      node_t *ns = zrk_util_xml_get_ns(candidat);
      int size = 0;
      RegistryText uri(ns != nullptr ? zrk_util_xml_get_content(ns, nullptr, 0, &size) : nullptr);
      return zrk_util_xml_string_cmp(uri.str(), c->arg2, c->op);
    }
    case ZRK_UTIL_XML_COND_LNAME: {
      RegistryText name(zrk_util_xml_get_name(candidat, nullptr, 0));
      return same(name.str(), value_of(c->arg2)) ? 1 : 0;
    }
    default:
      return 0;
  }
}

node_t *start_of(const xpath_node_t &alternative, node_t *root, node_t *n) noexcept {
  return alternative.abs != 0 ? root : n;
}

// The `and` groups: each member is walked under its own id. When a member and the one before
// it have not both selected something, the group's answers so far are dropped.
bool compute_and(node_t *root, node_t *n, xpath_node_t *xpath, int index, node_t ***ans, int *nb,
                 int *max, int *req_ids) noexcept {
  int group_first = 0;
  int group_start = 0;
  for (int i = 0; i < index; ++i) {
    const bool joined = i > 0 && xpath[i].rel == 2;
    const bool opens = i + 1 < index && xpath[i + 1].rel == 2;
    if (!joined && !opens) continue;
    if (!joined) {
      group_first = i;
      group_start = *nb;
    }
    const int id = zrk_util_xml_request_id(root);
    if (id < 0) return false;
    req_ids[i] = id;
    zrk_util_xml_check_node(&xpath[i], root, start_of(xpath[i], root, n), ans, nb, max, 0, id);
    if (!joined) continue;
    const int prev = req_ids[i - 1];
    bool seen_this = false;
    bool seen_prev = false;
    for (int j = group_start; j < *nb && !(seen_this && seen_prev); ++j) {
      if (!seen_this) seen_this = zrk_util_xml_in_pool(root, (*ans)[j], id) == 1;
      if (!seen_prev) seen_prev = zrk_util_xml_in_pool(root, (*ans)[j], prev) == 1;
    }
    if (seen_this && seen_prev) continue;
    for (int j = group_start; j < *nb; ++j)
      for (int k = group_first; k <= i; ++k)
        if (req_ids[k] != 0) zrk_util_xml_del_from_pool(root, (*ans)[j], req_ids[k]);
    *nb = group_start;
  }
  return true;
}

// The union: alternatives that open an `and` group hand their group's last answers over to the
// evaluation's own id; the others are walked under it, so nothing is added twice.
void compute_or(node_t *root, node_t *n, xpath_node_t *xpath, int index, node_t ***ans, int *nb,
                int *max, int *req_ids, int glob_id) noexcept {
  for (int i = 0; i < index; ++i) {
    if (xpath[i].rel != 1) continue;
    if (req_ids[i] == 0) {
      zrk_util_xml_check_node(&xpath[i], root, start_of(xpath[i], root, n), ans, nb, max, 0,
                              glob_id);
      continue;
    }
    const int k = i + 1 < index ? req_ids[i + 1] : 0;
    if (k == 0) continue;
    for (int j = 0; j < *nb; ++j) {
      if (zrk_util_xml_in_pool(root, (*ans)[j], k) != 1) continue;
      zrk_util_xml_add_to_pool(root, (*ans)[j], glob_id);
      zrk_util_xml_del_from_pool(root, (*ans)[j], k);
    }
    zrk_util_xml_release_id(root, *ans, *nb, k);
    req_ids[i + 1] = 0;
  }
}

}  // namespace

extern "C" {

// ---- Evaluator --------------------------------------------------------------------------

node_t **zrk_util_xml_xpath(node_t *n, const char *path, int *nb_ans) noexcept {
  if (nb_ans != nullptr) *nb_ans = 0;
  if (n == nullptr || path == nullptr) return nullptr;
  node_t *root = zrk_util_xml_get_root(n);
  zrk_util::HeapPtr<char> copy(strdup(path));
  if (!copy) return nullptr;
  xpath_node_t *xpath = nullptr;
  const int k = zrk_util_xml_parse_xpath(copy.get(), &xpath, 0);
  if (k <= 0) return nullptr;
  int count = 0;
  node_t **set = zrk_util_xml_exec_xpath(root, n, xpath, k, &count);
  zrk_util_xml_free_xpath(xpath, k);
  if (count == 0 && set != nullptr) {
    zrk_util_xml_release(set);
    set = nullptr;
  }
  if (set == nullptr) count = 0;
  if (nb_ans != nullptr) *nb_ans = count;
  return set;
}

node_t **zrk_util_xml_exec_xpath(node_t *root, node_t *n, xpath_node_t *xpath, int index,
                                 int *count) noexcept {
  int local = 0;
  if (count == nullptr) count = &local;
  *count = 0;
  if (root == nullptr || n == nullptr || xpath == nullptr || index <= 0) return nullptr;
  const int glob_id = zrk_util_xml_request_id(root);
  if (glob_id < 0) return nullptr;
  const MemoScope scope(xpath, index, root);
  int max = 1;
  node_t **ans = new_answers(max);
  zrk_util::HeapPtr<int> req_ids(
      static_cast<int *>(std::calloc(static_cast<std::size_t>(index), sizeof(int))));
  bool ok = ans != nullptr && req_ids != nullptr;
  if (ok) ok = compute_and(root, n, xpath, index, &ans, count, &max, req_ids.get());
  if (ok) compute_or(root, n, xpath, index, &ans, count, &max, req_ids.get(), glob_id);
  if (memo.failed) ok = false;

  // Answers collected without marks carry none to remove.
  const bool marked = !memo.unmarked;
  zrk_util_xml_release_id(root, marked ? ans : nullptr, marked ? *count : 0, glob_id);
  if (req_ids)
    for (int i = 0; i < index; ++i)
      if (req_ids.get()[i] != 0) zrk_util_xml_release_id(root, ans, *count, req_ids.get()[i]);
  if (!ok) {
    if (ans != nullptr) zrk_util_xml_release(ans);
    *count = 0;
    return nullptr;
  }
  return ans;
}

}  // extern "C"

namespace {

// A list that grows by blocks of a fixed size: a long one is never moved or copied as it grows,
// and its blocks come from the heap's free lists rather than from fresh pages each time.
template <typename T>
class BlockList {
 public:
  void push_back(const T &value) {
    if (blocks_.empty() || used_ == kBlock) {
      std::unique_ptr<T[]> block(new T[kBlock]);
      blocks_.push_back(std::move(block));  // (the block goes with its holder should this throw)
      used_ = 0;
    }
    blocks_.back()[used_++] = value;
  }

  template <typename F>
  void for_each(F f) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
      const std::size_t n = b + 1 == blocks_.size() ? used_ : kBlock;
      for (std::size_t i = 0; i < n; ++i) f(blocks_[b][i]);
    }
  }

 private:
  static constexpr std::size_t kBlock = 2048;
  std::vector<std::unique_ptr<T[]>> blocks_;
  std::size_t used_ = 0;
};

// The walk of zrk_util_xml_check_node, with its pending work on a heap stack instead of the
// call stack, so that no depth of tree (editing builds trees of any depth) and no length of
// expression can exhaust the call stack. Each frame is one walk of a step chain from a context;
// a frame runs until it needs a nested walk (the descent into a child, the continuation from a
// node that passed, the search below a following or preceding node), pushes it and resumes once
// it is done, so the walks run in exactly the order of the recursive definition. `inner` marks a
// walk that is a step of a descent already under way from an ancestor of its context.
struct WalkFrame {
  xpath_node_t *xp;
  node_t *context;
  node_t *iter;  // the next node of the loop that the frame is in
  node_t *x;     // following/preceding: the node whose later (earlier) siblings are visited
  int ignore;
  bool inner;
  unsigned char stage;
  char axes;  // a restore frame: the axis to put back on xp
};

enum : unsigned char {
  kStageStart,      // first_walk, then the descent or the axis
  kStageDescend,    // iter: the next child to descend into
  kStageAxis,       // the step's own axis
  kStageLoop,       // iter: the next candidate of the axis' loop
  kStagePreceding,  // iter: the next child of x->prnt before x
  kStageRestore,    // puts `axes` back on xp once the search below a node is done
};

class Walker {
 public:
  Walker(node_t *root, node_t ***ans, int *nb, int *max, int req_id) noexcept
      : root_(root), ans_(ans), nb_(nb), max_(max), req_id_(req_id) {}

  void run(xpath_node_t *xp, node_t *context, int ignore) noexcept {
    try {
      if (ignore == 0 && context != nullptr && descent_by_name(xp, context)) return;
      push(xp, context, ignore, false);
      while (!stack_.empty()) step();
    } catch (...) {
      memo.failed = true;  // no room for the pending work: the evaluation fails
    }
  }

 private:
  bool passes(node_t *candidate, xpath_node_t *step) noexcept {
    return zrk_util_xml_validate_axes(root_, candidate, ans_, nb_, max_, step, req_id_) == 1;
  }

  void push(xpath_node_t *xp, node_t *context, int ignore, bool inner) {
    stack_.push_back(WalkFrame{xp, context, nullptr, nullptr, ignore, inner, kStageStart, 0});
  }

  // The continuation from a node that passed the step xp.
  // (The last step has no continuation: its answers were collected by passes.)
  void go_on(node_t *from, xpath_node_t *xp) {
    if (xp->next != nullptr) push(xp->next, from, 0, false);
  }

  // The search below f for a following or preceding step: the step is taken as a child step of
  // a descent for the duration, then its axis is put back.
  void search_below(xpath_node_t *xp, node_t *f) {
    stack_.push_back(WalkFrame{xp, nullptr, nullptr, nullptr, 0, false, kStageRestore, xp->axes});
    xp->axes = ZRK_UTIL_XML_AXIS_CHILD;
    push(xp, f, 1, false);
  }

  void step() {
    const std::size_t at = stack_.size() - 1;
    WalkFrame &f = stack_[at];
    switch (f.stage) {
      case kStageRestore:
        f.xp->axes = f.axes;
        stack_.pop_back();
        return;
      case kStageStart:
        if (f.xp == nullptr || f.context == nullptr ||
            !first_walk(f.xp, f.context, f.ignore, req_id_, f.inner)) {
          stack_.pop_back();
          return;
        }
        f.inner = false;  // a step reached from here starts anew
        // The descent of the descendant axes: every node below the context comes first.
        f.stage = f.ignore == 1 ? kStageDescend : kStageAxis;
        f.iter = f.context->chld;
        return;
      case kStageDescend: {
        node_t *c = f.iter;
        if (c == nullptr) {
          f.stage = kStageAxis;
          return;
        }
        f.iter = c->sibl;
        push(f.xp, c, 1, true);  // f may move: not used after the push
        return;
      }
      case kStageAxis:
        axis(at);
        return;
      case kStageLoop:
        loop(at);
        return;
      case kStagePreceding:
        preceding(at);
        return;
      default:
        stack_.pop_back();
        return;
    }
  }

  // Starts the step's own axis: either a loop over candidates (resumed in loop()), or a test
  // that goes on with the next step at the same frame, or the end of the frame.
  void axis(std::size_t at) {
    WalkFrame &f = stack_[at];
    xpath_node_t *xp = f.xp;
    node_t *context = f.context;
    switch (xp->axes) {
      case ZRK_UTIL_XML_AXIS_CHILD:
        if (positional_children(xp, context)) return;  // (the frame is done)
        f.iter = context->chld;
        f.stage = kStageLoop;
        return;
      case ZRK_UTIL_XML_AXIS_DESCENDANT_OR_SELF: {
        xpath_node_t *test = xp->next;
        if (test == nullptr) {
          stack_.pop_back();
          return;
        }
        // Then the descent at the same context, after the continuation from the context itself.
        f.xp = test;
        f.ignore = 1;
        f.stage = kStageStart;
        if (passes(context, test)) go_on(context, test);
        return;
      }
      case ZRK_UTIL_XML_AXIS_SELF:
        if (!passes(context, xp)) break;
        f.xp = xp->next;
        f.ignore = 0;
        f.stage = kStageStart;
        return;
      case ZRK_UTIL_XML_AXIS_PARENT:
        if (context->prnt == nullptr || !passes(context->prnt, xp)) break;
        f.context = context->prnt;
        f.xp = xp->next;
        f.ignore = 0;
        f.stage = kStageStart;
        return;
      case ZRK_UTIL_XML_AXIS_DESCENDANT:
        f.xp = xp->next;
        f.ignore = 1;
        f.stage = kStageStart;
        return;
      case ZRK_UTIL_XML_AXIS_NAMESPACE:
        if (context->ns == nullptr || !passes(context->ns, xp)) break;
        f.xp = xp->next;
        f.ignore = 0;
        f.stage = kStageStart;
        return;
      case ZRK_UTIL_XML_AXIS_ATTRIBUTE:
        f.iter = context->attr;
        f.stage = kStageLoop;
        return;
      case ZRK_UTIL_XML_AXIS_ANCESTOR:
        f.iter = context->prnt;
        f.stage = kStageLoop;
        return;
      case ZRK_UTIL_XML_AXIS_ANCESTOR_OR_SELF:
        f.iter = context;
        f.stage = kStageLoop;
        return;
      case ZRK_UTIL_XML_AXIS_FOLLOWING_SIBLING:
        f.iter = context->sibl;
        f.stage = kStageLoop;
        return;
      case ZRK_UTIL_XML_AXIS_PRECEDING_SIBLING:
        if (context->prnt == nullptr) break;
        f.iter = context->prnt->chld;
        f.stage = kStageLoop;
        return;
      case ZRK_UTIL_XML_AXIS_FOLLOWING:
        // Later siblings, and below those that do not pass. Walking again from each later
        // sibling would only meet the same nodes again, so one pass gives the same answers.
        if (context->prnt == nullptr) break;
        f.iter = context->sibl;
        f.stage = kStageLoop;
        return;
      case ZRK_UTIL_XML_AXIS_PRECEDING:
        if (context->prnt == nullptr) break;
        f.x = context;
        f.iter = context->prnt->chld;
        f.stage = kStagePreceding;
        return;
      default:
        break;
    }
    stack_.pop_back();
  }

  // The next node of an axis' loop; the loop ends the frame.
  void loop(std::size_t at) {
    WalkFrame &f = stack_[at];
    xpath_node_t *xp = f.xp;
    const int axes = xp->axes;
    while (f.iter != nullptr) {
      node_t *c = f.iter;
      switch (axes) {
        case ZRK_UTIL_XML_AXIS_ANCESTOR:
        case ZRK_UTIL_XML_AXIS_ANCESTOR_OR_SELF:
          f.iter = c->prnt;
          break;
        case ZRK_UTIL_XML_AXIS_PRECEDING_SIBLING:
          if (c == f.context) {  // the siblings before the context are done
            f.iter = nullptr;
            continue;
          }
          f.iter = c->sibl;
          break;
        default:
          f.iter = c->sibl;
          break;
      }
      if (passes(c, xp)) {
        if (xp->next == nullptr) continue;
        go_on(c, xp);
        return;
      }
      if (axes == ZRK_UTIL_XML_AXIS_FOLLOWING) {
        search_below(xp, c);
        return;
      }
    }
    if (axes == ZRK_UTIL_XML_AXIS_CHILD && xp->next == nullptr) {
      // Text children and attributes pass a `node()` or `text()` test, but only a last step
      // collects them: before another step they lead nowhere, and testing them has no effect.
      node_t *context = f.context;
      const char *test = xp->name;
      const bool any = test == nullptr || (test[0] == 'n' && same(test, "node()"));
      if (any || (test[0] == 't' && same(test, "text()")))
        for (node_t *t = zrk_util_xml_get_txt(context, 0); t != nullptr; t = t->sibl) passes(t, xp);
      if (any)
        for (node_t *a = context->attr; a != nullptr; a = a->sibl) passes(a, xp);
    }
    stack_.pop_back();
  }

  // The preceding axis: for x = the context and each of its ancestors, the children of x's
  // parent before x, and below those that do not pass.
  void preceding(std::size_t at) {
    WalkFrame &f = stack_[at];
    xpath_node_t *xp = f.xp;
    for (;;) {
      if (f.iter == nullptr || f.iter == f.x) {
        f.x = f.x->prnt;
        if (f.x == nullptr || f.x->prnt == nullptr) {
          stack_.pop_back();
          return;
        }
        f.iter = f.x->prnt->chld;
        continue;
      }
      node_t *c = f.iter;
      f.iter = c->sibl;
      if (passes(c, xp))
        go_on(c, xp);
      else
        search_below(xp, c);
      return;
    }
  }

  // ---- A last child step with positional conditions, in one pass ----
  //
  // `name[n]`, `name[last()]`, `*[position()=n]` and the like as the last step: the general
  // loop would test each child and count its position and the parent's element children for
  // each candidate. Here one pass over the children counts as it goes and keeps the candidates
  // that pass the node test with their positions; the conditions are then decided from the
  // numbers alone, in the children's order, with the answers of the general loop.

  static bool positional_only(const xpath_cond_t *c) noexcept {
    for (; c != nullptr; c = c->next)
      if (c->func != ZRK_UTIL_XML_COND_POSITION && c->func != ZRK_UTIL_XML_COND_FIRST &&
          c->func != ZRK_UTIL_XML_COND_LAST)
        return false;
    return true;
  }

  // condition_status for the positional kinds, given the candidate's position and last().
  static int positional_status(const xpath_cond_t *c, int position, int last) noexcept {
    if (c->func == ZRK_UTIL_XML_COND_POSITION)
      return zrk_util_xml_double_cmp(c->op, position, value_number(c->arg2));
    double x = c->func == ZRK_UTIL_XML_COND_FIRST ? 1.0 : last;
    x = zrk_util_xml_double_oper(c->op, x, value_number(c->arg2));
    return x == position ? 1 : 0;
  }

  // zrk_util_xml_validate_predicat over positional conditions.
  static bool positional_passes(const xpath_cond_t *condition, int position, int last) noexcept {
    int value = condition->rel == 2 ? 1 : 0;
    for (const xpath_cond_t *c = condition; c != nullptr; c = c->next) {
      const int status = positional_status(c, position, last);
      if (c->rel == 1)
        value = (value != 0 || status != 0) ? 1 : 0;
      else if (c->rel == 2)
        value = (value != 0 && status != 0) ? 1 : 0;
      else
        value = status;
    }
    return value == 1;
  }

  bool positional_children(xpath_node_t *xp, node_t *context) {
    if (xp->next != nullptr || xp->xp_cond != nullptr || xp->cond == nullptr ||
        !positional_only(xp->cond))
      return false;
    const char *test = xp->name;
    const bool star = test != nullptr && same(test, "*");
    if (!star && !plain_name(test)) return false;
    const std::string_view whole = test;
    const std::size_t colon = whole.find(':');
    const std::string_view local =
        colon == std::string_view::npos ? whole : whole.substr(colon + 1);
    struct Candidate {
      node_t *node;
      int position;
    };
    BlockList<Candidate> passed;
    int elements = 0;
    int same_whole = 0, same_local = 0;
    int by_kind[16] = {};
    const Name want(test);
    // `[n]` (position()=n alone) with one name to count: the pass ends once the count reaches
    // n, as every candidate after that has a larger position.
    const xpath_cond_t *only = xp->cond;
    const bool single_name = star || colon == std::string_view::npos;
    const double stop_at = only->next == nullptr && only->rel == 0 && single_name &&
                                   only->func == ZRK_UTIL_XML_COND_POSITION &&
                                   only->op == ZRK_UTIL_XML_OP_EQ
                               ? value_number(only->arg2)
                               : -1.0;
    for (node_t *c = context->chld; c != nullptr; c = c->sibl) {
      if (stop_at >= 0 && (star ? by_kind[4] : same_whole) >= stop_at) break;
      if (c->sibl != nullptr) __builtin_prefetch(c->sibl);  // fetched while c is tested
      const int kind = c->type & ZRK_UTIL_XML_KIND_MASK;
      if (kind == ZRK_UTIL_XML_ELEMENT) ++elements;
      if (star) {
        // A `*` step counts among the children of the same kind; it passes elements.
        const int slot = kind != 0 ? __builtin_ctz(static_cast<unsigned>(kind)) & 15 : 0;
        const int position = ++by_kind[slot];
        if (kind == ZRK_UTIL_XML_ELEMENT) passed.push_back({c, position});
        continue;
      }
      // Counted among the siblings of the same name; text and comments have none.
      if (kind == ZRK_UTIL_XML_TEXT || kind == ZRK_UTIL_XML_COMMENT) continue;
      const bool is_whole = named(c, whole);
      const bool is_local = !is_whole && colon != std::string_view::npos && named(c, local);
      int position = 0;
      if (is_whole)
        position = ++same_whole;
      else if (is_local)
        position = ++same_local;
      if (position == 0 && kind == ZRK_UTIL_XML_ELEMENT && c->ns == nullptr)
        continue;  // no prefix: it passes only with the name tested
      if (!(kind == ZRK_UTIL_XML_ELEMENT && c->ns == nullptr && is_whole) && !matches(c, xp, want))
        continue;
      if (position == 0) position = zrk_util_xml_get_node_position(c);  // another spelling
      passed.push_back({c, position});
    }
    passed.for_each([&](const Candidate &c) {
      if (positional_passes(xp->cond, c.position, elements))
        zrk_util_xml_add_to_set(root_, c.node, ans_, nb_, max_, req_id_);
    });
    stack_.pop_back();
    return true;
  }

  // Whether n's name (as the accessors read it) is `name` (not empty).
  static bool named(node_t *n, std::string_view name) noexcept {
    if ((n->type & ZRK_UTIL_XML_KIND_MASK) == ZRK_UTIL_XML_ELEMENT && n->src.src != nullptr &&
        n->prnt != nullptr) {
      const int same_name = element_name_is(n, name.data(), name.size());
      if (same_name >= 0) return same_name == 1;
    }
    return name_of(n) == name;
  }

  static bool plain_name(const char *name) noexcept {
    // (A name that begins with '*' counts its positions by kind.)
    if (name == nullptr || name[0] == '\0' || name[0] == '*') return false;
    for (const char *kind : {"node()", "comment()", "processing-instruction()", "text()"})
      if (same(name, kind)) return false;
    const std::size_t len = std::strlen(name);
    return name[len - 1] != ':';
  }

  // ---- The descent to a name, without frames ----
  //
  // `//name` and `descendant::name` (steps without conditions) are the most common queries and
  // walk every node below their context. Their walk is done here with a plain post-order pass
  // that visits exactly the nodes, in exactly the order, of the general walk: for
  // `descendant::name`, for each node g in post-order, g's children; for `//name`, first the
  // context's children, then for each g in post-order the children of g's children. Names are
  // compared in place. Taken only for the first descent of an evaluation, whose walks nothing
  // can have recorded yet.

  // Whether xp is a plain name test: a child step without conditions whose name is not one of
  // the kind tests (which pass or fail by kind).
  static bool plain_name_step(const xpath_node_t *xp) noexcept {
    return xp != nullptr && xp->axes == ZRK_UTIL_XML_AXIS_CHILD && xp->cond == nullptr &&
           xp->xp_cond == nullptr && xp->next == nullptr && plain_name(xp->name);
  }

  // A declaration whose alias is empty: it gives no prefix.
  static bool is_default_declaration(const node_t *decl) noexcept {
    const auto *record = static_cast<const zrk_util_xml_ns_t *>(decl->priv);
    return record != nullptr && record->id == 1 && record->alias[0] == '\0';
  }

  static bool bare(const xpath_node_t *xp) noexcept {
    return xp->cond == nullptr && xp->xp_cond == nullptr;
  }

  bool descent_by_name(xpath_node_t *xp, node_t *context) {
    bool grandchildren = false;
    xpath_node_t *descent = nullptr;  // the step that carries the descent
    xpath_node_t *test = nullptr;
    if (xp->axes == ZRK_UTIL_XML_AXIS_DESCENDANT_OR_SELF && bare(xp) && xp->next != nullptr &&
        xp->next->axes == ZRK_UTIL_XML_AXIS_CHILD && xp->next->name == nullptr && bare(xp->next) &&
        plain_name_step(xp->next->next)) {
      grandchildren = true;
      descent = xp->next;
      test = xp->next->next;
    } else if (xp->axes == ZRK_UTIL_XML_AXIS_DESCENDANT && bare(xp) && plain_name_step(xp->next)) {
      descent = test = xp->next;
    } else {
      return false;
    }
    if (memo.roots == nullptr || !memo.roots->empty() || recorded(memo.repeating, xp, nullptr, 0))
      return false;
    // What the general walk records: the context as the descent's start.
    memo.roots->add(descent, context, walk_key(descent, 1, req_id_), 1);
    // The pass meets every node once, so it can collect nothing twice. When it is the only walk
    // under its id (an evaluation of one alternative), nothing else can meet its answers either:
    // they are collected without marks, and none has to be removed afterwards.
    const bool unmarked = memo.sole;
    if (unmarked) memo.unmarked = true;
    const auto collect = [&](node_t *x) noexcept {
      if (!unmarked)
        zrk_util_xml_add_to_set(root_, x, ans_, nb_, max_, req_id_);
      else if (!append_answer(ans_, nb_, max_, x))
        memo.failed = true;
    };
    const Name want(test->name);
    if (grandchildren)
      for (node_t *c = context->chld; c != nullptr; c = c->sibl)
        if (matches(c, test, want)) collect(c);
    // One pre-order pass reads every node once; a node that passes waits in the list of the
    // node that collects it (its parent, or its grandparent for `//`) until that node's
    // post-order turn, which gives the answers in the order of the general walk.
    const std::size_t up = grandchildren ? 2 : 1;
    struct Item {
      node_t *n;
      node_t *child;
    };
    std::vector<Item> path{{context, context->chld}};
    std::vector<std::vector<node_t *>> waiting(1);
    while (!path.empty()) {
      Item &top = path.back();
      const std::size_t depth = path.size() - 1;
      if (node_t *c = top.child) {
        top.child = c->sibl;
        const std::size_t at = depth + 1;
        if (at >= up && matches(c, test, want)) waiting[at - up].push_back(c);
        // A node without children collects nothing of its own: it needs no turn.
        if (c->chld == nullptr) continue;
        path.push_back({c, c->chld});
        if (waiting.size() <= at) waiting.resize(at + 1);
        continue;
      }
      for (node_t *x : waiting[depth]) collect(x);
      waiting[depth].clear();
      path.pop_back();
    }
    return true;
  }

  // The name a step tests, split at its first ':'.
  struct Name {
    const char *whole;
    std::size_t len;
    explicit Name(const char *name) noexcept : whole(name), len(std::strlen(name)) {}
  };

  // Whether x passes a plain name test (the test of passes, without collecting), with the
  // name of a loaded or edited element in memory compared where it lies.
  bool matches(node_t *x, xpath_node_t *test, const Name &want) noexcept {
    const int type = x->type;
    if ((type & (ZRK_UTIL_XML_COMMENT | ZRK_UTIL_XML_PI)) != 0) return false;
    // Text has an empty name: without a prefix from a namespace it never equals a name.
    if ((type & ZRK_UTIL_XML_KIND_MASK) == ZRK_UTIL_XML_TEXT &&
        (x->ns == nullptr || is_default_declaration(x->ns)))
      return false;
    if ((type & ZRK_UTIL_XML_KIND_MASK) != ZRK_UTIL_XML_ELEMENT || x->src.src == nullptr ||
        x->prnt == nullptr)
      return general_match(x, test);
    const char *w = want.whole;
    std::size_t left = want.len;
    if (x->ns != nullptr) {
      const std::string_view alias = prefix_of(x->ns);
      if (!alias.empty()) {
        const std::size_t a = alias.size();
        if (left <= a || std::memcmp(w, alias.data(), a) != 0 || w[a] != ':') return false;
        w += a + 1;
        left -= a + 1;
      }
    }
    if (left == 0) return general_match(x, test);  // nothing after the prefix
    const int same_name = element_name_is(x, w, left);
    return same_name < 0 ? general_match(x, test) : same_name == 1;
  }

  // The prefix that a namespace declaration gives (its name, as zrk_util_xml_name_view reads it).
  static std::string_view prefix_of(node_t *decl) noexcept {
    if ((decl->type & ZRK_UTIL_XML_NAMESPACE) != 0 && decl->prnt != nullptr) {
      const auto *record = static_cast<const zrk_util_xml_ns_t *>(decl->priv);
      if (record == nullptr || record->id != 1 || record->alias[0] == '\0') return {};
      return record->alias;
    }
    return name_of(decl);
  }

  // Whether the name of the element x (loaded or edited, with a source and a parent), as the
  // accessors read it, is the `left` bytes at w (at least one), compared where the name lies:
  // 1 it is, 0 it is not, -1 it cannot be seen here (the caller then reads the name). The name
  // starts after white space and '<' and ends at white space, '>', "/>" or the end of the text.
  // Memory ends at its zero byte; a file is seen in the read-ahead block, which ends where the
  // file ends or beyond what is compared here.
  static int element_name_is(const node_t *x, const char *w, std::size_t left) noexcept {
    const char *p = nullptr;
    std::size_t avail = SIZE_MAX;
    if ((x->type & ZRK_UTIL_XML_SRC_FILE) != 0) {
      constexpr int kSkip = 8;  // white space and '<' before the name that the view covers
      if (left > static_cast<std::size_t>(kViewed - kSkip - 2)) return -1;
      int got = 0;
      bool at_end = false;
      p = zrk_util::file_view(x, x->pos, static_cast<int>(left) + kSkip + 2, &got, &at_end);
      if (p == nullptr) return -1;
      avail = static_cast<std::size_t>(got);
      std::size_t i = 0;
      while (i < avail && i < kSkip && is_lead(p[i])) ++i;
      if (i == kSkip) return -1;
      p += i;
      avail -= i;
      if (!at_end && avail < left + 2) return -1;
    } else {
      p = x->src.buf + x->pos;
      while (is_lead(*p)) ++p;
    }
    const auto at = [&](std::size_t k) noexcept { return k < avail ? p[k] : '\0'; };
    if (at(0) != w[0]) return 0;
    if (avail < left) return 0;  // the file ends inside what is compared
    if (std::strncmp(p, w, left) != 0) return 0;
    const char end = at(left);
    return end == '\0' || end == '>' || end == ' ' || end == '\t' || end == '\n' || end == '\r' ||
                   (end == '/' && at(left + 1) == '>')
               ? 1
               : 0;
  }

  // The bytes before a name that the accessors skip.
  static bool is_lead(char c) noexcept {
    return c == '<' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  static constexpr int kViewed = 512;

  // The node test of zrk_util_xml_validate_axes for a step without conditions.
  bool general_match(node_t *x, xpath_node_t *test) noexcept {
    node_t *candidate = x;
    const int verdict = zrk_util_xml_validate_axe_func(root_, &candidate, test);
    if (verdict == ZRK_UTIL_XML_TEST_FAIL) return false;
    return verdict == ZRK_UTIL_XML_TEST_PASS ||
           zrk_util_xml_validate_axe_name(candidate, test) == 1;
  }

  node_t *root_;
  node_t ***ans_;
  int *nb_;
  int *max_;
  int req_id_;
  std::vector<WalkFrame> stack_;
};

}  // namespace

extern "C" {

void zrk_util_xml_check_node(xpath_node_t *xp, node_t *root, node_t *context, node_t ***ans,
                             int *nb, int *max, int ignore, int req_id) noexcept {
  Walker(root, ans, nb, max, req_id).run(xp, context, ignore);
}

int zrk_util_xml_validate_axe_func(node_t *root, node_t **candidat, xpath_node_t *xn) noexcept {
  if (candidat == nullptr || *candidat == nullptr || xn == nullptr) return ZRK_UTIL_XML_TEST_FAIL;
  const char *name = xn->name;
  const int type = (*candidat)->type;
  if (name == nullptr) return ZRK_UTIL_XML_TEST_PASS;
  // The kind tests all begin with one of these bytes (or are `/`'s empty name): any other name
  // is compared at once.
  const char first = name[0];
  if (first != 'n' && first != '*' && first != 'c' && first != 'p' && first != 't') {
    if (first == '\0' && xn->abs == 1 && root != nullptr) {
      *candidat = root;  // `/`: the document node itself
      return ZRK_UTIL_XML_TEST_PASS;
    }
    return (type & (ZRK_UTIL_XML_COMMENT | ZRK_UTIL_XML_PI)) != 0 ? ZRK_UTIL_XML_TEST_FAIL
                                                                  : ZRK_UTIL_XML_TEST_COMPARE;
  }
  if (same(name, "node()")) return ZRK_UTIL_XML_TEST_PASS;
  if (same(name, "*")) {
    if ((type & (ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_ATTRIBUTE)) != 0)
      return ZRK_UTIL_XML_TEST_PASS;
  } else if (same(name, "comment()")) {
    if ((type & ZRK_UTIL_XML_COMMENT) != 0) return ZRK_UTIL_XML_TEST_PASS;
  } else if (same(name, "processing-instruction()")) {
    if ((type & ZRK_UTIL_XML_PI) != 0) return ZRK_UTIL_XML_TEST_PASS;
  } else if (same(name, "text()")) {
    if ((type & ZRK_UTIL_XML_TEXT) != 0) return ZRK_UTIL_XML_TEST_PASS;
  } else if (name[0] == '\0' && xn->abs == 1 && root != nullptr) {
    // `/`: the document node itself.
    *candidat = root;
    return ZRK_UTIL_XML_TEST_PASS;
  }
  return (type & (ZRK_UTIL_XML_COMMENT | ZRK_UTIL_XML_PI)) != 0 ? ZRK_UTIL_XML_TEST_FAIL
                                                                : ZRK_UTIL_XML_TEST_COMPARE;
}

int zrk_util_xml_validate_axe_name(node_t *candidat, xpath_node_t *xn) noexcept {
  if (candidat == nullptr || xn == nullptr || xn->name == nullptr) return 0;
  // Names seen in place, whole: the qualified name is compared piece by piece without a copy,
  // and a differing byte ends the comparison. (A declaration's alias lies in its record, so the
  // prefix never shares the block a file-backed name is read into.)
  const char *local = nullptr;
  int local_len = zrk_util_xml_name_view(candidat, &local);
  if (local_len < 0) {
    local = "";
    local_len = 0;
  }
  const char *alias = "";
  int prefix_len = 0;
  if (candidat->ns != nullptr) prefix_len = zrk_util_xml_name_view(candidat->ns, &alias);
  const char *want = xn->name;
  if (prefix_len > 0) {
    const auto p = static_cast<std::size_t>(prefix_len);
    if (std::strncmp(want, alias, p) != 0 || want[p] != ':') return 0;
    want += p + 1;
  }
  const auto l = static_cast<std::size_t>(local_len);
  return std::strncmp(want, local, l) == 0 && want[l] == '\0' ? 1 : 0;
}

int zrk_util_xml_validate_axes(node_t *root, node_t *candidat, node_t ***ans, int *nb, int *max,
                               xpath_node_t *xn, int req_id) noexcept {
  if (candidat == nullptr || xn == nullptr) return 0;
  const int test = zrk_util_xml_validate_axe_func(root, &candidat, xn);
  // `.` and `..` (no name) are decided by their conditions alone; a named self or parent step
  // (`self::x`, `parent::x`) tests the name like any other step.
  const bool self_or_parent =
      xn->axes == ZRK_UTIL_XML_AXIS_SELF || xn->axes == ZRK_UTIL_XML_AXIS_PARENT;
  if (!self_or_parent || (xn->name != nullptr && xn->name[0] != '\0')) {
    if (test == ZRK_UTIL_XML_TEST_FAIL) return 0;
    if (test == ZRK_UTIL_XML_TEST_COMPARE && zrk_util_xml_validate_axe_name(candidat, xn) != 1)
      return 0;
  }
  if (xn->cond != nullptr && zrk_util_xml_validate_predicat(xn, xn->cond, candidat) != 1) return 0;
  if (xn->xp_cond != nullptr && zrk_util_xml_validate_predicat(xn, xn->xp_cond, candidat) != 1)
    return 0;
  if (xn->next == nullptr) zrk_util_xml_add_to_set(root, candidat, ans, nb, max, req_id);
  return 1;
}

int zrk_util_xml_validate_predicat(xpath_node_t *xn, xpath_cond_t *condition,
                                   node_t *candidat) noexcept {
  if (condition == nullptr) return 1;
  if (candidat == nullptr) return 0;
  int value = condition->rel == 2 ? 1 : 0;
  for (const xpath_cond_t *c = condition; c != nullptr; c = c->next) {
    const int status = condition_status(xn, c, candidat);
    if (c->rel == 1) {
      value = (value != 0 || status != 0) ? 1 : 0;
    } else if (c->rel == 2) {
      value = (value != 0 && status != 0) ? 1 : 0;
    } else {
      value = status;
    }
  }
  return value;
}

void zrk_util_xml_add_to_set(node_t *root, node_t *candidat, node_t ***ans, int *nb, int *max,
                             int req_id) noexcept {
  if (ans == nullptr || *ans == nullptr || nb == nullptr || max == nullptr) return;
  const int added = zrk_util_xml_add_to_pool(root, candidat, req_id);
  if (added != 1) {
    if (added < 0) memo.failed = true;  // no room for the mark: the answer would be lost
    return;
  }
  if (!append_answer(ans, nb, max, candidat)) {
    // Not collected, so not marked either: every mark stays on a collected answer.
    zrk_util_xml_del_from_pool(root, candidat, req_id);
    memo.failed = true;
  }
}

int zrk_util_xml_double_cmp(int op, double a, double b) noexcept {
  switch (op) {
    case ZRK_UTIL_XML_OP_LT:
      return a < b ? 1 : 0;
    case ZRK_UTIL_XML_OP_GT:
      return a > b ? 1 : 0;
    case ZRK_UTIL_XML_OP_LE:
      return a <= b ? 1 : 0;
    case ZRK_UTIL_XML_OP_GE:
      return a >= b ? 1 : 0;
    case ZRK_UTIL_XML_OP_NE:
      return a != b ? 1 : 0;
    case ZRK_UTIL_XML_OP_EQ:
      return a == b ? 1 : 0;
    default:
      return 0;
  }
}

int zrk_util_xml_string_cmp(const char *sa, const char *sb, int op) noexcept {
  const int c = std::strcmp(value_of(sa), value_of(sb));
  switch (op) {
    case ZRK_UTIL_XML_OP_LT:
      return c < 0 ? 1 : 0;
    case ZRK_UTIL_XML_OP_GT:
      return c > 0 ? 1 : 0;
    case ZRK_UTIL_XML_OP_LE:
      return c <= 0 ? 1 : 0;
    case ZRK_UTIL_XML_OP_GE:
      return c >= 0 ? 1 : 0;
    case ZRK_UTIL_XML_OP_NE:
      return c != 0 ? 1 : 0;
    case ZRK_UTIL_XML_OP_EQ:
      return c == 0 ? 1 : 0;
    default:
      return 0;
  }
}

double zrk_util_xml_double_oper(int op, double a, double b) noexcept {
  if (op == ZRK_UTIL_XML_OP_ADD) return a + b;
  if (op == ZRK_UTIL_XML_OP_SUB) return a - b;
  if (op >= ZRK_UTIL_XML_OP_LT && op <= ZRK_UTIL_XML_OP_EQ) return 0.0;
  return a;
}

int zrk_util_xml_get_node_internal_position(node_t *n) noexcept {
  if (n == nullptr) return 0;
  if (n->prnt == nullptr) return 1;
  const bool attribute = (n->type & ZRK_UTIL_XML_ATTRIBUTE) != 0;
  const int kind = n->type & ZRK_UTIL_XML_KIND_MASK;
  int position = 1;
  for (node_t *s = attribute ? n->prnt->attr : n->prnt->chld; s != nullptr && s != n; s = s->sibl)
    if (attribute || (s->type & ZRK_UTIL_XML_KIND_MASK) == kind) ++position;
  return position;
}

// ---- Id pool and marks ------------------------------------------------------------------

int zrk_util_xml_request_id(node_t *root) noexcept {
  xpath_tok_table_t *table = table_of(root);
  if (table == nullptr) return -1;
  int id = -1;
  zrk_util_xml_lock(root);
  for (int i = kFirstId; i <= kLastId; ++i) {
    if (table->ids[i] == 0) {
      table->ids[i] = 1;
      id = i;
      break;
    }
  }
  zrk_util_xml_unlock(root);
  return id;
}

void zrk_util_xml_release_id(node_t *root, node_t **pool, int pool_len, int req_id) noexcept {
  if (!valid_id(req_id)) return;
  if (pool != nullptr)
    for (int i = 0; i < pool_len; ++i) zrk_util_xml_del_from_pool(root, pool[i], req_id);
  xpath_tok_table_t *table = table_of(root);
  if (table == nullptr) return;
  zrk_util_xml_lock(root);
  table->ids[req_id] = 0;
  zrk_util_xml_unlock(root);
}

int zrk_util_xml_in_pool(node_t *root, node_t *n, int req_id) noexcept {
  if (n == nullptr || !valid_id(req_id)) return 0;
  zrk_util_xml_lock(root);
  const bool marked = carries(n, req_id);
  zrk_util_xml_unlock(root);
  return marked ? 1 : 0;
}

int zrk_util_xml_add_to_pool(node_t *root, node_t *n, int req_id) noexcept {
  if (n == nullptr || !valid_id(req_id)) return 0;
  int result = 1;
  zrk_util_xml_lock(root);
  if (carries(n, req_id)) {
    result = 0;
  } else if (auto *mark = static_cast<xpath_tok_t *>(std::calloc(1, sizeof(xpath_tok_t)))) {
    mark->id = static_cast<unsigned char>(req_id);
    void **link = &n->priv;
    while (*link != nullptr) link = record_link(*link);
    *link = mark;
  } else {
    result = -1;
  }
  zrk_util_xml_unlock(root);
  return result;
}

void zrk_util_xml_del_from_pool(node_t *root, node_t *n, int req_id) noexcept {
  if (n == nullptr || !valid_id(req_id)) return;
  zrk_util_xml_lock(root);
  for (void **link = &n->priv; *link != nullptr; link = record_link(*link)) {
    void *record = *link;
    if (record_id(record) == req_id) {
      *link = *record_link(record);
      std::free(record);
      break;
    }
  }
  zrk_util_xml_unlock(root);
}

}  // extern "C"
