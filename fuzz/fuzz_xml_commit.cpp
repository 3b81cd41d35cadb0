// Fuzzes the XML writer behind the loader: a document that loads from arbitrary text is walked with
// the accessors (names and contents of every node, into a small caller buffer and into registry
// blocks), written back in both forms, written again after a reload of its own compact text,
// and closed; the registry must be empty at the end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util_xml.h"
#include "util_xml_internal.h"

namespace {

void visit(node_t *root) {
  // Iterative pre-order walk over children and attributes (the tree may be deep).
  std::vector<node_t *> stack{root};
  char small[8];
  while (!stack.empty()) {
    node_t *n = stack.back();
    stack.pop_back();
    zrk_util_xml_get_name(n, small, sizeof small);
    int size = 0;
    zrk_util_xml_get_content(n, small, sizeof small, &size);
    char *name = zrk_util_xml_get_name(n, nullptr, 0);
    zrk_util_xml_release(name);
    char *content = zrk_util_xml_get_content(n, nullptr, 0, &size);
    zrk_util_xml_release(content);
    zrk_util_xml_get_node_position(n);
    zrk_util_xml_get_next_sibling(n);
    zrk_util_xml_get_prev_sibling(n);
    for (node_t *a = n->attr; a != nullptr; a = a->sibl) stack.push_back(a);
    for (node_t *c = n->chld; c != nullptr; c = c->sibl) stack.push_back(c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  node_t *doc = zrk_util_xml_load_buf(text.data());
  if (doc != nullptr) {
    visit(doc);
    char *compact = nullptr;
    char *human = nullptr;
    zrk_util_xml_commit_buffer(doc, &compact, 0);
    zrk_util_xml_commit_buffer(doc, &human, 1);
    zrk_util_xml_close(doc);
    if (compact != nullptr) {
      node_t *again = zrk_util_xml_load_buf(compact);
      if (again != nullptr) {
        visit(again);
        zrk_util_xml_close(again);
      }
    }
    std::free(compact);
    std::free(human);
  }
  if (zrk_util_xml_mem_cells() != 0) std::abort();
  return 0;
}
