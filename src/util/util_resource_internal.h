// Resource holders shared by the library's modules, so that every early return releases what
// a function took: heap blocks from malloc/calloc given back with free, page-aligned working
// blocks that may hold plaintext, keys or passphrases (wiped before their pages are returned),
// and stdio streams.
#ifndef ZRK_UTIL_RESOURCE_INTERNAL_H
#define ZRK_UTIL_RESOURCE_INTERNAL_H

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

// A zero-filled working block of at least one byte, mapped from the kernel on its own pages:
// it starts on a page boundary and spans whole pages. The kernel copies file data into and out
// of these blocks, and on some processors (AMD Zen 3 among them) its copy into a buffer 16 bytes
// past a page boundary, where a heap block starts, runs at a third of the speed of the copy into
// a page-aligned one; whole pages also keep a block's last page from being shared with other
// data. The pages are backed only when first touched, so a block costs only what is used of it.
// A block made with Wipe::yes is cleared with a wipe the compiler cannot drop before its pages
// are returned, because it may hold plaintext or secrets; only the pages that were touched are
// wiped (the others were never backed and hold nothing).
class Block {
 public:
  enum class Wipe { no, yes };

  Block() noexcept = default;
  Block(std::size_t size, Wipe wipe) noexcept {
    const std::size_t page = page_size();
    const std::size_t wanted = size > 0 ? size : 1;
    if (wanted > SIZE_MAX - page) return;
    const std::size_t mapped = (wanted + page - 1) / page * page;
    void *p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<unsigned char *>(p);
    size_ = mapped;
    wipe_ = wipe == Wipe::yes;
  }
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
  // The usable size: the size asked for, rounded up to whole pages.
  std::size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  // Backs the pages of the page-aligned range [offset, offset + len) at once, where the kernel
  // can (one call instead of a fault on each page); otherwise they are backed when touched.
  void populate(std::size_t offset, std::size_t len) noexcept {
#ifdef MADV_POPULATE_WRITE
    if (data_ != nullptr && offset < size_)
      madvise(data_ + offset, std::min(len, size_ - offset), MADV_POPULATE_WRITE);
#else
    (void)offset;
    (void)len;
#endif
  }

  // Wipes (in a block made with Wipe::yes) and gives back the pages of the page-aligned range
  // [offset, offset + len): they read as zero again, and are backed again when next touched.
  void release_pages(std::size_t offset, std::size_t len) noexcept {
    if (data_ == nullptr || offset >= size_) return;
    len = std::min(len, size_ - offset);
    if (wipe_) wipe_touched(offset, len);
    madvise(data_ + offset, len, MADV_DONTNEED);
  }

  static std::size_t page_size() noexcept {
    static const std::size_t page = [] {
      const long p = sysconf(_SC_PAGESIZE);
      return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
  }

 private:
  void release() noexcept {
    if (data_ == nullptr) return;
    if (wipe_) wipe_touched(0, size_);
    munmap(data_, size_);
    data_ = nullptr;
  }

  // Wipes the backed pages of [offset, offset + len), in runs; all of it when the kernel cannot
  // tell which pages are backed.
  void wipe_touched(std::size_t offset, std::size_t len) noexcept {
    const std::size_t page = page_size();
    constexpr std::size_t kPagesPerQuery = 4096;
    unsigned char resident[kPagesPerQuery];
    for (std::size_t at = offset; at < offset + len; at += kPagesPerQuery * page) {
      const std::size_t part = std::min(offset + len - at, kPagesPerQuery * page);
      if (mincore(data_ + at, part, resident) != 0) {
        explicit_bzero(data_ + at, part);
        continue;
      }
      const std::size_t pages = (part + page - 1) / page;
      for (std::size_t i = 0; i < pages;) {
        if ((resident[i] & 1) == 0) {
          ++i;
          continue;
        }
        std::size_t j = i + 1;
        while (j < pages && (resident[j] & 1) != 0) ++j;
        explicit_bzero(data_ + at + i * page, std::min(j * page, part) - i * page);
        i = j;
      }
    }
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
