// Memory source of the XML loader: a zero-terminated buffer that the document references for
// its whole life (it is never copied, changed or freed), scanned in one call, and the reader
// that gives names and contents back from it.

#include <cerrno>
#include <cstring>

#include "util_xml.h"
#include "util_xml_load_internal.h"

extern "C" {

node_t *zrk_util_xml_load_buf(const char *buffer) noexcept {
  if (buffer == nullptr) {
    errno = ENODATA;
    return nullptr;
  }
  // A zero-terminated buffer cannot carry UTF-16 (zrk_util_xml_load_mem can), and is read
  // in place, so it is read only when it is UTF-8: a UTF-16 byte-order mark or another declared
  // encoding is refused with EILSEQ rather than read as something else.
  const std::size_t head = strnlen(buffer, 4096);
  if (zrk_util::sniff_encoding(buffer, head) != zrk_util::Encoding::kUtf8) {
    errno = EILSEQ;
    return nullptr;
  }
  // The loader and every reader of a memory source only read it; the node model keeps the
  // source as char * because edited nodes keep their own writable texts in the same field.
  char *source = const_cast<char *>(buffer);
  node_t *root =
      zrk_util_xml_create_node(0, source, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_BUFFER);
  if (root == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return zrk_util_xml_load(root, nullptr, source);
}

int zrk_util_xml_parse_buff(zrk_util_xml_load_ctx_t *context, zrk_util_xml_parser_item_t *parser,
                            char *buffer) noexcept {
  if (context == nullptr || parser == nullptr || buffer == nullptr) {
    errno = EINVAL;
    return 1;
  }
  const zrk_util::LoadScope scope(context);
  if (!scope.ok()) {
    errno = ENOMEM;
    return 1;
  }
  context->src = buffer;
  context->type = ZRK_UTIL_XML_SRC_BUFFER;
  if (zrk_util_xml_parse_line(parser, buffer, 0, context) < 0) return 1;
  if (context->lvl != 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int zrk_util_xml_read_buff(int pos, int size, char *buffer, node_t *node) noexcept {
  if (buffer == nullptr || node == nullptr || node->src.buf == nullptr || pos < 0) return 0;
  const char *from = node->src.buf + pos;
  int count = 0;
  while (count < size) {
    buffer[count] = from[count];
    if (from[count++] == '\0') break;
  }
  return count;
}

void zrk_util_xml_close_buff(node_t *) noexcept {}

}  // extern "C"
