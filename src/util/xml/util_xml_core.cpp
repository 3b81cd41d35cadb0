// XML document model and loader driver: node records and their lifetime, appending with
// default-namespace inheritance, prefix lookup, and the character-driven state machine that
// turns XML text into the tree in one pass.
//
// The loader copies no text: every node records the offsets of its span in the source. It is
// lenient: it checks only that elements balance and that no '<' stands inside a tag, and it
// refuses documents nested deeper than ZRK_UTIL_XML_MAX_DEPTH (every walk over a tree keeps its
// pending work on the heap, so the limit bounds memory and work, not the stack). Twelve handlers
// are registered on the dispatch table; each adds the bytes it consumed to the context's pos, which
// is therefore always the absolute source offset of the byte being dispatched (also across the
// chunks of a stream).
//
// Nodes that the scan starts but never attaches (a comment, PI, CDATA section or end tag still
// open at the end of the input, an element abandoned by stray markup) are freed when the next
// markup begins or when the load ends, together with any namespace declarations they carried
// (which come into scope only when their start tag closes, so nothing else refers to them).
//
// Markup is read as XML defines it: a CDATA section ends only at "]]>", a processing instruction
// at the first "?>" (quotes and '<' in its data are content), and a <!...> declaration with its
// internal subset (comments, PIs and literals inside) is one doctype node up to its final '>'.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util_xml.h"
#include "util_xml_load_internal.h"
#include "util_xml_utils.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace {

constexpr int kKindBits = 0xF8;  // bits 3 to 7: the kinds that zrk_util_xml_set_type replaces
constexpr int kNameCopy = 128;   // bytes of a name kept in curr_name (longer ones: long_name)
// Private bit of the end-tag marker (never part of the tree): tells it from an element.
constexpr int kEndTagMarker = 0x2000;

zrk_util_xml_load_ctx_t *ctx_of(void *data) noexcept {
  return static_cast<zrk_util_xml_load_ctx_t *>(data);
}

bool is_placeholder(const node_t *n) noexcept {
  return n != nullptr && (n->type & ZRK_UTIL_XML_SRC_MASK) == ZRK_UTIL_XML_SRC_MASK;
}

zrk_util_xml_ns_t *ns_record(const node_t *n) noexcept {
  if (n == nullptr || n->priv == nullptr) return nullptr;
  auto *record = static_cast<zrk_util_xml_ns_t *>(n->priv);
  return record->id == 1 ? record : nullptr;
}

// A namespace record and its alias in one allocation (the alias right behind the record).
zrk_util_xml_ns_t *make_ns_record(const char *alias, std::size_t len) noexcept {
  void *block = std::calloc(1, sizeof(zrk_util_xml_ns_t) + len + 1);
  if (block == nullptr) return nullptr;
  auto *record = static_cast<zrk_util_xml_ns_t *>(block);
  record->id = 1;
  record->next = nullptr;
  record->alias = static_cast<char *>(block) + sizeof(zrk_util_xml_ns_t);
  std::memcpy(record->alias, alias, len);
  return record;
}

// A declaration whose alias is empty (a default namespace), as inherited by children.
bool is_default_declaration(const node_t *decl) noexcept {
  const zrk_util_xml_ns_t *record = ns_record(decl);
  return record != nullptr && record->alias[0] == '\0';
}

void add_type(node_t *n, int bits) noexcept { n->type = static_cast<uint16_t>(n->type | bits); }

node_t *tail_of(node_t *list) noexcept {
  while (list->sibl != nullptr && list->sibl != list) list = list->sibl;
  return list;
}

// ---- Blocks of loaded nodes -------------------------------------------------------------
//
// The loader takes the records of the nodes it makes from blocks that the document owns, in two
// runs: one for the nodes of child lists (elements, text, comments, PIs, CDATA, doctype) and one
// for attributes and their values. A document's child nodes thus lie side by side in document
// order, so that a walk over a long list of siblings or a descent reads memory in sequence
// instead of jumping through the heap once per node (a record of its own per node, attributes
// between siblings, costs one cache and TLB miss per node on large documents). The blocks are
// freed with the document node; zrk_util_xml_free_node releases what a pooled node holds and
// leaves its record to the block (under AddressSanitizer the record is poisoned, so a use after
// its deletion is still reported).

#if defined(__SANITIZE_ADDRESS__)
#define ZRK_XML_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZRK_XML_POOL_ASAN 1
#endif
#endif

void poison(void *at, std::size_t size) noexcept {
#ifdef ZRK_XML_POOL_ASAN
  ASAN_POISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
}

void unpoison(void *at, std::size_t size) noexcept {
#ifdef ZRK_XML_POOL_ASAN
  ASAN_UNPOISON_MEMORY_REGION(at, size);
#else
  (void)at;
  (void)size;
#endif
}

// The flag that tells a pooled node lies in what was padding: the record keeps its layout.
static_assert(offsetof(node_t, pooled) == 2 && offsetof(node_t, plen) == 4,
              "node_t keeps its layout");

class NodePool {
 public:
  enum Run { kChildren = 0, kAttributes = 1 };

  NodePool() noexcept = default;
  NodePool(const NodePool &) = delete;
  NodePool &operator=(const NodePool &) = delete;
  ~NodePool() {
    while (blocks_ != nullptr) {
      Block *next = blocks_->next;
      unpoison(blocks_, bytes(blocks_->capacity));
      std::free(blocks_);
      blocks_ = next;
    }
  }

  // A zeroed pooled record from the run; null when no block can be had.
  node_t *take(Run run) noexcept {
    Block *b = current_[run];
    if (b == nullptr || b->used == b->capacity) {
      b = grow(run);
      if (b == nullptr) return nullptr;
    }
    node_t *n = b->at(b->used++);
    unpoison(n, sizeof *n);
    std::memset(static_cast<void *>(n), 0, sizeof *n);
    n->pooled = 1;
    return n;
  }

  // A record that the loader made and dropped at once (an end-tag marker, a text that never
  // joined the tree): the newest record of its run is taken again by the next take; any other
  // stays unused in its block.
  void give_back(node_t *n) noexcept {
    for (Block *b : current_) {
      if (b != nullptr && b->used > 0 && b->at(b->used - 1) == n) {
        --b->used;
        break;
      }
    }
    poison(n, sizeof *n);
  }

 private:
  struct Block {
    Block *next;
    std::size_t used;
    std::size_t capacity;
    node_t *at(std::size_t i) noexcept { return reinterpret_cast<node_t *>(this + 1) + i; }
  };
  static_assert(sizeof(Block) % alignof(node_t) == 0, "records follow the block header");

  static constexpr std::size_t kFirstCapacity = 16;
  static constexpr std::size_t kMaxCapacity = 4096;  // 320 KiB of records

  static std::size_t bytes(std::size_t capacity) noexcept {
    return sizeof(Block) + capacity * sizeof(node_t);
  }

