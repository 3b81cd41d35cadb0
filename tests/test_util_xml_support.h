// Shared helpers of the XML tests: a document loaded from a string that lives as long as it,
// name and content readers, and a dump of a tree's structure and spans.
#ifndef ZRK_UTIL_TEST_UTIL_XML_SUPPORT_H
#define ZRK_UTIL_TEST_UTIL_XML_SUPPORT_H

#include <cstdlib>
#include <string>
#include <vector>

#include "util_xml.h"
#include "util_xml_internal.h"

namespace zrk_test {

// A document loaded from memory; the text stays alive (and unchanged) until the document closes.
class XmlDoc {
 public:
  explicit XmlDoc(std::string text) : text_(std::move(text)) {
    root_ = zrk_util_xml_load_buf(text_.data());
  }
  ~XmlDoc() { zrk_util_xml_close(root_); }
  XmlDoc(const XmlDoc &) = delete;
  XmlDoc &operator=(const XmlDoc &) = delete;
  node_t *root() const { return root_; }
  // The first top-level element.
  node_t *top() const { return zrk_util_xml_get_chld(root_, nullptr, 0); }

 private:
  std::string text_;
  node_t *root_ = nullptr;
};

// Name and content through registry texts, released at once.
inline std::string xml_name(node_t *n) {
  char *text = zrk_util_xml_get_name(n, nullptr, 0);
  if (text == nullptr) return "<null>";
  std::string s(text);
  zrk_util_xml_release(text);
  return s;
}

inline std::string xml_content(node_t *n) {
  int size = 0;
  char *text = zrk_util_xml_get_content(n, nullptr, 0, &size);
  if (text == nullptr) return "<null>";
  std::string s(text);
  zrk_util_xml_release(text);
  return s;
}

// The document written without indentation ("<failed>" when the writer refuses it).
inline std::string xml_compact(node_t *doc) {
  char *text = nullptr;
  const int n = zrk_util_xml_commit_buffer(doc, &text, 0);
  std::string out = text != nullptr ? std::string(text, static_cast<std::size_t>(n)) : "<failed>";
  std::free(text);
  return out;
}

// The direct children of n, in order.
inline std::vector<node_t *> xml_children(node_t *n) {
  std::vector<node_t *> out;
  for (node_t *c = n->chld; c != nullptr; c = c->sibl) out.push_back(c);
  return out;
}

// One line per node: depth, kind (source bits left out), span, name, content, and the name of
// the namespace declaration. Walks with an explicit stack.
inline std::string xml_dump(node_t *root) {
  std::string out;
  struct Item {
    node_t *n;
    int depth;
  };
  std::vector<Item> stack{{root, 0}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    node_t *n = it.n;
    out += std::to_string(it.depth) + " " + std::to_string(n->type & ~ZRK_UTIL_XML_SRC_MASK) + " " +
           std::to_string(n->pos) + "-" + std::to_string(n->end) + " [" + xml_name(n) + "] [" +
           xml_content(n) + "]" + (n->ns != nullptr ? " ns=" + xml_name(n->ns) : "") + "\n";
    std::vector<node_t *> below;
    for (node_t *a = n->attr; a != nullptr; a = a->sibl) below.push_back(a);
    for (node_t *c = n->chld; c != nullptr; c = c->sibl) below.push_back(c);
    for (auto i = below.rbegin(); i != below.rend(); ++i) stack.push_back({*i, it.depth + 1});
  }
  return out;
}

}  // namespace zrk_test

#endif
