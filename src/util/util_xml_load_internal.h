// XML library internals shared by the loader's driver, its memory and stream sources, and the
// XPath evaluator. Not installed.
#ifndef ZRK_UTIL_XML_LOAD_INTERNAL_H
#define ZRK_UTIL_XML_LOAD_INTERNAL_H

#include <climits>
#include <cstddef>
#include <cstdio>

#include "xml/util_xml_types.h"

namespace zrk_util {

// The longest text a document holds: its offsets are ints.
constexpr std::size_t kMaxText = INT_MAX - 1;

// What a text is written in, as its first bytes tell (util_xml_encoding).
enum class Encoding {
  kUtf8,        // UTF-8 or US-ASCII (with or without a UTF-8 byte-order mark): read as it is
  kLatin1,      // declared ISO-8859-1: transcoded
  kUtf16Le,     // UTF-16, little endian: transcoded
  kUtf16Be,     // UTF-16, big endian: transcoded
  kUtf16Named,  // (a declaration's name of the UTF-16 family; never the result of a sniff)
  kRefused,     // an encoding the loader does not read
};

// The encoding of a text from its first n bytes (all of it, or at least the first 4096).
Encoding sniff_encoding(const char *head, std::size_t n) noexcept;

// The n bytes of text in `encoding` (not kUtf8) as a new zero-terminated UTF-8 block (release
// with free) whose declaration says UTF-8; null with errno EILSEQ (invalid text), EINVAL (a NUL
// character) or ENOMEM.
char *transcode(const char *text, std::size_t n, Encoding encoding) noexcept;

// Loads a zero-terminated UTF-8 block that the new document owns (freed with it, and when the
// load fails).
node_t *load_owned(char *text) noexcept;

// The driver of zrk_util_xml_load, for a stream whose first head_len bytes have already been
// read into head (so that a stream that cannot seek is read once).
node_t *load_document(node_t *document, FILE *file, char *buffer, const char *head,
                      int head_len) noexcept;

// zrk_util_xml_parse_file on such a stream.
int parse_stream(zrk_util_xml_load_ctx_t *context, zrk_util_xml_parser_item_t *parser, FILE *file,
                 const char *head, int head_len) noexcept;

// The namespace scope of one scan: a context without one gets a new scope for the holder's
// life (declarations in scope, per prefix, and the prefixed names of the start tag being read),
// and the document it loads into its blocks of node records. ok() is false when either could
// not be allocated.
class LoadScope {
 public:
  explicit LoadScope(zrk_util_xml_load_ctx_t *ctx) noexcept;
  ~LoadScope();
  LoadScope(const LoadScope &) = delete;
  LoadScope &operator=(const LoadScope &) = delete;
  bool ok() const noexcept { return ok_; }

 private:
  zrk_util_xml_load_ctx_t *ctx_;
  bool owner_ = false;
  bool ok_ = true;
};

// While one holder lives on a thread, reads of a file-backed document's text on that thread
// (zrk_util_xml_read_file) go through one 64 KiB block read ahead, instead of one system call
// each: an XPath evaluation reads the names of many nodes that lie close together. Holders nest;
// the block is dropped when the outermost one goes, so text is never kept between evaluations.
class FileReadAhead {
 public:
  FileReadAhead() noexcept;
  ~FileReadAhead();
  FileReadAhead(const FileReadAhead &) = delete;
  FileReadAhead &operator=(const FileReadAhead &) = delete;
};

// While a FileReadAhead holder lives on this thread: the text of file-backed node n's stream
// from offset pos on, seen in the read-ahead block (read there when the block does not hold it),
// so that names are compared where they lie instead of being copied out one by one. *got
// receives the bytes that may be looked at: at least `want` (at most 64 KiB), fewer only where
// the stream ends, which *at_end then says. The view is valid until the next read of this thread.
// Null when there is no block or the stream cannot be read that way (the caller then reads with
// zrk_util_xml_read_file).
const char *file_view(const node_t *n, long pos, int want, int *got, bool *at_end) noexcept;

}  // namespace zrk_util

#endif