  // Blocks grow from a few records for small documents to kMaxCapacity.
  Block *grow(Run run) noexcept {
    std::size_t &capacity = capacity_[run];
    auto *b = static_cast<Block *>(std::malloc(bytes(capacity)));
    if (b == nullptr) return nullptr;
    b->next = blocks_;
    b->used = 0;
    b->capacity = capacity;
    poison(b->at(0), capacity * sizeof(node_t));
    blocks_ = b;
    current_[run] = b;
    if (capacity < kMaxCapacity) capacity *= 2;
    return b;
  }

  Block *blocks_ = nullptr;  // every block, newest first
  Block *current_[2] = {};
  std::size_t capacity_[2] = {kFirstCapacity, kFirstCapacity};
};

// The pool of the document node n (made on first use, with the document's marking table); null
// when it cannot be had, and the loader's nodes are then records of their own.
NodePool *pool_of(node_t *document) noexcept {
  if (document == nullptr || document->prnt != nullptr ||
      zrk_util_xml_create_root(document) == nullptr)
    return nullptr;
  auto *table = static_cast<xpath_tok_table_t *>(document->priv);
  if (table->nodes == nullptr) table->nodes = new (std::nothrow) NodePool();
  return static_cast<NodePool *>(table->nodes);
}

// The pool that the records of document n lie in, or null.
NodePool *owned_pool(const node_t *n) noexcept {
  if (n->prnt != nullptr || n->priv == nullptr || *static_cast<const unsigned char *>(n->priv) != 0)
    return nullptr;
  return static_cast<NodePool *>(static_cast<const xpath_tok_table_t *>(n->priv)->nodes);
}

// ---- Namespace scope of a load ----------------------------------------------------------
//
// Prefixes resolve when a start tag closes, so that every declaration of the tag applies to the
// whole tag whatever its place among the attributes. The declarations in scope are kept per
// prefix (the empty prefix for the default namespace) as stacks, pushed when a start tag closes
// and popped with its element, so a lookup costs the same however many declarations the
// document made before. A prefix without a declaration in scope resolves, as the lenient reading
// has it, to the first declaration of that prefix made anywhere before (a prefix used outside
// its declaring element); the `xml` prefix is bound without any declaration. A prefix found
// nowhere leaves its node in no namespace: the node keeps its prefix length (plen), so that the
// writer writes the name back as it was read.

constexpr char kXmlPrefix[] = "xml";
constexpr char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";

// Not declared noexcept, so that the table keeps each key's hash beside it and a lookup compares
// keys only within their own bucket.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class NsScope {
 public:
  // A prefixed element or attribute of the start tag being read, and its prefix.
  struct Pending {
    node_t *node;
    std::string prefix;  // whole, however long
  };

  // A start tag begins: nothing of the previous one is pending.
  void open_tag() noexcept {
    pending_count_ = 0;
    empty_default_ = false;
  }

  // The prefix just read for n (for a name with several ':' the segment before the local name).
  // The nodes of a tag are noted in the order they appear, a name with several ':' once per
  // segment in a row, so only the newest slot can already be n's.
  void note(node_t *n, std::string_view prefix) {
    Pending *slot = nullptr;
    if (pending_count_ > 0 && pending_[pending_count_ - 1].node == n)
      slot = &pending_[pending_count_ - 1];
    if (slot == nullptr) {
      if (pending_count_ == pending_.size()) pending_.emplace_back();
      slot = &pending_[pending_count_++];
    }
    slot->node = n;
    slot->prefix.assign(prefix.data(), prefix.size());
  }

  // The tag holds xmlns="": no default namespace from here on.
  void note_empty_default() noexcept { empty_default_ = true; }

  // The start tag of `element` closes: its declarations come into scope and the names of the
  // element and its attributes resolve. An element that has no content (descend false) takes
  // its declarations out of scope again at once.
  void close_tag(node_t *element, node_t *document, bool descend) {
    const std::size_t frame = pushed_.size();
    frames_.push_back(frame);
    for (node_t *a = element->attr; a != nullptr && a != a->sibl; a = a->sibl) {
      if ((a->type & ZRK_UTIL_XML_NAMESPACE) == 0) continue;
      const zrk_util_xml_ns_t *record = ns_record(a);
      if (record != nullptr) push(record->alias, a);
    }
    if (empty_default_) push("", nullptr);

    // The pending names come in the order of the tag: the element's first, then its
    // attributes', so one pass over both lists pairs them.
    std::size_t next_pending = 0;
    const Pending *own = next_pending < pending_count_ && pending_[0].node == element
                             ? &pending_[next_pending++]
                             : nullptr;
    if (own != nullptr) {
      element->ns = lookup(own->prefix, document);
    } else {
      node_t *decl = nullptr;
      const bool set = top("", &decl);
      element->ns = set ? decl : nullptr;
      if (element->ns == nullptr && empty_default_)
        add_type(element, ZRK_UTIL_XML_NO_NS);
      else
        element->type = static_cast<uint16_t>(element->type & ~ZRK_UTIL_XML_NO_NS);
    }
    node_t *inherited = is_default_declaration(element->ns) ? element->ns : nullptr;
    for (node_t *a = element->attr; a != nullptr && a != a->sibl; a = a->sibl) {
      const Pending *p = nullptr;
      if (next_pending < pending_count_ && pending_[next_pending].node == a)
        p = &pending_[next_pending++];
      if (p != nullptr)
        a->ns = lookup(p->prefix, document);
      else if ((a->type & ZRK_UTIL_XML_NAMESPACE) != 0 && ns_record(a) == nullptr)
        a->ns = nullptr;  // xmlns=""
      else if (!is_default_declaration(a))
        a->ns = inherited;  // a default declaration keeps pointing at itself
    }
    pending_count_ = 0;
    empty_default_ = false;
    if (!descend) end_element();
  }

  // An element ends: the declarations of its start tag go out of scope.
  void end_element() noexcept {
    if (frames_.empty()) return;
    const std::size_t frame = frames_.back();
    frames_.pop_back();
    while (pushed_.size() > frame) {
      const Push &top = pushed_.back();
      top.entry->top = top.below;
      pushed_.pop_back();
    }
  }

 private:
  struct Entry {
    long top = -1;            // index in pushed_ of the innermost declaration in scope, or -1
    node_t *first = nullptr;  // the first declaration of the prefix in the document
  };
  // One declaration in scope (null: xmlns="", on the default entry only); the entry's stack runs
  // through `below`.
  struct Push {
    Entry *entry;
    node_t *decl;
    long below;
  };

  void push(const char *alias, node_t *decl) {
    const std::string_view name(alias);
    auto it = prefixes_.find(name);
    if (it == prefixes_.end()) it = prefixes_.try_emplace(std::string(name)).first;
    Entry &entry = it->second;
    pushed_.push_back(Push{&entry, decl, entry.top});
    entry.top = static_cast<long>(pushed_.size()) - 1;
    if (entry.first == nullptr) entry.first = decl;
  }

  bool top(std::string_view prefix, node_t **decl) const noexcept {
    const auto it = prefixes_.find(prefix);
    if (it == prefixes_.end() || it->second.top < 0) return false;
    *decl = pushed_[static_cast<std::size_t>(it->second.top)].decl;
    return true;
  }

  node_t *lookup(std::string_view name, node_t *document) {
    node_t *decl = nullptr;
    if (top(name, &decl)) return decl;
    if (name.empty()) return nullptr;
    if (name == kXmlPrefix) return predeclared_xml(document);
    const auto it = prefixes_.find(name);
    return it != prefixes_.end() ? it->second.first : nullptr;
  }

  static node_t *predeclared_xml(node_t *document);

  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> prefixes_;
  std::vector<Push> pushed_;         // the declarations in scope, outermost first
  std::vector<std::size_t> frames_;  // pushed_.size() when each open element's tag closed
  std::vector<Pending> pending_;     // reused from tag to tag
  std::size_t pending_count_ = 0;
  bool empty_default_ = false;

 public:
  // The current name whole when it is longer than curr_name holds (see take_name).
  std::string long_name;
  // Offset of the '<' that opened the markup being read.
  long open_at = -1;
  // The document's blocks of node records, or null (the nodes are then records of their own).
  NodePool *pool = nullptr;
};

