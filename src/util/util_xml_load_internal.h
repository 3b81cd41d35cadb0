// XML library internals shared by the loader's driver, its memory and stream sources, and the
// XPath evaluator. Not installed.
#ifndef ZRK_UTIL_XML_LOAD_INTERNAL_H
#define ZRK_UTIL_XML_LOAD_INTERNAL_H

#include "xml/util_xml_types.h"

namespace zrk_util {

// The namespace scope of one scan: a context without one gets a new scope for the holder's
// life (declarations in scope, per prefix, and the prefixed names of the start tag being read).
// ok() is false when it could not be allocated.
class LoadScope {
 public:
  explicit LoadScope(zrk_util_xml_load_ctx_t *ctx) noexcept;
  ~LoadScope();
  LoadScope(const LoadScope &) = delete;
  LoadScope &operator=(const LoadScope &) = delete;
  bool ok() const noexcept { return ctx_ == nullptr || ctx_->scope != nullptr; }

 private:
  zrk_util_xml_load_ctx_t *ctx_;
  bool owner_ = false;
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

}  // namespace zrk_util

#endif
