// XML editing: adding nodes of every kind at a position, removing nodes with everything below
// them, and moving a subtree into another namespace (or out of every namespace).
//
// A new node does not point into a document source. It gets a small heap text of its own, laid
// out as the node would appear in a document ("<name>content</name>", "name=\"value\"",
// "<!--text-->", ...), and the usual spans into that text, so that the accessors and the writer
// treat it like a loaded node. The node owns the text (it has position 0); an element's text
// child and an attribute's value point into the same text at a nonzero position and never free
// it.
//
// Removing a namespace declaration first makes every node that refers to it fall back to the
// namespace of its parent (an attribute: of its element). A prefix used outside its declaring
// element may still resolve to that declaration, so the whole document is searched, and so it is
// when an element that carries declarations is removed: no node is ever left referring to a freed
// declaration.

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util_resource_internal.h"
#include "util_xml.h"

namespace {

constexpr int kEditedSource = ZRK_UTIL_XML_SRC_BUFFER | ZRK_UTIL_XML_OWNS_SRC;
constexpr int kValueType = ZRK_UTIL_XML_TEXT | kEditedSource;

using Text = zrk_util::HeapPtr<char>;

bool has(const node_t *n, int bits) noexcept { return (n->type & bits) != 0; }

// ---- building -------------------------------------------------------------------------------

// Formats a node's own text into a new heap block; null when memory runs out.
[[gnu::format(printf, 1, 2)]] Text make_text(const char *format, ...) noexcept {
  std::va_list args, measure;
  va_start(args, format);
  va_copy(measure, args);
  const int k = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  Text text;
  if (k >= 0) text.reset(static_cast<char *>(std::malloc(static_cast<std::size_t>(k) + 1)));
  if (text) std::vsnprintf(text.get(), static_cast<std::size_t>(k) + 1, format, args);
  va_end(args);
  return text;
}

// A node that owns `text`, with the span [pos, end) into it.
node_t *owning_node(Text &text, int type, std::size_t end) noexcept {
  node_t *n = zrk_util_xml_create_node(0, text.get(), type | kEditedSource);
  if (n == nullptr) return nullptr;
  text.release();
  n->end = static_cast<zrk_util_xml_pos_t>(end);
  return n;
}

// Appends under n a text node for the span [pos, end) of n's own text; frees n and returns
// false when memory runs out.
bool add_value(node_t *n, std::size_t pos, std::size_t end) noexcept {
  node_t *v = zrk_util_xml_create_node(static_cast<int>(pos), n->src.src, kValueType);
  if (v == nullptr) {
    zrk_util_xml_free_node(n);
    return false;
  }
  v->end = static_cast<zrk_util_xml_pos_t>(end);
  zrk_util_xml_append_node(n, v);
  return true;
}

// The namespace record of a declaration: the alias is stored right behind the record, so one
// free releases both.
zrk_util_xml_ns_t *make_ns_record(const char *alias) noexcept {
  const std::size_t size = std::strlen(alias);
  auto *rec = static_cast<zrk_util_xml_ns_t *>(std::malloc(sizeof(zrk_util_xml_ns_t) + size + 1));
  if (rec == nullptr) return nullptr;
  rec->id = 1;
  rec->next = nullptr;
  rec->alias = reinterpret_cast<char *>(rec + 1);
  std::memcpy(rec->alias, alias, size + 1);
  return rec;
}

node_t *generate_attr_node(int type, const char *name, const char *content) noexcept {
  const std::size_t n = std::strlen(name);
  const std::size_t c = std::strlen(content);
  if ((type & ZRK_UTIL_XML_NAMESPACE) == 0) {
    Text text = make_text("%s=\"%s\"", name, content);
    if (!text) return nullptr;
    node_t *a = owning_node(text, type, n);
    if (a == nullptr || !add_value(a, n + 2, n + c + 2)) return nullptr;
    return a;
  }
  const bool aliased = n > 0;
  Text text = make_text("xmlns%s%s=\"%s\"", aliased ? ":" : "", name, content);
  if (!text) return nullptr;
  zrk_util_xml_ns_t *rec = make_ns_record(name);
  if (rec == nullptr) return nullptr;
  const std::size_t value = aliased ? n + 8 : 7;
  node_t *a = owning_node(text, type, value - 2);
  if (a == nullptr) {
    std::free(rec);
    return nullptr;
  }
  a->priv = rec;
  if (!add_value(a, value, value + c)) return nullptr;
  return a;
}

node_t *generate_cmt_node(int type, const char *content) noexcept {
  Text text = make_text("<!--%s-->", content);
  return text ? owning_node(text, type, std::strlen(content) + 4) : nullptr;
}

node_t *generate_pi_node(int type, const char *name, const char *content) noexcept {
  const std::size_t n = std::strlen(name);
  if (content == nullptr || content[0] == '\0') {
    Text text = make_text("<?%s?>", name);
    return text ? owning_node(text, type, n + 2) : nullptr;
  }
  Text text = make_text("<?%s %s?>", name, content);
  return text ? owning_node(text, type, n + std::strlen(content) + 3) : nullptr;
}

node_t *generate_txt_node(int type, const char *content) noexcept {
  Text text = make_text("%s", content);
  return text ? owning_node(text, type, std::strlen(content)) : nullptr;
}

node_t *generate_elm_node(int type, const char *name, const char *content) noexcept {
  const std::size_t n = std::strlen(name);
  if (content == nullptr) {
    Text text = make_text("<%s />", name);
    return text ? owning_node(text, type, 0) : nullptr;
  }
  const std::size_t c = std::strlen(content);
  Text text = make_text("<%s>%s</%s>", name, content, name);
  if (!text) return nullptr;
  node_t *e = owning_node(text, type, n + c + 2);
  if (e == nullptr || !add_value(e, n + 2, n + c + 2)) return nullptr;
  return e;
}

// Builds the node; the first kind bit found decides, in the order attribute, comment, PI,
// text, element.
node_t *generate_node(int type, const char *name, const char *content) noexcept {
  // Spans are 32-bit offsets and the texts are formatted with int lengths.
  const std::size_t longest = static_cast<std::size_t>(INT_MAX / 4);
  if ((name != nullptr && std::strlen(name) > longest) ||
      (content != nullptr && std::strlen(content) > longest))
    return nullptr;
  if (type & ZRK_UTIL_XML_ATTRIBUTE) return generate_attr_node(type, name, content);
  if (type & ZRK_UTIL_XML_COMMENT) return generate_cmt_node(type, content);
  if (type & ZRK_UTIL_XML_PI) return generate_pi_node(type, name, content);
  if (type & ZRK_UTIL_XML_TEXT) return generate_txt_node(type, content);
  if (type & ZRK_UTIL_XML_ELEMENT) return generate_elm_node(type, name, content);
  return nullptr;
}

// ---- inserting ------------------------------------------------------------------------------

// The attribute tail that editing keeps on element p (made on first use), or null.
zrk_util_xml_attr_tail_t *attr_tail(node_t *p, bool make) noexcept {
  if (p->priv != nullptr) {
    auto *tail = static_cast<zrk_util_xml_attr_tail_t *>(p->priv);
    return tail->id == 2 ? tail : nullptr;  // (an element carries no other record between walks)
  }
  if (!make || has(p, ZRK_UTIL_XML_ATTRIBUTE) || p->prnt == nullptr) return nullptr;
  auto *tail =
      static_cast<zrk_util_xml_attr_tail_t *>(std::calloc(1, sizeof(zrk_util_xml_attr_tail_t)));
  if (tail == nullptr) return nullptr;  // appends walk the list instead
  tail->id = 2;
  node_t *last = p->attr;
  while (last != nullptr && last->sibl != nullptr) last = last->sibl;
  tail->last = last;
  p->priv = tail;
  return tail;
}

// Links n into parent's attribute list (attribute kinds) or child list at `position`: 1 makes
// it the first entry, k up to the count the k-th; 0, a negative value or one above the count
// appends. Only an append moves the parent's last-child pointer. Nothing is counted: an append
// goes behind the last child at once, and an insertion walks at most to its place, appending
// when the list ends first (the child list holds only the kinds that the count covers).
void parent_node(node_t *parent, node_t *n, int position) noexcept {
  const bool attribute = has(n, ZRK_UTIL_XML_ATTRIBUTE);
  if (attribute) attr_tail(parent, true);  // appends to this element's attributes go behind it
  zrk_util_xml_set_parent(parent, n);
  node_t **head = attribute ? &parent->attr : &parent->chld;
  if (position <= 0 || *head == nullptr) {
    zrk_util_xml_append_node(parent, n);
    return;
  }
  if (position == 1) {
    n->sibl = *head;
    *head = n;
    return;
  }
  node_t *before = *head;
  for (int i = 2; i < position && before->sibl != nullptr; ++i) before = before->sibl;
  if (before->sibl == nullptr) {  // position above the count
    zrk_util_xml_append_node(parent, n);
    return;
  }
  n->sibl = before->sibl;
  before->sibl = n;
}

// ---- removing -------------------------------------------------------------------------------

// The entry before n in the list that starts at first; null when n is first or absent.
node_t *get_real_prev_sibling(node_t *first, const node_t *n) noexcept {
  for (node_t *c = first; c != nullptr; c = c->sibl)
    if (c->sibl == n) return c;
  return nullptr;
}

// Unlinks n from the list at *head. `last` is the list's tail pointer (the parent's last-child
// pointer), or null for a list without one. The first entry goes without a walk; any other
// needs the entry before it (the list is singly linked).
void unlink(node_t **head, node_t **last, node_t *n) noexcept {
  node_t *before = nullptr;
  if (*head == n) {
    *head = n->sibl;
  } else {
    before = get_real_prev_sibling(*head, n);
    if (before != nullptr) before->sibl = n->sibl;
  }
  if (last != nullptr && *last == n) *last = before;
  n->sibl = nullptr;
}

// The node after x in a pre-order walk of the subtree at top, skipping x's own children; null
// at the end of the subtree.
node_t *next_beside(node_t *x, const node_t *top) noexcept {
  for (; x != top && x != nullptr; x = x->prnt)
    if (x->sibl != nullptr) return x->sibl;
  return nullptr;
}

// The next node after x in a pre-order walk of the subtree at top (children only, attributes
// are visited by the callers); null at the end of the subtree. Parents come before their
// children, so a walk can hand a parent's new namespace down.
node_t *next_in_subtree(node_t *x, const node_t *top) noexcept {
  if (x->chld != nullptr && x->chld != x) return x->chld;
  return next_beside(x, top);
}

bool is_declaration(const node_t *n) noexcept {
  return (n->type & (ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_NAMESPACE)) ==
         (ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_NAMESPACE);
}

// A default-namespace declaration (empty alias), or xmlns="" (no record): one that names no
// prefix, so it reaches elements only by inheritance.
bool is_default_declaration(const node_t *d) noexcept {
  const auto *rec = static_cast<const zrk_util_xml_ns_t *>(d->priv);
  return rec == nullptr || rec->id != 1 || rec->alias == nullptr || rec->alias[0] == '\0';
}

// An element whose own start tag says xmlns="": no default namespace reaches it.
bool refuses_default(const node_t *n) noexcept { return has(n, ZRK_UTIL_XML_NO_NS); }

// The declarations that are about to be freed: those carried by the subtree at top, or top
// itself when it is one.
class Doomed {
 public:
  explicit Doomed(node_t *top) noexcept : top_(top) {}
  bool contains(const node_t *d) const noexcept {
    if (d == nullptr || !is_declaration(d)) return false;
    if (top_ == d) return true;
    if (has(top_, ZRK_UTIL_XML_ATTRIBUTE)) return false;
    for (const node_t *e = d->prnt; e != nullptr; e = e->prnt)
      if (e == top_) return true;
    return false;
  }
  bool any() const noexcept {
    if (is_declaration(top_)) return true;
    if (has(top_, ZRK_UTIL_XML_ATTRIBUTE)) return false;
    for (node_t *x = top_; x != nullptr; x = next_in_subtree(x, top_))
      for (const node_t *a = x->attr; a != nullptr; a = a->sibl)
        if (is_declaration(a)) return true;
    return false;
  }