// The document's declaration of the `xml` prefix, made on first use, laid out like a declaration
// made by editing: its own text `xmlns:xml="..."` with the value at offset 11.
node_t *NsScope::predeclared_xml(node_t *document) {
  if (document == nullptr || zrk_util_xml_create_root(document) == nullptr) throw std::bad_alloc();
  auto *table = static_cast<xpath_tok_table_t *>(document->priv);
  if (table->xml_ns != nullptr) return table->xml_ns;
  const std::string text = std::string("xmlns:") + kXmlPrefix + "=\"" + kXmlNamespace + "\"";
  constexpr int kValueAt = 11;  // after xmlns:xml="
  auto *own = static_cast<char *>(std::malloc(text.size() + 1));
  if (own == nullptr) throw std::bad_alloc();
  std::memcpy(own, text.c_str(), text.size() + 1);
  constexpr int kEdited = ZRK_UTIL_XML_SRC_BUFFER | ZRK_UTIL_XML_OWNS_SRC;
  node_t *decl =
      zrk_util_xml_create_node(0, own, kEdited | ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_NAMESPACE);
  node_t *value = zrk_util_xml_create_node(kValueAt, own, kEdited | ZRK_UTIL_XML_TEXT);
  zrk_util_xml_ns_t *record = make_ns_record(kXmlPrefix, sizeof kXmlPrefix - 1);
  if (decl == nullptr || value == nullptr || record == nullptr) {
    std::free(own);
    std::free(decl);
    std::free(value);
    std::free(record);
    throw std::bad_alloc();
  }
  decl->end = kValueAt - 2;  // its '='
  value->end = static_cast<zrk_util_xml_pos_t>(kValueAt + sizeof kXmlNamespace - 1);
  decl->priv = record;
  value->prnt = decl;
  decl->chld = decl->next = value;
  decl->prnt = document;
  table->xml_ns = decl;
  return decl;
}

NsScope *scope_of(const zrk_util_xml_load_ctx_t *ctx) noexcept {
  return static_cast<NsScope *>(ctx->scope);
}

node_t *document_of(node_t *n) noexcept {
  while (n != nullptr && n->prnt != nullptr) n = n->prnt;
  return n;
}

// ---- Loader context helpers -------------------------------------------------------------

int consume(zrk_util_xml_load_ctx_t *ctx, int count) noexcept {
  ctx->pos += count;
  return count;
}

int fail(int error) noexcept {
  errno = error;
  return -1;
}

// A node of the load: a record from the document's blocks (in the run of child nodes or of
// attributes), or a record of its own when there are none.
node_t *new_node(zrk_util_xml_load_ctx_t *ctx, int pos, int kind, NodePool::Run run) noexcept {
  const NsScope *scope = scope_of(ctx);
  if (scope == nullptr || scope->pool == nullptr)
    return zrk_util_xml_create_node(pos, ctx->src, ctx->type | kind);
  node_t *n = scope->pool->take(run);
  if (n == nullptr) return nullptr;
  n->type = static_cast<uint16_t>(ctx->type | kind);
  n->src.src = ctx->src;
  n->pos = n->end = static_cast<zrk_util_xml_pos_t>(pos);
  return n;
}

// Drops a node of the load that nothing refers to and that holds nothing (an end-tag marker, a
// text that never joined the tree): a pooled record goes back to its block.
void drop_node(zrk_util_xml_load_ctx_t *ctx, node_t *n) noexcept {
  if (n == nullptr) return;
  const NsScope *scope = scope_of(ctx);
  if (n->pooled != 0 && n->priv == nullptr && scope != nullptr && scope->pool != nullptr)
    scope->pool->give_back(n);
  else
    zrk_util_xml_free_node(n);
}

// Frees the candidate node when it was never attached to the tree.
void discard_candidate(zrk_util_xml_load_ctx_t *ctx) noexcept {
  node_t *candidate = ctx->candidat_node;
  ctx->candidat_node = nullptr;
  if (NsScope *scope = scope_of(ctx)) scope->open_tag();
  if (candidate == nullptr || candidate->prnt != nullptr) return;
  ctx->candidat_arg = nullptr;
  ctx->candidat_val = nullptr;
  zrk_util_xml_del_tree(candidate);
}

