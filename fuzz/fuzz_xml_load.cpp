// Fuzzes the XML loader: any text loads or fails cleanly; what loads from memory in place loads
// the same from memory with a length and from a stream (chunked reading), a NUL byte is refused
// by both of these, and every node's name, content, position and siblings read
// back without faults; nothing is left in the registry.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util_xml.h"
#include "util_xml_internal.h"
#include "util_xml_load_internal.h"

namespace {

std::string text_of(char *t) {
  if (t == nullptr) return "<null>";
  std::string s(t);
  zrk_util_xml_release(t);
  return s;
}

std::string dump(node_t *root) {
  std::string out;
  std::vector<node_t *> stack{root};
  while (!stack.empty()) {
    node_t *n = stack.back();
    stack.pop_back();
    int size = 0;
    out += std::to_string(n->type & ~7) + ":" + std::to_string(n->pos) + "-" +
           std::to_string(n->end) + "[" + text_of(zrk_util_xml_get_name(n, nullptr, 0)) + "][" +
           text_of(zrk_util_xml_get_content(n, nullptr, 0, &size)) + "]" +
           std::to_string(zrk_util_xml_get_node_position(n)) +
           (n->ns != nullptr ? "ns" + text_of(zrk_util_xml_get_name(n->ns, nullptr, 0)) : "") +
           "\n";
    zrk_util_xml_get_next_sibling(n);
    zrk_util_xml_get_prev_sibling(n);
    std::vector<node_t *> below;
    for (node_t *a = n->attr; a != nullptr; a = a->sibl) below.push_back(a);
    for (node_t *c = n->chld; c != nullptr; c = c->sibl) below.push_back(c);
    for (auto i = below.rbegin(); i != below.rend(); ++i) stack.push_back(*i);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  const bool has_zero = text.find('\0') != std::string::npos;
  errno = 0;
  node_t *mem = zrk_util_xml_load_buf(text.data());
  // A zero-terminated buffer reads UTF-8 only; other encodings go through the loader with a
  // length, which transcodes them.
  const bool other_encoding = mem == nullptr && errno == EILSEQ;
  std::string mem_dump = mem != nullptr ? dump(mem) : "";

  // With a length: a NUL byte of a text read bytewise is refused (in UTF-16 zero bytes are part
  // of the characters); a UTF-8 text loads exactly as in place.
  const zrk_util::Encoding encoding = zrk_util::sniff_encoding(text.data(), size);
  const bool utf16 =
      encoding == zrk_util::Encoding::kUtf16Le || encoding == zrk_util::Encoding::kUtf16Be;
  node_t *copy = zrk_util_xml_load_mem(text.data(), size);
  if (has_zero && !utf16 && copy != nullptr) std::abort();
  if (!has_zero && !other_encoding) {
    if ((mem == nullptr) != (copy == nullptr)) std::abort();
    if (copy != nullptr && dump(copy) != mem_dump) std::abort();
  } else if (copy != nullptr) {
    dump(copy);
  }
  zrk_util_xml_close(copy);

  std::string stream_copy(reinterpret_cast<const char *>(data), size);
  FILE *f = size > 0 ? fmemopen(stream_copy.data(), size, "r") : nullptr;
  if (f != nullptr) {
    node_t *doc = zrk_util_xml_create_node(0, f, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_FILE);
    node_t *fil = zrk_util_xml_load(doc, f, nullptr);
    if (has_zero && fil != nullptr) std::abort();
    if (!has_zero && !other_encoding) {
      if ((mem == nullptr) != (fil == nullptr)) std::abort();
      if (fil != nullptr && dump(fil) != mem_dump) std::abort();
    } else if (fil != nullptr) {
      dump(fil);
    }
    zrk_util_xml_close(fil);
  }
  zrk_util_xml_close(mem);
  if (zrk_util_xml_mem_cells() != 0) std::abort();
  return 0;
}
