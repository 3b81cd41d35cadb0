// Stream sources of the XML loader (a named file or a descriptor) and the reader that gives
// names and contents back from the stream.
//
// The stream is scanned in chunks of 4096 bytes. On a full chunk the scan stops dispatching at
// 3584, so that a handler starting before that point can look at least 512 bytes ahead; the
// bytes it left unconsumed move to the front and the next read fills up behind them. Offsets run
// on across chunks, so every node records absolute stream offsets. The stream stays open for the
// document's life: names and contents are read back from it with a seek and a read.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util_resource_internal.h"
#include "util_xml.h"
#include "util_xml_load_internal.h"

namespace {

constexpr int kChunk = 4096;
constexpr int kScanLimit = 3584;  // leaves 512 bytes of look-ahead on a full chunk

node_t *load_stream(FILE *file) noexcept {
  node_t *root = zrk_util_xml_create_node(0, file, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_FILE);
  if (root == nullptr) {
    std::fclose(file);
    errno = ENOMEM;
    return nullptr;
  }
  return zrk_util_xml_load(root, file, nullptr);
}

}  // namespace

extern "C" {

node_t *zrk_util_xml_load_doc(char *filename) noexcept {
  if (filename == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  FILE *file = std::fopen(filename, "rb");
  if (file == nullptr) return nullptr;
  return load_stream(file);
}

node_t *zrk_util_xml_load_fd(int fd) noexcept {
  if (fd < 0) {
    errno = EBADF;
    return nullptr;
  }
  // No duplicate: the descriptor belongs to the document from here on.
  FILE *file = fdopen(fd, "r");
  if (file == nullptr) return nullptr;
  return load_stream(file);
}

int zrk_util_xml_parse_file(zrk_util_xml_load_ctx_t *context, zrk_util_xml_parser_item_t *parser,
                            FILE *file) noexcept {
  if (context == nullptr || parser == nullptr || file == nullptr) {
    errno = EINVAL;
    return 1;
  }
  const zrk_util::LoadScope scope(context);
  if (!scope.ok()) {
    errno = ENOMEM;
    return 1;
  }
  context->type = ZRK_UTIL_XML_SRC_FILE;
  context->src = file;
  context->pos = 0;
  zrk_util::HeapPtr<char> work(static_cast<char *>(std::malloc(kChunk + 1)));
  if (!work) {
    errno = ENOMEM;
    return 1;
  }
  char *buf = work.get();
  int carry = 0;
  int total = 0;
  do {
    const std::size_t got =
        std::fread(buf + carry, 1, static_cast<std::size_t>(kChunk - carry), file);
    if (std::ferror(file)) {
      errno = EIO;
      return 1;
    }
    total = carry + static_cast<int>(got);
    buf[total] = '\0';
    if (total == 0) break;
    const int consumed =
        zrk_util_xml_parse_line(parser, buf, total == kChunk ? kScanLimit : total, context);
    if (consumed < 0) return 1;
    carry = consumed < total ? total - consumed : 0;
    if (carry > 0) std::memmove(buf, buf + consumed, static_cast<std::size_t>(carry));
  } while (total == kChunk);
  if (context->lvl != 0) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int zrk_util_xml_read_file(int pos, int size, char *buffer, node_t *node) noexcept {
  if (buffer == nullptr || node == nullptr || node->src.fil == nullptr || pos < 0 || size <= 0)
    return 0;
  if (std::fseek(node->src.fil, pos, SEEK_SET) != 0) return 0;
  return static_cast<int>(std::fread(buffer, 1, static_cast<std::size_t>(size), node->src.fil));
}

void zrk_util_xml_close_file(node_t *root) noexcept {
  if (root != nullptr && root->src.fil != nullptr) {
    std::fclose(root->src.fil);
    root->src.fil = nullptr;
  }
}

}  // extern "C"