// The begin-node step: the pending text ends here and joins the tree, and a new candidate
// (kind element until a handler says otherwise) starts at `position`.
//
// Markup begins at its '<': a name, '!', '?' or '/' right behind it. Anything else between the
// '<' and what follows (white space, '>', a quote, ':', '-', ']', '=') is refused with EINVAL,
// as it would otherwise make the node start elsewhere than at its '<' and leave the '<' as text,
// a text the writer would write back in a form that cannot be read again.
bool process_begin_node(zrk_util_xml_load_ctx_t *ctx, int position) noexcept {
  if (const NsScope *scope = scope_of(ctx); scope != nullptr && scope->open_at != position) {
    errno = EINVAL;
    return false;
  }
  ctx->ns = 0;
  ctx->nsdef = 0;
  if (ctx->candidat_txt != nullptr) {
    ctx->candidat_txt->end = static_cast<zrk_util_xml_pos_t>(position);
    zrk_util_xml_append_node(ctx->current_node, ctx->candidat_txt);
    ctx->candidat_txt = nullptr;
  }
  // An end tag abandoned before its '>' closed nothing: its level counts again, so that the
  // level never falls below the depth of the node receiving children (the depth limit rests on
  // that).
  const node_t *old = ctx->candidat_node;
  if (old != nullptr && old->prnt == nullptr && (old->type & kEndTagMarker) != 0) ++ctx->lvl;
  discard_candidate(ctx);
  ctx->candidat_node = new_node(ctx, position, ZRK_UTIL_XML_ELEMENT, NodePool::kChildren);
  if (ctx->candidat_node == nullptr) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Copies the name at chunk into curr_name and returns its scanned length: the bytes before the
// first of `stops` or the zero byte. curr_name holds the first 128 bytes; a longer name is kept
// whole in the scope as well, so that prefixes and aliases are never cut. -1 (errno ENOMEM) when
// it cannot be kept.
int take_name(zrk_util_xml_load_ctx_t *ctx, const char *chunk, const char *stops) noexcept {
  const int len = static_cast<int>(std::strcspn(chunk, stops));
  const int kept = len < kNameCopy ? len : kNameCopy;
  std::memcpy(ctx->curr_name, chunk, static_cast<std::size_t>(kept));
  ctx->curr_name[kept] = '\0';
  ctx->curr_name_len = len;
  if (len > kNameCopy) {
    NsScope *scope = scope_of(ctx);
    try {
      if (scope == nullptr) throw std::bad_alloc();
      scope->long_name.assign(chunk, static_cast<std::size_t>(len));
    } catch (...) {
      errno = ENOMEM;
      return -1;
    }
  }
  return len;
}

// The current name, whole.
std::string_view current_name(const zrk_util_xml_load_ctx_t *ctx) noexcept {
  if (ctx->curr_name_len <= kNameCopy)
    return {ctx->curr_name, static_cast<std::size_t>(ctx->curr_name_len)};
  const NsScope *scope = scope_of(ctx);
  return scope != nullptr ? std::string_view(scope->long_name) : std::string_view();
}

bool name_is_xmlns(const zrk_util_xml_load_ctx_t *ctx) noexcept {
  return ctx->curr_name_len == 5 && std::memcmp(ctx->curr_name, "xmlns", 5) == 0;
}

// Ends the current attribute value at pos (before the closing quote of a quoted value). (The
// span ends where zrk_util_xml_close_node with a marker at that offset would end it; no marker
// node is made for it.)
bool close_value(zrk_util_xml_load_ctx_t *ctx) noexcept {
  const int end = ctx->content_quoted != 0 ? ctx->pos - 1 : ctx->pos;
  ctx->content_quoted = 0;
  if (ctx->candidat_val != nullptr) ctx->candidat_val->end = static_cast<zrk_util_xml_pos_t>(end);
  return true;
}

// The default-declaration step, after the value of an `xmlns=` attribute has ended: the
// attribute becomes a declaration with an empty alias that points at itself, or, for
// xmlns="", a declaration without record. Its element's namespace is settled when the tag
// closes.
bool process_unaliased_ns(zrk_util_xml_load_ctx_t *ctx) noexcept {
  if (ctx->nsdef == 0) return true;
  ctx->nsdef = 0;
  node_t *attr = ctx->candidat_arg;
  if (attr == nullptr) return true;
  add_type(attr, ZRK_UTIL_XML_NAMESPACE);
  const node_t *value = attr->chld;
  const bool empty = value == nullptr || value->end <= value->pos;
  zrk_util_xml_ns_t *record = ns_record(attr);
  if (empty) {
    std::free(record);
    attr->priv = nullptr;
    attr->ns = nullptr;
    if (NsScope *scope = scope_of(ctx)) scope->note_empty_default();
    return true;
  }
  if (record == nullptr || record->alias[0] != '\0') {
    zrk_util_xml_ns_t *fresh = make_ns_record("", 0);
    if (fresh == nullptr) {
      errno = ENOMEM;
      return false;
    }
    std::free(record);
    attr->priv = fresh;
  }
  attr->ns = attr;
  return true;
}

// Attaches the candidate to the node receiving children (once), optionally descending into it.
// An element's names resolve first, against the declarations of its own start tag and those in
// scope.
bool attach_candidate(zrk_util_xml_load_ctx_t *ctx, bool descend) noexcept {
  node_t *candidate = ctx->candidat_node;
  if (candidate == nullptr) return true;
  if (candidate->prnt == nullptr) {
    NsScope *scope = scope_of(ctx);
    if (scope != nullptr && (candidate->type & ZRK_UTIL_XML_KIND_MASK) == ZRK_UTIL_XML_ELEMENT &&
        (candidate->type & kEndTagMarker) == 0) {
      try {
        scope->close_tag(candidate, document_of(ctx->current_node), descend);
      } catch (...) {
        errno = ENOMEM;
        return false;
      }
    }
    zrk_util_xml_append_node(ctx->current_node, candidate);
  }
  if (descend) ctx->current_node = candidate;
  return true;
}

// A name that reached the end of a stream chunk was cut there for the scan: the bytes that
// continue it in the next chunk are dispatched one by one. Those that would have belonged to the
// name had it been scanned whole only extend it, so that a stream loads like the same text in
// memory. (In memory a name is always consumed whole, so these states then only ever see one of
// the name's terminators.)
bool name_continues(const zrk_util_xml_load_ctx_t *ctx, char byte) noexcept {
  if (byte == '\0') return false;
  if (ctx->state == ZRK_UTIL_XML_STATE_ELEMENT_NAME)
    return std::strchr(" \t\n\r/:>", byte) == nullptr;
  return ctx->state == ZRK_UTIL_XML_STATE_IN_TAG &&
         ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME &&
         std::strchr(":=>", byte) == nullptr;
}

int extend_name(zrk_util_xml_load_ctx_t *ctx, char byte) noexcept {
  if (ctx->curr_name_len < kNameCopy) {
    ctx->curr_name[ctx->curr_name_len] = byte;
    ctx->curr_name[ctx->curr_name_len + 1] = '\0';
  } else {
    NsScope *scope = scope_of(ctx);
    try {
      if (scope == nullptr) throw std::bad_alloc();
      if (ctx->curr_name_len == kNameCopy) scope->long_name.assign(ctx->curr_name, kNameCopy);
      scope->long_name.push_back(byte);
    } catch (...) {
      return fail(ENOMEM);
    }
  }
  ++ctx->curr_name_len;
  return consume(ctx, 1);
}

int _util_func_load_close_node(zrk_util_xml_parser_item_t *parser, char *chunk,
                               void *data) noexcept;

// Inside a <!...> declaration (a doctype with its internal subset): its markup is content of
// the one declaration node, which ends at the first '>' that stands outside quotes, outside the
// subset's brackets and outside the subset's comments and processing instructions. The scan
// state lives in decl_scan, so a declaration may run over any number of stream chunks: a
// delimiter that might be cut by the end of the text at hand is left for the next call, which
// (before the scan stop) always sees at least 512 bytes ahead.
constexpr int kDeclQuote = 0xFF;     // the quote byte that opened a literal, or 0
constexpr int kDeclSubset = 0x100;   // inside [...]
constexpr int kDeclComment = 0x200;  // inside <!-- --> in the subset
constexpr int kDeclPi = 0x400;       // inside <? ?> in the subset

bool cut_short(const char *chunk, int i, int need) noexcept {
  for (int k = 1; k < need; ++k)
    if (chunk[i + k] == '\0') return true;
  return false;
}

int scan_declaration(zrk_util_xml_parser_item_t *parser, char *chunk,
                     zrk_util_xml_load_ctx_t *ctx) noexcept {
  int bits = ctx->decl_scan;
  int i = 0;
  for (;;) {
    const char c = chunk[i];
    if (c == '\0') break;
    const int quote = bits & kDeclQuote;
    if ((bits & kDeclComment) != 0) {
      if (c == '-' && i > 0 && cut_short(chunk, i, 3)) break;
      if (c == '-' && chunk[i + 1] == '-' && chunk[i + 2] == '>') {
        bits &= ~kDeclComment;
        i += 3;
      } else {
        ++i;
      }
    } else if ((bits & kDeclPi) != 0) {
      if (c == '?' && i > 0 && cut_short(chunk, i, 2)) break;
      if (c == '?' && chunk[i + 1] == '>') {
        bits &= ~kDeclPi;
        i += 2;
      } else {
        ++i;
      }
    } else if (quote != 0) {
      if (static_cast<unsigned char>(c) == quote) bits &= ~kDeclQuote;
      ++i;
    } else if (c == '"' || c == '\'') {
      bits |= static_cast<unsigned char>(c);
      ++i;
    } else if ((bits & kDeclSubset) != 0) {
      if (c == '<' && i > 0 && cut_short(chunk, i, 4)) break;
      if (c == ']') {
        bits &= ~kDeclSubset;
        ++i;
      } else if (std::strncmp(chunk + i, "<!--", 4) == 0) {
        bits |= kDeclComment;
        i += 4;
      } else if (c == '<' && chunk[i + 1] == '?') {
        bits |= kDeclPi;
        i += 2;
      } else {
        ++i;
      }
    } else if (c == '[') {
      bits |= kDeclSubset;
      ++i;
    } else if (c == '>') {
      // The end: the '>' closes the declaration like any markup.
      ctx->decl_scan = 0;
      ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
      ctx->doctype = 1;
      if (i > 0) return consume(ctx, i);
      return _util_func_load_close_node(parser, chunk, ctx);
    } else {
      ++i;
    }
  }
  ctx->decl_scan = bits;
  return consume(ctx, i > 0 ? i : 1);
}

// Bytes up to (not including) the first `stop` or the zero byte.
int run_until(const char *chunk, char stop) noexcept {
  const char set[2] = {stop, '\0'};
  return static_cast<int>(std::strcspn(chunk, set));
}

// What every handler does first: a name cut by a chunk boundary goes on, a declaration scans
// itself, and the content of comments, CDATA sections, PIs and quoted values, where only one
// byte can end anything, is passed over in one step up to that byte. 0: the handler's own case.
int prelude(zrk_util_xml_parser_item_t *parser, char *chunk,
            zrk_util_xml_load_ctx_t *ctx) noexcept {
  if (name_continues(ctx, *chunk)) return extend_name(ctx, *chunk);
  char stop = '\0';
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_DECLARATION:
      return scan_declaration(parser, chunk, ctx);
    case ZRK_UTIL_XML_STATE_COMMENT:
      stop = '-';
      break;
    case ZRK_UTIL_XML_STATE_CDATA:
      stop = ']';
      break;
    case ZRK_UTIL_XML_STATE_PI:
      stop = '?';
      break;
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->inside_node_state != ZRK_UTIL_XML_IN_TAG_IN_VALUE || ctx->mode == 0) return 0;
      stop = ctx->mode == 1 ? '\'' : '"';
      break;
    default:
      return 0;
  }
  if (*chunk == stop || *chunk == '\0') return 0;
  return consume(ctx, run_until(chunk, stop));
}