 private:
  node_t *top_;
};

// Falls back from the declarations about to be freed, over the whole document top-down: a node
// that refers to one takes its parent's (already corrected) namespace, except a default one
// where the node's own tag says xmlns=""; an attribute takes its element's, a declaration
// (whose own prefix must stay empty) none.
void reset_ns(node_t *root, const Doomed &doomed) noexcept {
  for (node_t *x = root; x != nullptr; x = next_in_subtree(x, root)) {
    if (doomed.contains(x->ns)) {
      node_t *fallback = x->prnt != nullptr ? x->prnt->ns : nullptr;
      if (fallback != nullptr && refuses_default(x) && is_default_declaration(fallback))
        fallback = nullptr;
      x->ns = fallback;
      x->plen = 0;  // the name now follows its fallback namespace
    }
    for (node_t *a = x->attr; a != nullptr; a = a->sibl) {
      if (doomed.contains(a->ns)) {
        a->ns = is_declaration(a) ? nullptr : x->ns;
        a->plen = 0;
      }
      for (node_t *v = a->chld; v != nullptr; v = v->sibl)
        if (doomed.contains(v->ns)) v->ns = a->ns;
    }
  }
}

// Element, comment, PI, doctype, text or CDATA: out of the parent's child list, then freed with
// its children and attributes.
void del_child_node(node_t *n) noexcept {
  node_t *p = n->prnt;
  unlink(&p->chld, &p->next, n);
  zrk_util_xml_del_tree(n->chld);
  zrk_util_xml_del_tree(n->attr);
  n->chld = n->attr = nullptr;
  zrk_util_xml_free_node(n);
}

void del_arg_node(node_t *n) noexcept {
  node_t *p = n->prnt;
  zrk_util_xml_attr_tail_t *tail = attr_tail(p, false);
  unlink(&p->attr, tail != nullptr ? &tail->last : nullptr, n);
  zrk_util_xml_del_tree(n->chld);
  n->chld = nullptr;
  zrk_util_xml_free_node(n);
}

// Whether `ancestor` is n or one of n's ancestors.
bool in_scope(const node_t *ancestor, const node_t *n) noexcept {
  for (; n != nullptr; n = n->prnt)
    if (n == ancestor) return true;
  return false;
}

}  // namespace

