// Fuzzes the XML writer behind the loader: a document that loads from arbitrary text is walked with
// the accessors (names and contents of every node, into a small caller buffer and into registry
// blocks), written back in both forms, reloaded from its own compact text (which, when it
// loads, must write back the same), and closed; the registry must be empty at the end. The same for
// the text loaded with its length (transcoded from UTF-16 or ISO-8859-1 when it is written so).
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

// Walks, writes and closes doc; what it writes compact, when it loads again, writes the same.
void write_back(node_t *doc) {
  visit(doc);
  char *compact = nullptr;
  char *human = nullptr;
  const int n = zrk_util_xml_commit_buffer(doc, &compact, 0);
  zrk_util_xml_commit_buffer(doc, &human, 1);
  zrk_util_xml_close(doc);
  if (compact != nullptr) {
    if (node_t *again = zrk_util_xml_load_buf(compact)) {
      visit(again);
      char *twice = nullptr;
      const int m = zrk_util_xml_commit_buffer(again, &twice, 0);
      if (m != n || twice == nullptr || std::strcmp(twice, compact) != 0) std::abort();
      std::free(twice);
      zrk_util_xml_close(again);
    }
  }
  std::free(compact);
  std::free(human);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  if (node_t *doc = zrk_util_xml_load_buf(text.data())) write_back(doc);
  if (node_t *doc = zrk_util_xml_load_mem(reinterpret_cast<const char *>(data), size))
    write_back(doc);
  if (zrk_util_xml_mem_cells() != 0) std::abort();
  return 0;
}
