// Navigation over the XML tree: the element siblings of a node (text, comments and other kinds
// are skipped), its parent and its document node. Nothing is changed and nothing allocated.

#include "util_xml.h"

namespace {

bool is_element(const node_t *n) noexcept {
  return (n->type & ZRK_UTIL_XML_KIND_MASK) == ZRK_UTIL_XML_ELEMENT;
}

node_t *following(const node_t *n) noexcept { return n->sibl == n ? nullptr : n->sibl; }

}  // namespace

extern "C" {

node_t *zrk_util_xml_get_prev_sibling(node_t *n) noexcept {
  if (n == nullptr || n->prnt == nullptr) return nullptr;
  // The list that holds n: an attribute's is its element's attribute list (no elements there).
  node_t *list = (n->type & ZRK_UTIL_XML_ATTRIBUTE) != 0 ? n->prnt->attr : n->prnt->chld;
  node_t *nearest = nullptr;
  for (node_t *c = list; c != nullptr; c = following(c)) {
    if (c == n) return nearest;
    if (is_element(c)) nearest = c;
  }
  return nullptr;  // n is not in its parent's list
}

node_t *zrk_util_xml_get_next_sibling(node_t *n) noexcept {
  if (n == nullptr) return nullptr;
  for (node_t *c = following(n); c != nullptr; c = following(c))
    if (is_element(c)) return c;
  return nullptr;
}

node_t *zrk_util_xml_get_parent(node_t *n) noexcept {
  if (n == nullptr) return nullptr;
  return n->prnt != nullptr ? n->prnt : n;
}

node_t *zrk_util_xml_get_root(node_t *n) noexcept {
  if (n == nullptr) return nullptr;
  while (n->prnt != nullptr) n = n->prnt;
  return n;
}

}  // extern "C"