extern "C" {

int zrk_util_xml_add_node_check(node_t *parent, int type, const char *name,
                                const char *content) noexcept {
  int where = 1;
  if (parent == nullptr) {
    where = 1;
  } else if (has(parent, ZRK_UTIL_XML_ATTRIBUTE)) {
    where = (type & ZRK_UTIL_XML_TEXT) != 0 && parent->chld == nullptr ? 1 : 0;
  } else if (has(parent, ZRK_UTIL_XML_ELEMENT)) {
    where = 1;
  } else {
    where = parent->prnt != nullptr && has(parent->prnt, ZRK_UTIL_XML_ELEMENT) ? 2 : 0;
  }
  bool what = false;
  switch (type & ~ZRK_UTIL_XML_ESCAPE) {
    case ZRK_UTIL_XML_ATTRIBUTE:
    case ZRK_UTIL_XML_ATTRIBUTE | ZRK_UTIL_XML_NAMESPACE:
      what = name != nullptr && content != nullptr;
      break;
    case ZRK_UTIL_XML_ELEMENT:
    case ZRK_UTIL_XML_PI:
      what = name != nullptr;
      break;
    case ZRK_UTIL_XML_TEXT:
    case ZRK_UTIL_XML_COMMENT:
    case ZRK_UTIL_XML_TEXT | ZRK_UTIL_XML_CDATA:
      what = content != nullptr;
      break;
    default:
      break;
  }
  return what ? where : 0;
}

node_t *zrk_util_xml_add_node(node_t *parent, int position, int type, const char *name,
                              const char *content) noexcept {
  // Escaping applies to attributes, elements and text, never to declarations, comments, PIs
  // or CDATA, whose contents are taken as they are.
  Text escaped;
  if (content != nullptr && (type & 0xFC0) == ZRK_UTIL_XML_ESCAPE) {
    const int size = zrk_util_xml_escape(content, 0, nullptr);
    if (size < 0) return nullptr;
    escaped.reset(static_cast<char *>(std::malloc(static_cast<std::size_t>(size) + 1)));
    if (!escaped) return nullptr;
    zrk_util_xml_escape(content, 0, escaped.get());
    content = escaped.get();
  }
  const int where = zrk_util_xml_add_node_check(parent, type, name, content);
  if (where == 0) return nullptr;
  if (where == 2) parent = parent->prnt;

  node_t *document = nullptr;
  if (parent == nullptr) {
    document = zrk_util_xml_create_node(0, nullptr, kEditedSource | ZRK_UTIL_XML_ELEMENT);
    if (document == nullptr) return nullptr;
    zrk_util_xml_create_root(document);
    parent = document;
  }
  node_t *n = generate_node(type, name, content);
  if (n == nullptr) {
    zrk_util_xml_close(document);
    return nullptr;
  }
  parent_node(parent, n, position);
  return n;
}

void zrk_util_xml_del_node(node_t *n) noexcept {
  // The document node goes only with the whole document (zrk_util_xml_close), and so does the
  // document's declaration of the `xml` prefix, which stands in no list.
  if (n == nullptr || n->prnt == nullptr) return;
  if (n->prnt->prnt == nullptr && n->prnt->priv != nullptr &&
      *static_cast<const unsigned char *>(n->prnt->priv) == 0 &&
      static_cast<const xpath_tok_table_t *>(n->prnt->priv)->xml_ns == n)
    return;
  const Doomed doomed(n);
  if (doomed.any()) reset_ns(zrk_util_xml_get_root(n), doomed);
  if (has(n, ZRK_UTIL_XML_ATTRIBUTE))
    del_arg_node(n);
  else
    del_child_node(n);
}

node_t *zrk_util_xml_set_ns(node_t *n, node_t *ns) noexcept {
  if (n == nullptr) return nullptr;
  if (ns != nullptr) {
    if (!is_declaration(ns)) return nullptr;
    if (ns->prnt != nullptr && !in_scope(ns->prnt, n)) return nullptr;
  }
  // A default namespace stops, as in the text, at an element that says xmlns="": that element
  // and its subtree keep their namespaces, and asking for the element itself is refused.
  const bool by_default = ns != nullptr && is_default_declaration(ns);
  if (by_default && refuses_default(n)) return nullptr;
  for (node_t *x = n; x != nullptr;) {
    if (by_default && x != n && refuses_default(x)) {
      x = next_beside(x, n);
      continue;
    }
    x->ns = ns;
    x->plen = 0;  // the name is written with the new namespace's prefix
    for (node_t *a = x->attr; a != nullptr; a = a->sibl) {
      if (is_declaration(a)) continue;
      a->ns = ns;
      a->plen = 0;
    }
    x = next_in_subtree(x, n);
  }
  return n;
}

}  // extern "C"