// ---- Handlers ---------------------------------------------------------------------------

int _util_func_load_open_node(zrk_util_xml_parser_item_t *parser, char *chunk,
                              void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_COMMENT:
    case ZRK_UTIL_XML_STATE_CDATA:
      return consume(ctx, 1);
    case ZRK_UTIL_XML_STATE_TAG_OPEN:
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->mode == 0) return fail(EINVAL);
      return consume(ctx, 1);
    default:
      ctx->state = ctx->previous_state = ZRK_UTIL_XML_STATE_TAG_OPEN;
      ctx->ns = 0;  // new markup: nothing continues a name of the previous one
      if (NsScope *scope = scope_of(ctx)) scope->open_at = ctx->pos;
      return consume(ctx, 1);
  }
}

int _util_func_load_default(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  if (ctx->state == ZRK_UTIL_XML_STATE_AWAIT_CLOSE) {
    ctx->state = ctx->previous_state;
    return consume(ctx, 1);
  }
  if (ctx->state == ZRK_UTIL_XML_STATE_TAG_OPEN) {  // an element name starts
    if (ctx->ns == 0) {
      if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
      if (++ctx->lvl > ZRK_UTIL_XML_MAX_DEPTH) return fail(EINVAL);
    }
    ctx->ns = 0;
    ctx->state = ZRK_UTIL_XML_STATE_ELEMENT_NAME;
    const int len = take_name(ctx, chunk, " \t\n\r/:>");
    if (len < 0) return -1;
    // A name of zero bytes (a zero byte inside a stream) still consumes its byte.
    return consume(ctx, len > 0 ? len : 1);
  }
  if (ctx->state != ZRK_UTIL_XML_STATE_IN_TAG) return consume(ctx, 1);

  switch (ctx->inside_node_state) {
    case ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES: {  // an attribute name (or an alias) starts
      const bool alias = ctx->nsdef != 0;
      if (alias) {
        if (ctx->candidat_arg != nullptr) add_type(ctx->candidat_arg, ZRK_UTIL_XML_NAMESPACE);
      } else if (ctx->ns == 0) {
        node_t *attr = nullptr;
        if (ctx->candidat_node != nullptr) {
          attr = new_node(ctx, ctx->pos - 1, ZRK_UTIL_XML_ATTRIBUTE, NodePool::kAttributes);
          if (attr == nullptr) return fail(ENOMEM);
          // The attribute read before in the same tag is the list's last: linked behind it at
          // once, so that a tag with many attributes loads in linear time.
          node_t *last = ctx->candidat_arg;
          if (last != nullptr && last->prnt == ctx->candidat_node && last->sibl == nullptr) {
            zrk_util_xml_set_parent(ctx->candidat_node, attr);
            last->sibl = attr;
          } else {
            zrk_util_xml_append_node(ctx->candidat_node, attr);
          }
        }
        ctx->candidat_arg = attr;
      }
      ctx->ns = 0;
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME;
      // A name stops at ':', '=', '>' or the zero byte; white space and '/' do not end it.
      // At least one byte is consumed, so that a stray '=' or zero byte cannot stall the scan.
      const int len = take_name(ctx, chunk, ":=>");
      if (len < 0) return -1;
      if (alias && ctx->candidat_arg != nullptr) {
        const std::string_view whole = current_name(ctx);
        zrk_util_xml_ns_t *record = make_ns_record(whole.data(), whole.size());
        if (record == nullptr) return fail(ENOMEM);
        std::free(ns_record(ctx->candidat_arg));
        ctx->candidat_arg->priv = record;
      }
      ctx->nsdef = 0;
      if (len == 0 && *chunk == '=' && ctx->candidat_arg != nullptr) {
        // An attribute with an empty name: its '=' follows at once.
        ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_AFTER_EQUALS;
        ctx->candidat_arg->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
      }
      return consume(ctx, len > 0 ? len : 1);
    }
    case ZRK_UTIL_XML_IN_TAG_AFTER_EQUALS: {  // the value starts
      int start = ctx->pos;
      if (ctx->mode != 0) {
        ctx->content_quoted = 1;
        start = ctx->pos + 1;
      }
      if (ctx->candidat_arg != nullptr) {
        node_t *value = new_node(ctx, start, ZRK_UTIL_XML_TEXT, NodePool::kAttributes);
        if (value == nullptr) return fail(ENOMEM);
        zrk_util_xml_append_node(ctx->candidat_arg, value);
        ctx->candidat_val = value;
      }
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_IN_VALUE;
      return consume(ctx, 1);
    }
    case ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME:
      if (*chunk == '=') {
        ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_AFTER_EQUALS;
        if (ctx->candidat_arg != nullptr) {
          ctx->candidat_arg->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
          if (name_is_xmlns(ctx)) {
            ctx->nsdef = 1;
            add_type(ctx->candidat_arg, ZRK_UTIL_XML_NAMESPACE);
          }
        }
      }
      return consume(ctx, 1);
    default:
      return consume(ctx, 1);
  }
}

