// Stream sources of the XML loader (a named file or a descriptor) and the reader that gives
// names and contents back from the stream.
//
// The stream is scanned in chunks of 4096 bytes. On a full chunk the scan stops dispatching at
// 3584, so that a handler starting before that point can look at least 512 bytes ahead; the
// bytes it left unconsumed move to the front and the next read fills up behind them. Offsets run
// on across chunks, so every node records absolute stream offsets. The stream stays open for the
// document's life: names and contents are read back from it with a seek and a read.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "util_resource_internal.h"
#include "util_xml.h"
#include "util_xml_load_internal.h"

namespace {

constexpr int kChunk = 4096;
constexpr int kScanLimit = 3584;  // leaves 512 bytes of look-ahead on a full chunk

// The read-ahead block of this thread (see FileReadAhead).
constexpr int kReadAhead = 1 << 16;
struct ReadAhead {
  int holders = 0;
  const FILE *file = nullptr;  // whose text the block holds, or null
  long start = 0;
  int len = 0;
  char *data = nullptr;
};
thread_local ReadAhead read_ahead;

// The block of this thread, allocated when a holder's first read needs it (an evaluation over a
// document in memory never does); null when there is no holder or no memory.
char *read_ahead_block() noexcept {
  ReadAhead &ra = read_ahead;
  if (ra.holders <= 0) return nullptr;
  if (ra.data == nullptr) ra.data = static_cast<char *>(std::malloc(kReadAhead));
  return ra.data;
}

// pread until `size` bytes or the end of the file; -1 when the descriptor cannot be read so.
long pread_all(int fd, char *buffer, int size, long pos) noexcept {
  long total = 0;
  while (total < size) {
    const ssize_t got = pread(fd, buffer + total, static_cast<std::size_t>(size - total),
                              static_cast<off_t>(pos + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return total > 0 ? total : -1;
    if (got == 0) break;
    total += got;
  }
  return total;
}

// Closes the stream and fails with `error`.
node_t *refuse(FILE *file, int error) noexcept {
  std::fclose(file);
  errno = error;
  return nullptr;
}

// The first chunk tells the encoding. A UTF-8 text is scanned from the stream, which stays the
// document's source; any other is read whole, transcoded into a block that the document owns,
// and the stream is closed at once.
node_t *load_stream(FILE *file) noexcept {
  char head[kChunk];
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  if (std::ferror(file)) return refuse(file, EIO);
  const zrk_util::Encoding encoding = zrk_util::sniff_encoding(head, got);
  if (encoding == zrk_util::Encoding::kRefused) return refuse(file, EILSEQ);
  if (encoding == zrk_util::Encoding::kUtf8) {
    node_t *root = zrk_util_xml_create_node(0, file, ZRK_UTIL_XML_ELEMENT | ZRK_UTIL_XML_SRC_FILE);
    if (root == nullptr) return refuse(file, ENOMEM);
    return zrk_util::load_document(root, file, nullptr, head, static_cast<int>(got));
  }
  std::string whole;
  try {
    whole.assign(head, got);
    char chunk[1 << 16];
    std::size_t more = 0;
    while ((more = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      if (whole.size() + more > zrk_util::kMaxText) return refuse(file, EFBIG);
      whole.append(chunk, more);
    }
  } catch (...) {
    return refuse(file, ENOMEM);
  }
  if (std::ferror(file)) return refuse(file, EIO);
  std::fclose(file);
  char *text = zrk_util::transcode(whole.data(), whole.size(), encoding);
  if (text == nullptr) return nullptr;
  return zrk_util::load_owned(text);
}

}  // namespace

namespace zrk_util {

FileReadAhead::FileReadAhead() noexcept { ++read_ahead.holders; }

FileReadAhead::~FileReadAhead() {
  ReadAhead &ra = read_ahead;
  if (--ra.holders > 0) return;
  std::free(ra.data);
  ra = ReadAhead{};
}

const char *file_view(const node_t *n, long pos, int want, int *got, bool *at_end) noexcept {
  if (n == nullptr || n->src.fil == nullptr || pos < 0 || want <= 0 || want > kReadAhead ||
      read_ahead_block() == nullptr)
    return nullptr;
  ReadAhead &ra = read_ahead;
  FILE *file = n->src.fil;
  // A block shorter than its size ends where the stream ended when it was read.
  const auto held = [&]() noexcept {
    return ra.file == file && pos >= ra.start &&
           (pos + want <= ra.start + ra.len || (ra.len < kReadAhead && pos <= ra.start + ra.len));
  };
  if (!held()) {
    const int fd = fileno(file);
    if (fd < 0) return nullptr;
    ra.file = nullptr;
    const long read = pread_all(fd, ra.data, kReadAhead, pos);
    if (read < 0) return nullptr;
    ra.file = file;
    ra.start = pos;
    ra.len = static_cast<int>(read);
  }
  *got = static_cast<int>(ra.start + ra.len - pos);
  *at_end = ra.len < kReadAhead;
  return ra.data + (pos - ra.start);
}

}  // namespace zrk_util

extern "C" {

node_t *zrk_util_xml_load_doc(const char *filename) noexcept {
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
  return zrk_util::parse_stream(context, parser, file, nullptr, 0);
}

}  // extern "C"

int zrk_util::parse_stream(zrk_util_xml_load_ctx_t *context, zrk_util_xml_parser_item_t *parser,
                           FILE *file, const char *head, int head_len) noexcept {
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
  if (head_len < 0 || head_len > kChunk) head_len = 0;
  do {
    std::size_t got = 0;
    if (head_len > 0) {  // the bytes read before the scan come first
      std::memcpy(buf, head, static_cast<std::size_t>(head_len));
      got = static_cast<std::size_t>(head_len);
      head_len = 0;
    }
    got += std::fread(buf + carry + got, 1, static_cast<std::size_t>(kChunk - carry) - got, file);
    if (std::ferror(file)) {
      errno = EIO;
      return 1;
    }
    // No XML text holds a NUL byte; refused as from every other source with a length.
    if (std::memchr(buf + carry, '\0', got) != nullptr) {
      errno = EINVAL;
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

extern "C" {

int zrk_util_xml_read_file(int pos, int size, char *buffer, node_t *node) noexcept {
  if (buffer == nullptr || node == nullptr || node->src.fil == nullptr || pos < 0 || size <= 0)
    return 0;
  // A stream on a descriptor is read with pread: one call, and the stream's own position and
  // buffer stay as they are (so readers on several threads do not move each other's reads).
  // Streams without a descriptor, or on one that cannot seek, take the seek and the read.
  const int fd = fileno(node->src.fil);
  if (fd >= 0) {
    ReadAhead &ra = read_ahead;
    if (size <= kReadAhead && read_ahead_block() != nullptr) {
      const bool held = ra.file == node->src.fil && pos >= ra.start &&
                        static_cast<long>(pos) + size <= ra.start + ra.len;
      if (!held && ra.data != nullptr) {
        ra.file = nullptr;
        const long got = pread_all(fd, ra.data, kReadAhead, pos);
        if (got >= 0) {
          ra.file = node->src.fil;
          ra.start = pos;
          ra.len = static_cast<int>(got);
        }
      }
      if (ra.file == node->src.fil && pos >= ra.start) {
        const long from = pos - ra.start;
        const long have = ra.len - from;
        const int n = have < size ? static_cast<int>(have > 0 ? have : 0) : size;
        std::memcpy(buffer, ra.data + from, static_cast<std::size_t>(n));
        return n;
      }
    }
    const long got = pread_all(fd, buffer, size, pos);
    if (got >= 0) return static_cast<int>(got);
    if (errno != ESPIPE) return 0;
  }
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
