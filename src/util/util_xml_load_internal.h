// XML loader internals shared by its driver and its memory and stream sources. Not installed.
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

}  // namespace zrk_util

#endif