int _util_func_load_white(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_AWAIT_CLOSE:
      ctx->state = ctx->previous_state;
      break;
    case ZRK_UTIL_XML_STATE_ELEMENT_NAME:
      ctx->state = ZRK_UTIL_XML_STATE_IN_TAG;
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
      break;
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_IN_VALUE && ctx->mode == 0) {
        if (!close_value(ctx)) return -1;
        ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
        if (!process_unaliased_ns(ctx)) return -1;
      }
      break;
    default:
      break;
  }
  return consume(ctx, 1);
}

int _util_func_load_close_node(zrk_util_xml_parser_item_t *parser, char *chunk,
                               void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_ELEMENT_NAME:
      if (!attach_candidate(ctx, true)) return -1;
      break;
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->mode != 0) return consume(ctx, 1);
      if (ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_IN_VALUE && !close_value(ctx)) return -1;
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
      if (!process_unaliased_ns(ctx) || !attach_candidate(ctx, true)) return -1;
      break;
    case ZRK_UTIL_XML_STATE_AWAIT_CLOSE:
      if (ctx->doctype != 0) {
        ctx->doctype = 0;
        if (ctx->candidat_node != nullptr)
          ctx->candidat_node->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
      }
      if (!process_unaliased_ns(ctx) || !attach_candidate(ctx, false)) return -1;
      break;
    case ZRK_UTIL_XML_STATE_END_TAG: {
      node_t *marker = ctx->candidat_node;
      ctx->candidat_node = nullptr;
      if (marker != nullptr) {
        ctx->current_node->end = marker->pos;
        drop_node(ctx, marker);
      }
      if (ctx->current_node->prnt != nullptr) {
        ctx->current_node = ctx->current_node->prnt;
        if (NsScope *scope = scope_of(ctx)) scope->end_element();
      }
      break;
    }
    default:
      return consume(ctx, 1);
  }
  ctx->state = ctx->previous_state = ZRK_UTIL_XML_STATE_TEXT;
  ctx->empty_text_node = 1;
  drop_node(ctx, ctx->candidat_txt);
  ctx->candidat_txt = new_node(ctx, ctx->pos + 1, ZRK_UTIL_XML_TEXT, NodePool::kChildren);
  if (ctx->candidat_txt == nullptr) return fail(ENOMEM);
  // The '>' and the text up to the next markup, in one step.
  return consume(ctx, 1 + run_until(chunk + 1, '<'));
}

int _util_func_load_end_node(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_ELEMENT_NAME:  // <x/
      --ctx->lvl;
      ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
      break;
    case ZRK_UTIL_XML_STATE_IN_TAG:
      if (ctx->mode != 0) break;
      if (ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_IN_VALUE && !close_value(ctx)) return -1;
      --ctx->lvl;
      ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
      ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
      break;
    case ZRK_UTIL_XML_STATE_TAG_OPEN:  // </
      --ctx->lvl;
      if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
      add_type(ctx->candidat_node, kEndTagMarker);
      ctx->state = ZRK_UTIL_XML_STATE_END_TAG;
      if (ctx->lvl < 0) return fail(EINVAL);
      break;
    default:
      break;
  }
  return consume(ctx, 1);
}

int _util_func_load_open_spec_node(zrk_util_xml_parser_item_t *parser, char *chunk,
                                   void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  if (ctx->state != ZRK_UTIL_XML_STATE_TAG_OPEN) return consume(ctx, 1);
  if (std::strncmp(chunk, "!--", 3) == 0) {
    if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
    zrk_util_xml_set_type(ctx->candidat_node, ZRK_UTIL_XML_COMMENT);
    ctx->state = ZRK_UTIL_XML_STATE_COMMENT;
    int len = 3;
    while (chunk[len] != '\0' && chunk[len] != '-') ++len;
    return consume(ctx, len);
  }
  if (std::strncmp(chunk, "![CDATA[", 8) == 0) {
    if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
    zrk_util_xml_set_type(ctx->candidat_node, ZRK_UTIL_XML_TEXT | ZRK_UTIL_XML_CDATA);
    ctx->state = ZRK_UTIL_XML_STATE_CDATA;
    return consume(ctx, 1);
  }
  // A <!...> declaration: its text, internal subset included, is scanned as one node.
  if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
  zrk_util_xml_set_type(ctx->candidat_node, ZRK_UTIL_XML_DOCTYPE);
  ctx->state = ctx->previous_state = ZRK_UTIL_XML_STATE_DECLARATION;
  ctx->decl_scan = 0;
  ctx->doctype = 0;
  return consume(ctx, 1);
}

int _util_func_load_close_comment(zrk_util_xml_parser_item_t *parser, char *chunk,
                                  void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  if (ctx->state == ZRK_UTIL_XML_STATE_COMMENT && chunk[1] == '-') {
    if (ctx->candidat_node != nullptr)
      ctx->candidat_node->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
    ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
    return consume(ctx, 2);
  }
  return consume(ctx, 1);
}

int _util_func_load_close_cdata(zrk_util_xml_parser_item_t *parser, char *chunk,
                                void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  // Only "]]>" ends the section: a ']' or "]]" inside it is content.
  if (ctx->state == ZRK_UTIL_XML_STATE_CDATA && chunk[1] == ']' && chunk[2] == '>') {
    if (ctx->candidat_node != nullptr) {
      ctx->candidat_node->pos += 9;  // past <![CDATA[
      ctx->candidat_node->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
    }
    ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
    return consume(ctx, 2);
  }
  return consume(ctx, 1);
}

int _util_func_load_close_pi(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  if (ctx->state == ZRK_UTIL_XML_STATE_TAG_OPEN) {
    ctx->state = ctx->previous_state = ZRK_UTIL_XML_STATE_PI;
    if (!process_begin_node(ctx, ctx->pos - 1)) return -1;
    zrk_util_xml_set_type(ctx->candidat_node, ZRK_UTIL_XML_PI);
  } else if (ctx->state == ZRK_UTIL_XML_STATE_PI && chunk[1] == '>') {
    // The first "?>" ends the instruction; quotes and '<' in its data are content.
    if (ctx->candidat_node != nullptr)
      ctx->candidat_node->end = static_cast<zrk_util_xml_pos_t>(ctx->pos);
    ctx->state = ZRK_UTIL_XML_STATE_AWAIT_CLOSE;
    ctx->previous_state = ZRK_UTIL_XML_STATE_PI;
  }
  return consume(ctx, 1);
}

