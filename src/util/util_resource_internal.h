// Resource holders shared by the library's modules, so that every early return releases what
// a function took: heap blocks from malloc/calloc given back with free, working blocks that may
// hold plaintext, keys or passphrases (wiped before they are freed), and stdio streams.
#ifndef ZRK_UTIL_RESOURCE_INTERNAL_H
#define ZRK_UTIL_RESOURCE_INTERNAL_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zrk_util {

struct FreeDeleter {
  void operator()(void *p) const noexcept { std::free(p); }
};
// A block from malloc/calloc (a text, a buffer) released with free.
template <class T>
using HeapPtr = std::unique_ptr<T, FreeDeleter>;

// A stream closed on every path. Where the result of the close matters, release() the stream
// and check fclose explicitly.
struct FileCloser {
  void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A zero-filled working block of at least one byte. A block made with Wipe::yes is cleared with
// a wipe the compiler cannot drop before it is freed, because it may hold plaintext or secrets.
class Block {
 public:
  enum class Wipe { no, yes };

  Block() noexcept = default;
  Block(std::size_t size, Wipe wipe) noexcept
      : data_(static_cast<unsigned char *>(std::calloc(size > 0 ? size : 1, 1))),
        size_(size),
        wipe_(wipe == Wipe::yes) {}
  ~Block() { release(); }
  Block(Block &&other) noexcept { take(other); }
  Block &operator=(Block &&other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;

  unsigned char *get() const noexcept { return data_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  void release() noexcept {
    if (data_ != nullptr && wipe_) explicit_bzero(data_, size_);
    std::free(data_);
    data_ = nullptr;
  }
  void take(Block &other) noexcept {
    data_ = other.data_;
    size_ = other.size_;
    wipe_ = other.wipe_;
    other.data_ = nullptr;
  }

  unsigned char *data_ = nullptr;
  std::size_t size_ = 0;
  bool wipe_ = false;
};

}  // namespace zrk_util

#endif