int _util_func_load_colon(zrk_util_xml_parser_item_t *, char *, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  // The local name starts right after this ':'. For the first ':' of a name that is the node's
  // start moved past '<' (or the separator), the prefix and the ':'; a name with several ':'
  // moves on past each segment only, so that the span never starts beyond this byte's
  // successor, and so never beyond the end of the source.
  const auto local = static_cast<zrk_util_xml_pos_t>(ctx->pos + 1);
  node_t *named = nullptr;
  if (ctx->state == ZRK_UTIL_XML_STATE_ELEMENT_NAME && ctx->candidat_node != nullptr) {
    named = ctx->candidat_node;
    ctx->state = ZRK_UTIL_XML_STATE_TAG_OPEN;
  } else if (ctx->state == ZRK_UTIL_XML_STATE_IN_TAG &&
             ctx->inside_node_state == ZRK_UTIL_XML_IN_TAG_ATTRIBUTE_NAME &&
             ctx->candidat_arg != nullptr) {
    ctx->inside_node_state = ZRK_UTIL_XML_IN_TAG_BETWEEN_ATTRIBUTES;
    if (name_is_xmlns(ctx)) {
      add_type(ctx->candidat_arg, ZRK_UTIL_XML_NAMESPACE);
      ctx->nsdef = 1;
    } else {
      named = ctx->candidat_arg;
    }
  }
  if (named != nullptr) {
    // The prefix resolves when the start tag closes. The name is read from its local part on;
    // plen keeps how many bytes of prefix stand before it (the name starts after the '<' of an
    // element and after the separator before an attribute).
    named->plen += named->plen == 0 ? local - (named->pos + 1) : local - named->pos;
    if (NsScope *scope = scope_of(ctx)) {
      try {
        scope->note(named, current_name(ctx));
      } catch (...) {
        return fail(ENOMEM);
      }
    }
    named->pos = local;
    ctx->ns = 1;
  }
  return consume(ctx, 1);
}

// The quote mode, which keeps '<', '>', '/' and '?' inside quoted values from acting. Quotes in
// character data, comments, CDATA sections, processing instructions and before the first markup
// do not count (a declaration tracks its own literals).
int toggle_quote(zrk_util_xml_load_ctx_t *ctx, int own) noexcept {
  switch (ctx->state) {
    case ZRK_UTIL_XML_STATE_IDLE:
    case ZRK_UTIL_XML_STATE_TEXT:
    case ZRK_UTIL_XML_STATE_COMMENT:
    case ZRK_UTIL_XML_STATE_CDATA:
    case ZRK_UTIL_XML_STATE_PI:
    case ZRK_UTIL_XML_STATE_DECLARATION:
      break;
    default:
      if (ctx->mode == 0)
        ctx->mode = own;
      else if (ctx->mode == own)
        ctx->mode = 0;  // the other quote inside a quoted value is a plain byte
      break;
  }
  return 0;  // the default handler then runs on the same byte
}

int _util_func_load_quoted(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  return toggle_quote(ctx, 1);
}

int _util_func_load_dquoted(zrk_util_xml_parser_item_t *parser, char *chunk, void *data) noexcept {
  zrk_util_xml_load_ctx_t *ctx = ctx_of(data);
  if (const int done = prelude(parser, chunk, ctx)) return done;
  return toggle_quote(ctx, 2);
}

zrk_util_xml_parser_item_t *build_load_table() noexcept {
  struct Entry {
    char key[2];
    zrk_util_xml_parse_func func;
  };
  Entry entries[] = {
      {" ", _util_func_load_white},       {"<", _util_func_load_open_node},
      {">", _util_func_load_close_node},  {"/", _util_func_load_end_node},
      {"'", _util_func_load_quoted},      {"\"", _util_func_load_dquoted},
      {"\t", _util_func_load_white},      {"\n", _util_func_load_white},
      {"\r", _util_func_load_white},      {"!", _util_func_load_open_spec_node},
      {"]", _util_func_load_close_cdata}, {"-", _util_func_load_close_comment},
      {"?", _util_func_load_close_pi},    {":", _util_func_load_colon},
      {"", _util_func_load_default},
  };
  zrk_util_xml_parser_item_t *table = zrk_util_xml_parser_allocate();
  if (table == nullptr) return nullptr;
  for (Entry &e : entries) table = zrk_util_xml_append_parser_item(table, e.key, e.func);
  return zrk_util_xml_parser_prepare(table);
}

}  // namespace

namespace zrk_util {

LoadScope::LoadScope(zrk_util_xml_load_ctx_t *ctx) noexcept : ctx_(ctx) {
  if (ctx_ == nullptr || ctx_->scope != nullptr) return;
  auto *scope = new (std::nothrow) NsScope();
  ctx_->scope = scope;
  owner_ = scope != nullptr;
  // (A context without a document to load into makes nodes that are records of their own.)
  node_t *document = document_of(ctx_->current_node);
  if (scope != nullptr && document != nullptr) scope->pool = pool_of(document);
  ok_ = scope != nullptr && (document == nullptr || scope->pool != nullptr);
}

LoadScope::~LoadScope() {
  if (!owner_) return;
  delete static_cast<NsScope *>(ctx_->scope);
  ctx_->scope = nullptr;
}

}  // namespace zrk_util

extern "C" {

// ---- Nodes ------------------------------------------------------------------------------

node_t *zrk_util_xml_create_node(int pos, void *src, int type) noexcept {
  auto *n = static_cast<node_t *>(std::calloc(1, sizeof(node_t)));
  if (n == nullptr) return nullptr;
  n->type = static_cast<uint16_t>(type);
  n->src.src = src;
  n->pos = n->end = static_cast<zrk_util_xml_pos_t>(pos);
  return n;
}

void zrk_util_xml_free_node(node_t *n) noexcept {
  if (n == nullptr) return;
  if ((n->type & ZRK_UTIL_XML_OWNS_SRC) != 0 && n->pos == 0) std::free(n->src.buf);
  if (n->priv != nullptr) {
    const unsigned char id = *static_cast<const unsigned char *>(n->priv);
    if (id == 0) {
      auto *table = static_cast<xpath_tok_table_t *>(n->priv);
      zrk_util_xml_lock_destroy(table->lock);
      zrk_util_xml_del_tree(table->xml_ns);
      delete static_cast<NodePool *>(table->nodes);  // the records of the loaded nodes
      void *record = table->next;
      std::free(table);
      while (record != nullptr) {
        void *after = static_cast<xpath_tok_t *>(record)->next;
        std::free(record);
        record = after;
      }
    } else if (id == 1 || id == 2) {  // a namespace record, an attribute tail
      std::free(n->priv);
    }
  }
  if (n->pooled != 0) {  // the record stays in its document's block
    poison(n, sizeof *n);
    return;
  }
  std::free(n);
}

void zrk_util_xml_del_tree(node_t *n) noexcept {
  // Work list through sibl: each node's children and attributes are spliced in front of the
  // rest before the node is freed, so no recursion and no allocation is needed.
  // A document node met on the way is freed last: the records of its loaded nodes lie in its
  // blocks.
  node_t *work = n;
  node_t *document = nullptr;
  while (work != nullptr) {
    node_t *node = work;
    node_t *rest = node->sibl == node ? nullptr : node->sibl;
    node_t *lists[2] = {node->chld == node ? nullptr : node->chld,
                        node->attr == node ? nullptr : node->attr};
    for (node_t *list : lists) {
      if (list == nullptr) continue;
      node_t *tail = tail_of(list);
      tail->sibl = rest;
      rest = list;
    }
    if (document == nullptr && owned_pool(node) != nullptr)
      document = node;
    else
      zrk_util_xml_free_node(node);
    work = rest;
  }
  zrk_util_xml_free_node(document);
}

void zrk_util_xml_close(node_t *n) noexcept {
  if (n == nullptr) return;
  while (n->prnt != nullptr) n = n->prnt;
  if (n->chld != n) zrk_util_xml_del_tree(n->chld);
  if (n->sibl != n) zrk_util_xml_del_tree(n->sibl);
  if (n->attr != n) zrk_util_xml_del_tree(n->attr);
  if ((n->type & ZRK_UTIL_XML_SRC_FILE) != 0)
    zrk_util_xml_close_file(n);
  else
    zrk_util_xml_close_buff(n);
  zrk_util_xml_free_node(n);
}

void zrk_util_xml_close_node(node_t *n, node_t *close) noexcept {
  if (n != nullptr && close != nullptr) n->end = close->pos;
  zrk_util_xml_free_node(close);
}

node_t *zrk_util_xml_set_parent(node_t *parent, node_t *n) noexcept {
  if (parent == nullptr || n == nullptr) return nullptr;
  n->prnt = parent;
  if (parent->ns != nullptr && !is_placeholder(parent->ns) && is_default_declaration(parent->ns) &&
      n->ns == nullptr && (n->type & ZRK_UTIL_XML_NO_NS) == 0 && n->plen == 0)
    n->ns = parent->ns;
  return n;
}

node_t *zrk_util_xml_append_attr(node_t *parent, node_t *n) noexcept {
  if (parent == nullptr || n == nullptr) return n;
  // An element that editing keeps an attribute tail for: appended behind it without a walk.
  auto *tail = static_cast<zrk_util_xml_attr_tail_t *>(parent->priv);
  if (tail != nullptr && tail->id != 2) tail = nullptr;
  if (parent->attr == nullptr) {
    parent->attr = n;
  } else {
    node_t *last = tail != nullptr ? tail->last : nullptr;
    if (last == nullptr || last->prnt != parent || last->sibl != nullptr || last == n)
      last = tail_of(parent->attr);
    last->sibl = n;
  }
  if (tail != nullptr) tail->last = n;
  return n;
}

node_t *zrk_util_xml_append_other(node_t *parent, node_t *n) noexcept {
  if (parent == nullptr || n == nullptr) return n;
  if (parent->chld == nullptr) {
    parent->chld = n;
  } else {
    // next is the last child; should it not be one of parent's children, the list is walked
    // instead.
    node_t *last = parent->next;
    if (last == nullptr || last->prnt != parent || last == n) last = tail_of(parent->chld);
    last->sibl = n;
  }
  parent->next = n;
  return n;
}

node_t *zrk_util_xml_append_node(node_t *parent, node_t *n) noexcept {
  if (zrk_util_xml_set_parent(parent, n) == nullptr) return n;
  if ((n->type & ZRK_UTIL_XML_ATTRIBUTE) != 0) return zrk_util_xml_append_attr(parent, n);
  return zrk_util_xml_append_other(parent, n);
}

void zrk_util_xml_set_type(node_t *n, int kind) noexcept {
  if (n == nullptr) return;
  n->type = static_cast<uint16_t>((n->type & ~kKindBits) | kind);
}

node_t *zrk_util_xml_create_root(node_t *n) noexcept {
  if (n == nullptr) return nullptr;
  if (n->priv != nullptr && *static_cast<const unsigned char *>(n->priv) == 0) return n;
  auto *table = static_cast<xpath_tok_table_t *>(std::calloc(1, sizeof(xpath_tok_table_t)));
  if (table == nullptr) return nullptr;
  table->lock = zrk_util_xml_lock_init();
  if (table->lock == nullptr) {
    std::free(table);
    return nullptr;
  }
  table->id = 0;
  table->ids[0] = 1;
  table->next = n->priv;
  n->priv = table;
  return n;
}

node_t *zrk_util_xml_lookup_nsdef(node_t *nsdef, const char *ns) noexcept {
  if (ns == nullptr) return nullptr;
  const std::size_t len = std::strcspn(ns, ":");
  if (len >= static_cast<std::size_t>(kNameCopy)) return nullptr;
  for (node_t *d = nsdef; d != nullptr; d = d->next) {
    const zrk_util_xml_ns_t *record = ns_record(d);
    if (record != nullptr && std::strlen(record->alias) == len &&
        std::memcmp(record->alias, ns, len) == 0)
      return d;
  }
  return nullptr;
}

int zrk_util_xml_is_separator(char sep) noexcept {
  return sep == '\r' || sep == '\t' || sep == '\n' || sep == ' ' ? 1 : 0;
}

// ---- Loader driver ----------------------------------------------------------------------

node_t *zrk_util_xml_load(node_t *current_node, FILE *file, char *buffer) noexcept {
  return zrk_util::load_document(current_node, file, buffer, nullptr, 0);
}

}  // extern "C"

node_t *zrk_util::load_document(node_t *current_node, FILE *file, char *buffer, const char *head,
                                int head_len) noexcept {
  if (current_node == nullptr) {
    if (file != nullptr) std::fclose(file);
    errno = EINVAL;
    return nullptr;
  }
  if ((file == nullptr) == (buffer == nullptr)) {
    zrk_util_xml_close(current_node);
    errno = EINVAL;
    return nullptr;
  }
  auto *ctx =
      static_cast<zrk_util_xml_load_ctx_t *>(std::calloc(1, sizeof(zrk_util_xml_load_ctx_t)));
  zrk_util_xml_parser_item_t *parser = ctx != nullptr ? build_load_table() : nullptr;
  int result = 1;
  if (parser == nullptr) {
    errno = ENOMEM;
  } else {
    ctx->empty_text_node = 1;
    ctx->current_node = current_node;
    result = file != nullptr ? zrk_util::parse_stream(ctx, parser, file, head, head_len)
                             : zrk_util_xml_parse_buff(ctx, parser, buffer);
  }
  zrk_util_xml_parser_free(parser);
  if (ctx != nullptr) {
    // Text after the last markup never becomes a node; an unattached candidate is dropped.
    zrk_util_xml_free_node(ctx->candidat_txt);
    ctx->candidat_txt = nullptr;
    discard_candidate(ctx);
  }
  if (result == 0 && zrk_util_xml_create_root(current_node) == nullptr) {
    errno = ENOMEM;
    result = 1;
  }
  std::free(ctx);
  if (result != 0) {
    const int error = errno;
    zrk_util_xml_close(current_node);
    errno = error;
    return nullptr;
  }
  return current_node;
}
