// The chunked, multi-core pipeline behind the whole-file container operations.
//
// A file streams through chunks of zrk_util_stream_chunk_size container bytes: chunk k holds
// container bytes [k * C, (k + 1) * C), so with C a multiple of 48 its Base64 text is whole
// 64-character lines and the texts of the chunks, one after the other, are the encoder's text
// of the whole container. Counter mode needs no state between chunks either: the keystream of
// plaintext byte p is block p / 16 of the counter sequence, whose counter block is the initial
// one plus p / 16 (128-bit big-endian addition).
//
// Each working thread (the calling one among them) takes the next chunk, reads it (a regular
// file at the chunk's offset; any other input, a FIFO or a pipe too, in order under the read
// lock),
// computes it without any lock, and hands it in; chunks are written in order by whichever
// thread hands in the next one. Reading, computing and writing of different chunks so overlap.
// At most four buffer pairs per thread and never more than there are chunks, each backed only
// when it is first needed: memory does not depend on the file's size. Threads start only while
// chunks remain for them; they are joined, and the buffers wiped, before an operation returns.
//
// Decoding reads the text in blocks of 4096 lines of the layout found on its first line (LF
// or CR LF) and decodes each block speculatively as canonical lines; a block that holds
// anything else hands the rest of the text, from the first byte that is not a canonical line,
// to the general decoder, which applies the buffer decoder's rules (alphabet characters and
// "=" counted over the whole text, stop after the first padded group, more than two "=" in it
// refused, every other byte skipped) sequentially, in order, to the end.
//
// The output goes to an unnamed file in the destination's directory (O_TMPFILE, mode 0600; a
// named file created exclusively where the file system has no unnamed files), which gets a name
// only when the whole operation succeeded: the destination's own when there is none, otherwise
// a temporary name from which it is renamed over the destination at once. So a crash or a
// refused text never leaves a partial file under the destination's name, and a kill leaves a
// temporary name only in the instant between those two calls (or, without unnamed files, at any
// time); the next operation on the destination removes such a leftover. An existing
// destination keeps its permissions. Where the file system reserves space without writing it
// (not tmpfs), a file whose size is known before the pass has all of it reserved first, so that
// a full disk fails the operation before a byte is written. A destination that exists and is
// not a regular file (a device, a FIFO), or that names a descriptor of this process
// (/dev/stdout, /dev/fd/N), is written directly, in order, as it stands; an input that names a
// descriptor is read from it.
//
// Encrypting a stream (any input but a regular file read from its start), the container's
// length shows only at the end: the header goes out with a length field of 0, and at the end
// the tag is corrected and the first bytes of the output are written again, in the temporary
// file, or in a spool of the encrypted bytes from which a direct destination gets the container
// once it is whole.
//
// Tagged containers (util_container_internal.h): the workers hash their chunks of container
// bytes with POLYVAL as they compute them (every chunk but the last is whole blocks), the
// committer joins the values in order and, after the last chunk, writes the trailer or compares
// it. A reader applies the reading rules from the bytes where a trailer can stand: read at their
// offsets before the pass for a regular raw input, read from the text's ends before the pass for
// a canonical text, gathered during the pass otherwise. The output takes its name only after
// the tag verified; an output that is not a regular file is written only after a first pass over
// a regular input verified it (a stream input into such an output is written as it comes, and a
// failed verification is reported at the end).
//
// Plaintext and key material live only in the operation's own blocks and records, wiped before
// they are released, and leave the process through write(2) alone.

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util_base64_internal.h"
#include "util_container_internal.h"
#include "util_cpus_internal.h"
#include "util_pelar_engine_internal.h"
#include "util_polyval_internal.h"
#include "util_resource_internal.h"
#include "util_stream_internal.h"
#include "zrk_util_file.h"
#include "zrk_util_general.h"
#include "zrk_util_misc.h"
#include "zrk_util_pelar.h"

namespace {

constexpr std::size_t kChunk = zrk_util_stream_chunk_size;
constexpr std::size_t kLinesPerChunk = kChunk / 48;
constexpr std::size_t kLine = 64;
constexpr std::uint64_t kHeader = zrk_util_container_header_size;
// The Base64 text of a whole chunk: 4096 lines of 64 characters and a line feed.
constexpr std::size_t kChunkText = kLinesPerChunk * (kLine + 1);
static_assert(zrk_util_base64_text_length(kChunk) == kChunkText, "a chunk's text is whole lines");
// A text block of 4096 lines ending in CR LF, the longest the decoder reads at once.
constexpr std::size_t kTextBlockMax = kLinesPerChunk * (kLine + 2);
// Room for what a text block decodes to: three bytes per four characters, at most.
constexpr std::size_t kDecodedMax = kTextBlockMax / 4 * 3 + 3;

std::atomic<int> thread_setting{1};

using zrk_util::Block;
Block secret_block(std::size_t size) noexcept { return Block(size, Block::Wipe::yes); }

// ---- Descriptors ----

class Fd {
 public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor and reports whether the close succeeded.
  bool close_checked() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

// Waits until `fd` is ready for `events` (a descriptor this process was given may be set not
// to wait; its flags are shared with whoever gave it, so they are left alone). False on an
// error.
bool wait_for(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  for (;;) {
    if (poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Reads until len bytes arrived or the input ended. The count read, or -1 on an error.
long long read_full(int fd, unsigned char *dst, std::size_t len) noexcept {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = read(fd, dst + done, len - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLIN)) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(done);
}

// Reads len bytes at `offset` without moving the file position, so that threads may read
// different parts of one regular file at once. False when fewer bytes are there.
bool pread_full(int fd, unsigned char *dst, std::size_t len, std::uint64_t offset) noexcept {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = pread(fd, dst + done, len - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool write_full(int fd, const unsigned char *src, std::size_t len) noexcept {
  while (len > 0) {
    const ssize_t put = write(fd, src, len);
    if (put < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT)) continue;
      return false;
    }
    if (put == 0) return false;
    src += put;
    len -= static_cast<std::size_t>(put);
  }
  return true;
}

// A pipe between this process and another holds 64 KiB by default: a chunk then passes in
// several pieces, each a wake-up of both sides. A larger one (up to the 1 MiB that any process
// may set, as far as the system lets it) lets a chunk pass at once. The pipe keeps the size for
// both ends; a failure changes nothing.
void widen_pipe(int fd) noexcept {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && fcntl(fd, F_GETPIPE_SZ) < (1 << 20))
    (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// Opens a file to read without waiting for a FIFO's writer, then makes its reads blocking
// again; a path that names one of this process's descriptors (/dev/stdin, /dev/fd/N, ...) is
// that descriptor, read from where it stands, through a copy of it. Directories are refused.
// Returns the descriptor (or -1) and its status in *st.
int open_input(const char *path, struct stat *st) noexcept {
  const int named = ZRK_UTIL_file_descriptor_of(path);
  if (named == -2) {
    errno = EBADF;  // a descriptor that is not open names no file to open instead
    return -1;
  }
  if (named >= 0) {
    Fd fd(fcntl(named, F_DUPFD_CLOEXEC, 0));
    if (!fd || fstat(fd.get(), st) != 0) return -1;
    if (S_ISDIR(st->st_mode)) {
      errno = EISDIR;
      return -1;
    }
    widen_pipe(fd.get());
    return fd.release();
  }
  Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || fstat(fd.get(), st) != 0) return -1;
  if (S_ISDIR(st->st_mode)) {
    errno = EISDIR;
    return -1;
  }
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  widen_pipe(fd.get());
  return fd.release();
}

// ---- Output ----

void reach(zrk_util_stream_stage stage) noexcept {
  if (zrk_util_stream_test_hook != nullptr) zrk_util_stream_test_hook(stage);
}

// True for the names this module gives temporary files beside `base`: "." base "." and six
// letters or digits (mkostemp's alphabet, which holds the one of link_temporary()).
bool is_temporary_name(const char *name, const std::string &base) noexcept {
  const std::size_t len = std::strlen(name);
  if (len != base.size() + 8 || name[0] != '.' ||
      base.compare(0, base.size(), name + 1, base.size()) != 0 || name[base.size() + 1] != '.')
    return false;
  for (std::size_t i = base.size() + 2; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Reserves the first `size` bytes of the regular file open as `fd` where that is cheap, so that a
// disk too full for the whole output fails the operation before a byte is written. A file
// system that allocates extents (ext4, XFS, Btrfs) reserves them at once, and the writes into
// them are faster too (ext4: a 347 MiB text in 86 ms instead of 111). A file system that keeps
// files in memory (tmpfs, ramfs) would instead allocate and clear every page of the file before
// the first write, under the same file lock that the writes take, which makes the whole output
// slower (tmpfs: 295 ms instead of 230); there a write that finds no space fails the operation.
// `fs_type` is the file system's magic number (fstatfs), 0 when unknown. Returns false when the
// space is not there (errno set); true, with *reserved the bytes reserved (0 where nothing
// was), otherwise.
bool reserve_space(int fd, long fs_type, std::uint64_t size, std::uint64_t *reserved) noexcept {
  *reserved = 0;
  if (size == 0 || size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return true;
  bool worthwhile = zrk_util_stream_test_reservation != zrk_util_stream_reservation::never;
  if (zrk_util_stream_test_reservation == zrk_util_stream_reservation::automatic)
    worthwhile = fs_type != 0 && fs_type != TMPFS_MAGIC && fs_type != RAMFS_MAGIC;
  if (!worthwhile) return true;
  int failed;
  do {
    failed = fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0 ? errno : 0;
  } while (failed == EINTR);
  if (failed == 0) {
    *reserved = size;
    return true;
  }
  // A file system without fallocate (or refusing this one) allocates as the writes come.
  errno = failed;
  return failed != ENOSPC && failed != EDQUOT && failed != EFBIG;
}

// The fewest threads, and chunks, of an output that is mapped (Output::map()) where the file system
// allows it. A page fault of a mapping costs more than what write(2) does for the page (one
// thread writing a 256 MiB plaintext's text to tmpfs: 0.84 s mapped, 0.70 s with write), so the
// mapping pays only where one writer is slower than the threads computing: from four threads on
// (256 MiB on tmpfs, 15 CPUs, Zen 5, medians of 11 to 15, -e / -d in ms, written and mapped: 2
// threads 188 and 243 (-e); 3 threads 188 / 143 and 180 / 155; 4 threads 193 / 152 and 169 /
// 142; 5 threads 190 and 152 (-e)), and from 64 chunks (12 MiB) on: setting up and tearing down
// the rows costs more than the parallel faults save on a short output (8 threads, tmpfs, time
// over one thread's, -e / -d: 8 MiB, 43 chunks, 0.96 / 1.05 mapped, 0.88 / 0.92 written; 16 MiB,
// 86 chunks, 0.80 / 0.87 mapped, 0.82 / 0.79 written).
constexpr int kMappedWriters = 4;
constexpr std::uint64_t kMappedChunks = 64;
// The chunks of one part of a mapped output. The kernel flushes the translations of every CPU
// that runs one of the process's threads each time a part leaves the mapping (twice: for its
// dirty pages, and at the end), so larger parts spare those interrupts and the setting up of as
// many mappings, while the chunks being written at one time share a part's page table (tmpfs, 8
// threads, 256 MiB, medians of 21, -e / -d in ms: a chunk a part 159 / 140, two 151 / 118, four
// 149 / 113, eight 158 / 120).
constexpr std::uint64_t kChunksPerPart = zrk_util_stream_part_chunks;
// The address range of one page table (512 pages of 4 KiB). The parts of a mapped output lie in
// kMapRows rows, each beginning on such a range, part k in row k mod kMapRows: the parts being
// written at one time are fewer than the rows (at most four a thread, zrk_util_stream_max_threads
// threads), so no two of them share a page table. The most parts one output maps: a mapping
// each, well below the kernel's default limit of 65,530 mappings a process (a 4 GiB plaintext's
// text is 5,462 parts).
constexpr std::size_t kPageTableSpan = std::size_t{2} << 20;
constexpr std::uint64_t kMapRows = 128;
static_assert(kMapRows >= 4 * zrk_util_stream_max_threads,
              "the parts in flight are in rows of their own");
constexpr std::uint64_t kMaxWindows = 6144;

// The destination of an operation: a temporary file beside it, which takes its name only in
// commit(); or the destination itself when it is a device, a FIFO or a descriptor of this
// process that the path names (/dev/stdout, /dev/fd/N, ...), written as it stands: at its
// offset, appending where it was opened to append, never replaced by another file.
//
// The temporary file is private (mode 0600) for as long as it has a name of its own, and holds
// an advisory lock (flock) for as long as the operation lives, so that another operation can
// tell a live temporary file from one that a killed run left behind. An unnamed file (O_TMPFILE)
// gets a name only at the end: the destination's own when there is none yet, otherwise a
// temporary one that is renamed over the destination at once, after the file system was told
// to write the data out (a rename over an existing file may otherwise wait for that write while
// the temporary name stands). Where the file system has no unnamed files, the temporary file is
// named from the start.
class Output {
 public:
  // With `separate_from`, the output must be a regular file other than that one: anything else
  // is refused before a byte is written.
  explicit Output(const struct stat *separate_from = nullptr) noexcept
      : separate_from_(separate_from) {}
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() { discard(); }

  bool open_for(const char *file_out) noexcept {
    const int named = ZRK_UTIL_file_descriptor_of(file_out);
    if (named == -2) {
      errno = EBADF;  // not open: its name (a link in /dev, say) is no file to replace
      return false;
    }
    if (named >= 0) {
      // The file behind a descriptor takes no copy's place under its name.
      if (separate_from_ != nullptr) {
        errno = EINVAL;
        return false;
      }
      fd_.reset(fcntl(named, F_DUPFD_CLOEXEC, 0));
      direct_ = true;
      if (fd_) widen_pipe(fd_.get());
      return static_cast<bool>(fd_);
    }
    struct stat st;
    if (stat(file_out, &st) == 0) {
      if (S_ISDIR(st.st_mode)) return false;
      if (separate_from_ != nullptr &&
          (!S_ISREG(st.st_mode) ||
           (st.st_dev == separate_from_->st_dev && st.st_ino == separate_from_->st_ino)))
        return false;
      if (!S_ISREG(st.st_mode)) {
        // Without a reader a FIFO is refused at once instead of waited for.
        fd_.reset(open(file_out, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd_) return false;
        const int flags = fcntl(fd_.get(), F_GETFL);
        direct_ = true;
        widen_pipe(fd_.get());
        return flags >= 0 && fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) == 0;
      }
      // A destination that may not be written is not replaced either.
      if (access(file_out, W_OK) != 0) return false;
      char *resolved = realpath(file_out, nullptr);
      if (resolved == nullptr) return false;
      target_ = resolved;
      std::free(resolved);
      mode_ = st.st_mode & 07777;
      existed_ = true;
    } else if (errno == ENOENT) {
      target_ = file_out;
    } else {
      return false;
    }
    const std::size_t slash = target_.rfind('/');
    directory_ = slash == std::string::npos ? std::string(".")
                 : slash == 0               ? std::string("/")
                                            : target_.substr(0, slash);
    base_ = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    remove_stale_temporaries();
    // Readable too, so that it can be mapped (map()).
    fd_.reset(open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!fd_) {
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
      // No unnamed files here: a named one, created exclusively.
      temp_name_ = directory_ + "/." + base_ + ".XXXXXX";
      fd_.reset(mkostemp(temp_name_.data(), O_CLOEXEC));
      if (!fd_) {
        temp_name_.clear();
        return false;
      }
    }
    // 0600 exactly, whatever the umask took away, and locked while the operation runs (a lock
    // that cannot be taken only leaves the file to the next run's cleanup should this one die).
    if (fchmod(fd_.get(), 0600) != 0) return false;
    (void)flock(fd_.get(), LOCK_EX | LOCK_NB);
    struct stat own;
    if (fstat(fd_.get(), &own) != 0) return false;
    struct statfs fs;
    fs_type_ = fstatfs(fd_.get(), &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
    own_dev_ = own.st_dev;
    own_ino_ = own.st_ino;
    return true;
  }

  bool write(const unsigned char *data, std::size_t len) noexcept {
    if (map_ != nullptr) return put(written_, data, len) && advance(len);
    const Fd &to = spool_ ? spool_ : fd_;
    if (!to || !write_full(to.get(), data, len)) return false;
    written_ += len;
    return true;
  }

  // Maps an output of at most `size` bytes that takes the destination's name, written by
  // `threads` threads in chunks of `chunk` bytes at multiples of `chunk` (a multiple of the page
  // size), on a file system that keeps files in memory, so that the threads write their chunks
  // into it in parallel (place(), placed()) instead of one writer copying everything in turn:
  // tmpfs takes buffered writes to one file one at a time, under the file's lock, while the page
  // faults of a shared mapping run in parallel. The mapping is made of parts of kChunksPerPart
  // chunks. The pages of what is written are allocated with MADV_POPULATE_WRITE first, which
  // reports a full file system as an error where a store into a page that cannot be allocated
  // would raise SIGBUS; a part whose bytes are all written is dropped from the mapping at once,
  // so that the process holds no more of the file than the parts being written. Every part is
  // mapped on its own, in rows (see kMapRows): the threads write neighbouring chunks at the same
  // time, and a fault takes the lock of the page table that maps its address, which in one
  // contiguous mapping would be the same table for eight chunks (parts of one chunk, 8 threads:
  // waiting for that lock took 12% of the samples, and the run 224 ms instead of 202, on Zen 3;
  // on Zen 5 188 ms instead of 167).
  // On an extent file system the page faults of a mapping cost more than the writes (ext4 takes
  // its journal on each one), so there the writes stay. False, with the output as it was, where
  // the output is not mapped: the writes then go on as before.
  bool map(std::uint64_t size, int threads, std::size_t chunk) noexcept {
    const std::size_t page = Block::page_size();
    if (!fd_ || direct_ || map_ != nullptr || size == 0 || chunk == 0 || chunk % page != 0 ||
        size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) || written_ != 0 ||
        zrk_util_stream_test_mapping == zrk_util_stream_mapping::never)
      return false;
#ifdef MADV_POPULATE_WRITE
    if (zrk_util_stream_test_mapping == zrk_util_stream_mapping::automatic &&
        (fs_type_ != TMPFS_MAGIC || threads < kMappedWriters ||
         (size + chunk - 1) / chunk < kMappedChunks))
      return false;
    const std::size_t piece = chunk * kChunksPerPart;
    const std::uint64_t windows = (size + piece - 1) / piece;
    // Part k goes to row k mod kMapRows, after the parts of that row before it; a row begins on a
    // page table's span.
    const std::uint64_t per_row = (windows + kMapRows - 1) / kMapRows;
    if (windows > kMaxWindows) return false;
    filled_.reset(new (std::nothrow) std::atomic<std::uint32_t>[windows]());
    if (!filled_) return false;
    const std::size_t stride = static_cast<std::size_t>((per_row * piece + kPageTableSpan - 1) /
                                                        kPageTableSpan * kPageTableSpan);
    const std::size_t span = kMapRows * stride + kPageTableSpan;
    // Address space for the rows, aligned to a page table's span, and nothing else.
    void *reserved =
        mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return false;
    map_span_ = span;
    map_reserved_ = static_cast<unsigned char *>(reserved);
    map_ = map_reserved_ +
           (kPageTableSpan - reinterpret_cast<std::uintptr_t>(reserved) % kPageTableSpan) %
               kPageTableSpan;
    map_size_ = size;
    piece_ = piece;
    stride_ = stride;
    // Until it is cut back, the file may be this long: commit() gives back what was not written.
    extended_ = size;
    bool ok = ftruncate(fd_.get(), static_cast<off_t>(size)) == 0;
    for (std::uint64_t w = 0; ok && w < windows; ++w) {
      const std::uint64_t at = w * piece;
      ok = mmap(address(at), static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - at)),
                PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_.get(),
                static_cast<off_t>(at)) != MAP_FAILED;
    }
    // The parts are written, never read: a page dropped from the mapping is then not marked as
    // used, which moves it to the active list under the memory's LRU lock (8 threads, 256 MiB:
    // 4% of the samples, and 5% of the CPU time without it).
    if (ok) (void)madvise(map_, static_cast<std::size_t>(kMapRows) * stride, MADV_RANDOM);
    // A kernel without MADV_POPULATE_WRITE (before Linux 5.14) refuses it: writes then.
    if (ok && madvise(map_, 0, MADV_POPULATE_WRITE) == 0) return true;
    unmap();
    if (ftruncate(fd_.get(), 0) == 0) extended_ = 0;
#else
    (void)threads;
#endif
    return false;
  }

  bool mapped() const noexcept { return map_ != nullptr; }

  // The mapped bytes [offset, offset + len), which lie in one part, their pages allocated; null,
  // with errno set, when the file system has no room for them (ENOSPC) or the memory is not
  // there.
  unsigned char *place(std::uint64_t offset, std::size_t len) noexcept {
    if (map_ == nullptr || offset > map_size_ || len > map_size_ - offset ||
        (len > 0 && offset / piece_ != (offset + len - 1) / piece_)) {
      errno = EFBIG;
      return nullptr;
    }
    unsigned char *dst = address(offset);
    const std::size_t page = Block::page_size();
    unsigned char *from = address(offset / page * page);
#ifdef MADV_POPULATE_WRITE
    int failed;
    do {
      failed = madvise(from, static_cast<std::size_t>(dst + len - from), MADV_POPULATE_WRITE) != 0
                   ? errno
                   : 0;
    } while (failed == EINTR || failed == EAGAIN);
    if (failed != 0) {
      // A page that could not be allocated is a fault that would have raised SIGBUS: on a file
      // system in memory, that is no room left.
      errno = failed == EFAULT ? ENOSPC : failed;
      return nullptr;
    }
#endif
    return dst;
  }

  // Counts the bytes [offset, offset + len) of one part as written (after place()); the write
  // that completes the part drops it from the mapping, its bytes stay in the file. (Bytes
  // written again after that, where a guessed place was given up, map its pages again; they
  // leave with the mapping at the end.)
  void placed(std::uint64_t offset, std::size_t len) noexcept {
    if (map_ == nullptr || len == 0) return;
    const std::uint64_t part = offset / piece_;
    const std::uint64_t length = std::min<std::uint64_t>(piece_, map_size_ - part * piece_);
    // The part's stores before the count; the drop after every count (acquire and release).
    const std::uint64_t before =
        filled_[part].fetch_add(static_cast<std::uint32_t>(len), std::memory_order_acq_rel);
    if (before >= length || before + len < length) return;
    const std::size_t page = Block::page_size();
    madvise(address(part * piece_), static_cast<std::size_t>((length + page - 1) / page * page),
            MADV_DONTNEED);
  }

  // Copies len bytes to the mapped output at `offset`, across parts; false, with errno set, as
  // place() fails.
  bool put(std::uint64_t offset, const unsigned char *data, std::size_t len) noexcept {
    while (len > 0) {
      const std::size_t part =
          static_cast<std::size_t>(std::min<std::uint64_t>(len, piece_ - offset % piece_));
      unsigned char *dst = place(offset, part);
      if (dst == nullptr) return false;
      std::memcpy(dst, data, part);
      placed(offset, part);
      offset += part;
      data += part;
      len -= part;
    }
    return true;
  }

  // Counts `len` bytes written at the output's end through place(), in order.
  bool advance(std::size_t len) noexcept {
    if (map_ == nullptr || len > map_size_ - written_) {
      errno = EFBIG;
      return false;
    }
    written_ += len;
    return true;
  }

  // For an output written directly: what is written goes to an unnamed file of its own in the
  // temporary directory ($TMPDIR, else /tmp), mode 0600, and reaches the destination in commit()
  // only, so that rewrite_head() can change its first bytes.
  bool spool() noexcept {
    if (!direct_) return true;
    const char *tmpdir = secure_getenv("TMPDIR");
    const std::string directory = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
    spool_.reset(open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (spool_) return true;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
    std::string name = directory + "/.zrk_util_spool.XXXXXX";
    spool_.reset(mkostemp(name.data(), O_CLOEXEC));
    // Unnamed at once: it vanishes with the descriptor.
    return spool_ && unlink(name.c_str()) == 0;
  }

  // Writes `len` bytes over the output's first bytes: the output must be a file of its own
  // (the temporary file, or the spool of a direct output).
  bool rewrite_head(const unsigned char *data, std::size_t len) noexcept {
    const Fd &to = spool_ ? spool_ : fd_;
    if (!to || (direct_ && !spool_)) return false;
    for (std::size_t done = 0; done < len;) {
      const ssize_t put = pwrite(to.get(), data + done, len - done, static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<std::size_t>(put);
    }
    return true;
  }

  // Reserves the space of an output of `size` bytes (see reserve_space), a file that takes the
  // destination's name only; false when the disk has no room for it.
  bool reserve(std::uint64_t size) noexcept {
    if (!fd_ || direct_) return true;
    if (!reserve_space(fd_.get(), fs_type_, size, &reserved_)) return false;
    // ext4 flushes a file renamed over another only for its delayed allocations, and reserved
    // space has none (347 MiB: the rename takes under 0.1 ms instead of 26 ms): there the
    // writeback need not be started before the rename, where it would only compete with the
    // rest of the run's I/O.
    if (size > 0 && reserved_ == size && fs_type_ == EXT4_SUPER_MAGIC) rename_flushes_ = false;
    return true;
  }

  // Whether the destination itself is written (a device or a FIFO), not a file that takes its
  // name at the end.
  bool direct() const noexcept { return direct_; }

  // Gives the output the destination's name. With `durable`, the file is flushed to disk before
  // it gets a name and its directory after.
  bool commit(bool durable) noexcept {
    if (!fd_) return false;
    if (direct_) return copy_spool() && fd_.close_checked();
    const std::uint64_t extent = std::max(reserved_, extended_);
    unmap();
    // A reservation or a mapping longer than what was written gives the rest back.
    if (extent > written_ && ftruncate(fd_.get(), static_cast<off_t>(written_)) != 0) return false;
    reach(zrk_util_stream_stage::written);
    if (durable && fsync(fd_.get()) != 0) return false;
    // A close that reports a failed write (some file systems report them only there) stops the
    // commit before the destination changes; a second descriptor carries the file, its lock and
    // its mode change on.
    Fd file(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!file || !fd_.close_checked()) return false;
    bool placed = false;
    if (temp_name_.empty()) {
      // An unnamed file takes the destination's name directly when there is none.
      const std::string link = "/proc/self/fd/" + std::to_string(file.get());
      if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0)
        placed = true;
      else if (errno != EEXIST)
        return false;
      if (!placed) {
        if (!durable && rename_flushes_)
          (void)sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (!link_temporary(link)) return false;
        reach(zrk_util_stream_stage::named);
      }
    } else if (!durable && rename_flushes_) {
      (void)sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (!placed) {
      if (rename(temp_name_.c_str(), target_.c_str()) != 0) return false;
      temp_name_.clear();
    }
    reach(zrk_util_stream_stage::placed);
    // The destination's permissions only now that the file has no other name.
    if (existed_ && fchmod(file.get(), mode_) != 0) return false;
    if (durable) {
      if (existed_ && fsync(file.get()) != 0) return false;
      Fd dir(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir || fsync(dir.get()) != 0) return false;
    }
    return true;
  }

  // True when `path` names the file this output wrote.
  bool stands_at(const char *path) const noexcept {
    struct stat st;
    return !direct_ && stat(path, &st) == 0 && st.st_dev == own_dev_ && st.st_ino == own_ino_;
  }

  // Drops the output: an unnamed file vanishes with its descriptor, a named one is removed.
  void discard() noexcept {
    unmap();
    spool_.reset();
    fd_.reset();
    if (!temp_name_.empty()) unlink(temp_name_.c_str());
    temp_name_.clear();
  }

 private:
  // Copies the spool, if there is one, to the destination.
  bool copy_spool() noexcept {
    if (!spool_) return true;
    const off_t size = lseek(spool_.get(), 0, SEEK_END);
    if (size < 0) return false;
    off_t at = 0;
    while (at < size) {
      const ssize_t sent =
          sendfile(fd_.get(), spool_.get(), &at, static_cast<std::size_t>(size - at));
      if (sent > 0) continue;
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd_.get(), POLLOUT))
        continue;
      if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // copied below instead
      return false;
    }
    // A destination that sendfile cannot write to: through a buffer, page-aligned like the
    // slots, since the kernel copies into and out of a buffer that starts a few bytes past a
    // page boundary at a third of the speed on some processors.
    alignas(4096) unsigned char buffer[1 << 16];
    while (at < size) {
      const ssize_t got = pread(spool_.get(), buffer, sizeof buffer, at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !write_full(fd_.get(), buffer, static_cast<std::size_t>(got))) return false;
      at += got;
    }
    spool_.reset();
    return true;
  }

  // The mapped address of the output's byte `offset`.
  unsigned char *address(std::uint64_t offset) const noexcept {
    const std::uint64_t part = offset / piece_;
    return map_ + (part % kMapRows) * stride_ + (part / kMapRows) * piece_ + offset % piece_;
  }

  void unmap() noexcept {
    if (map_reserved_ != nullptr) munmap(map_reserved_, map_span_);
    map_reserved_ = map_ = nullptr;
    filled_.reset();
  }

  // Links the unnamed file open as `link` under a fresh temporary name beside the destination.
  bool link_temporary(const std::string &link) noexcept {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = directory_ + "/." + base_ + ".XXXXXX";
      // mkstemp's pattern filled without creating the file: linkat creates it exclusively.
      for (std::size_t i = name.size() - 6; i < name.size(); ++i)
        name[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[next_random() % 36];
      if (linkat(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_name_ = name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  // Removes what killed runs on this destination left: files with the temporary names of this
  // destination that are regular, ours, private (0600), have no other name and are not locked
  // by a live operation. Anything else under such a name is left alone.
  void remove_stale_temporaries() const noexcept {
    if (base_.empty()) return;
    Fd dir(open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    DIR *scan = fdopendir(fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (scan == nullptr) return;
    const uid_t uid = geteuid();
    auto is_stale = [uid](const struct stat &st) {
      return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0600 &&
             st.st_nlink == 1;
    };
    while (const struct dirent *entry = readdir(scan)) {
      const char *name = entry->d_name;
      struct stat st;
      if (!is_temporary_name(name, base_) ||
          fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_stale(st))
        continue;
      Fd file(openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat held;
      if (!file || fstat(file.get(), &held) != 0 || held.st_dev != st.st_dev ||
          held.st_ino != st.st_ino || !is_stale(held) || flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        continue;
      // The name must still be the file that was checked and locked.
      if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.st_dev &&
          st.st_ino == held.st_ino)
        unlinkat(dir.get(), name, 0);
    }
    closedir(scan);
  }

  unsigned next_random() noexcept {
    seed_ = seed_ * 6364136223846793005ULL + 1442695040888963407ULL +
            static_cast<unsigned long long>(getpid());
    return static_cast<unsigned>(seed_ >> 33);
  }

  const struct stat *separate_from_;
  Fd fd_;
  Fd spool_;
  std::string target_, directory_, base_, temp_name_;
  mode_t mode_ = 0600;
  bool existed_ = false;
  bool direct_ = false;
  std::uint64_t reserved_ = 0, written_ = 0, extended_ = 0;
  long fs_type_ = 0;  // of the file system the output is written to (fstatfs), 0 when unknown
  // A mapped output: parts of piece_ bytes in rows stride_ bytes apart from map_ (see address()),
  // in map_span_ bytes of address space from map_reserved_.
  unsigned char *map_reserved_ = nullptr, *map_ = nullptr;
  std::uint64_t map_size_ = 0;
  std::size_t map_span_ = 0, piece_ = 1, stride_ = 0;
  // The bytes written into each part (see placed()).
  std::unique_ptr<std::atomic<std::uint32_t>[]> filled_;
  bool rename_flushes_ = true;
  dev_t own_dev_ = 0;
  ino_t own_ino_ = 0;
  unsigned long long seed_ = reinterpret_cast<std::uintptr_t>(this);
};

// ---- Key material ----

// The key material of one operation: salt, PBKDF2 output, cipher key, initial counter block
// and expanded key, wiped when the operation ends.
struct KeyMaterial {
  unsigned char salt[zrk_util_container_salt_size];
  unsigned char key_nonce[zrk_util_container_key_material_size];
  unsigned char key[32];
  unsigned char counter[16];
  ZRK_UTIL_PELAR_KEY ctx;

  KeyMaterial() noexcept { explicit_bzero(this, sizeof *this); }
  ~KeyMaterial() { explicit_bzero(this, sizeof *this); }
  KeyMaterial(const KeyMaterial &) = delete;
  KeyMaterial &operator=(const KeyMaterial &) = delete;

  bool derive(const zrk_util_stream_password &password) noexcept {
    return zrk_util_container_derive_key(password, salt, key_nonce, key, counter, &ctx);
  }

  // The counter block of keystream block `index`: the initial block plus index, big-endian.
  void counter_at(std::uint64_t index, unsigned char out[16]) const noexcept {
    unsigned carry = 0;
    for (int i = 15; i >= 0; --i) {
      const unsigned sum = counter[i] + static_cast<unsigned>(index & 0xFF) + carry;
      out[i] = static_cast<unsigned char>(sum);
      carry = sum >> 8;
      index >>= 8;
    }
  }

  // XORs the keystream of plaintext bytes [offset, offset + len) into data.
  void apply(std::uint64_t offset, unsigned char *data, std::size_t len) noexcept {
    unsigned char block_counter[16];
    const std::size_t lead = static_cast<std::size_t>(offset % 16);
    if (lead != 0 && len > 0) {
      // A start inside a keystream block: that block's tail.
      unsigned char partial[16] = {};
      const std::size_t take = std::min(16 - lead, len);
      std::memcpy(partial + lead, data, take);
      counter_at(offset / 16, block_counter);
      ZRK_UTIL_PELAR_ctr_encrypt(partial, partial, &ctx, block_counter, 16);
      std::memcpy(data, partial + lead, take);
      explicit_bzero(partial, sizeof partial);
      offset += take;
      data += take;
      len -= take;
    }
    constexpr std::size_t kPiece = std::size_t{1} << 30;  // counter mode takes an int length
    while (len > 0) {
      const std::size_t piece = std::min(len, kPiece);
      counter_at(offset / 16, block_counter);
      ZRK_UTIL_PELAR_ctr_encrypt(data, data, &ctx, block_counter, static_cast<int>(piece));
      offset += piece;
      data += piece;
      len -= piece;
    }
    explicit_bzero(block_counter, sizeof block_counter);
  }
};

// ---- General Base64 decoding ----

constexpr unsigned char kSkip = 0x80;
constexpr unsigned char kPad = 0x40;

// Value of each byte: 0..63 for the alphabet, kPad for "=", kSkip for everything else.
struct DecodeValues {
  unsigned char value[256];
  DecodeValues() noexcept {
    std::memset(value, kSkip, sizeof value);
    for (int i = 0; i < 64; ++i) value[zrk_util_base64_table[i]] = static_cast<unsigned char>(i);
    value[static_cast<unsigned char>('=')] = kPad;
  }
};
const DecodeValues &decode_values() noexcept {
  static const DecodeValues values;
  return values;
}

// The buffer decoder's rules applied to a text that arrives in pieces, in order.
class Decoder {
 public:
  // Decodes the next piece of text into dst (at most three bytes per four characters, plus the
  // bytes of a group begun in an earlier piece) and returns the bytes written.
  std::size_t feed(const unsigned char *text, std::size_t len, unsigned char *dst) noexcept {
    const unsigned char *value = decode_values().value;
    unsigned char *pos = dst;
    std::size_t i = 0;
    while (!stopped_ && i < len) {
      // Groups of four alphabet characters in a row, at a group boundary: nearly all of a text
      // that misses the canonical layout only by its line length or its line ends.
      for (; filled_ == 0 && len - i >= 4; i += 4) {
        const unsigned w = value[text[i]], x = value[text[i + 1]], y = value[text[i + 2]],
                       z = value[text[i + 3]];
        if (((w | x | y | z) & (kSkip | kPad)) != 0) break;
        *pos++ = static_cast<unsigned char>((w << 2) | (x >> 4));
        *pos++ = static_cast<unsigned char>((x << 4) | (y >> 2));
        *pos++ = static_cast<unsigned char>((y << 6) | z);
        count_ += 4;
      }
      if (i >= len) break;
      const unsigned char v = value[text[i++]];
      if (v == kSkip) continue;
      ++count_;
      if (v == kPad) ++pad_;
      group_[filled_++] = v == kPad ? 0 : v;
      if (filled_ < 4) continue;
      filled_ = 0;
      *pos++ = static_cast<unsigned char>((group_[0] << 2) | (group_[1] >> 4));
      *pos++ = static_cast<unsigned char>((group_[1] << 4) | (group_[2] >> 2));
      *pos++ = static_cast<unsigned char>((group_[2] << 6) | group_[3]);
      if (pad_ > 0) {
        // The first padded group ends the data: two bytes for one "=", one for two.
        if (pad_ > 2) refused_ = true;
        pos -= pad_ > 2 ? 3 : pad_;
        stopped_ = true;
      }
    }
    // After the end of the data its characters are still counted.
    for (; i < len; ++i)
      if (value[text[i]] != kSkip) ++count_;
    return static_cast<std::size_t>(pos - dst);
  }

  // Canonical lines decoded elsewhere: 64 alphabet characters each.
  void count_lines(std::size_t lines) noexcept { count_ += lines * kLine; }

  // The buffer decoder's verdict over the whole text.
  bool accepted() const noexcept { return !refused_ && count_ != 0 && count_ % 4 == 0; }

 private:
  std::uint64_t count_ = 0;
  unsigned char group_[4] = {};
  int filled_ = 0;
  int pad_ = 0;
  bool stopped_ = false;
  bool refused_ = false;
};

// ---- The chunk pipeline ----

// A slot's buffer: page-aligned pages of the pipeline's slot area.
class SlotBuffer {
 public:
  unsigned char *get() const noexcept { return data_; }
  void set(unsigned char *data) noexcept { data_ = data; }

 private:
  unsigned char *data_ = nullptr;
};

struct Slot {
  SlotBuffer in, out;
  std::uint64_t index = 0;
  std::size_t in_len = 0, out_len = 0;
  // Decoding: what the canonical-line decoder took and gave, and whether the plaintext part was
  // decrypted already.
  std::size_t consumed = 0, produced = 0;
  bool speculative = false, decrypted = false;
  // A read made in compute() (at a known offset of a regular file) came short.
  bool failed = false;
  // Writing the result into a mapped output in compute() failed with this errno (0: it did not).
  int out_errno = 0;
  // Decoding: the decrypted plaintext went into a mapped output in compute(), `placed_len` bytes
  // at output offset `placed_at`.
  bool placed = false;
  std::uint64_t placed_at = 0;
  std::size_t placed_len = 0;
  // The chunk is the last of a stream whose length showed only when it ended.
  bool last = false;
  // The worker's part of the tag (see ChunkTag): the POLYVAL of the chunk's whole blocks below
  // 36 + n, the bytes of a last partial block after them, and the chunk's last bytes as
  // stored, all taken before the chunk is decrypted in place.
  zrk_util_polyval::Element local{0, 0};
  std::uint64_t local_blocks = 0;
  bool hashed = false;
  unsigned char rest[zrk_util_polyval::kBlockBytes] = {};
  std::size_t rest_len = 0;
  unsigned char tail[zrk_util_container_trailer_size] = {};
  std::size_t tail_len = 0;
};

enum class ReadResult { chunk, end, error };

// Reads chunk input: from a regular file at its offset, from any thread, in compute() (then
// reads of different chunks overlap too); from any other input in order, in read().
class Input {
 public:
  Input(int fd, bool positional) noexcept : fd_(fd), positional_(positional) {}
  bool positional() const noexcept { return positional_; }
  // In read(): the whole of len bytes, or fewer only at the end of a stream (-1 on an error).
  // Positional inputs read nothing here and report len.
  long long in_order(unsigned char *dst, std::size_t len) noexcept {
    return positional_ ? static_cast<long long>(len) : read_full(fd_, dst, len);
  }
  // In compute(): the len bytes at `offset` of a positional input; true for other inputs,
  // which were read in read().
  bool at(unsigned char *dst, std::size_t len, std::uint64_t offset) noexcept {
    return !positional_ || pread_full(fd_, dst, len, offset);
  }

 private:
  int fd_;
  bool positional_;
};

class ChunkWork {
 public:
  virtual ~ChunkWork() = default;
  // In chunk order, under the read lock: fills slot.in with chunk `index`.
  virtual ReadResult read(Slot &slot, std::uint64_t index) noexcept = 0;
  // On any thread, concurrently with other chunks.
  virtual void compute(Slot &slot) noexcept = 0;
  // In chunk order: writes the chunk's result. False on failure.
  virtual bool commit(Slot &slot) noexcept = 0;

  // Why the work failed (a ZRK_UTIL_ERROR_ code and the errno of the call), the first reason
  // noted; NONE while nothing failed.
  int error() const noexcept { return error_; }
  int error_errno() const noexcept { return error_errno_; }

 protected:
  void note(int code, int system_errno = 0) noexcept {
    if (error_ == ZRK_UTIL_ERROR_NONE) {
      error_ = code;
      error_errno_ = system_errno;
    }
  }

 private:
  int error_ = ZRK_UTIL_ERROR_NONE;
  int error_errno_ = 0;
};

// A bound on the chunks of an input whose length is not known in advance (a stream).
constexpr std::uint64_t kUnknownChunks = UINT64_MAX;

// How many threads the default setting (the CPUs the process may use) starts for a job. A
// helper costs its start, its own slots' pages, the wake-up of an idle CPU, and the lookup of the
// CPUs and the cgroup quota, and it saves the computing of its chunks only: the output is written
// by one writer (or, mapped, by page faults that contend in the kernel). So it pays from fewer
// chunks the longer a chunk takes to compute, which the cipher engine decides:
//
// - With the bit-sliced or the table engine, all CPUs from 8 chunks (1.5 MiB) on. Below that a
//   helper costs about what it saves (from 384 KiB to 1 MiB, two to four threads took 1.02 to
//   1.08 times one thread's time); with the bit-sliced engine on Zen 5, all 15 threads took 0.91
//   / 0.88 of one thread's time at 2 MiB (-e / -d, tmpfs), 0.78 / 0.80 at 4 MiB, 0.66 / 0.64 at
//   8 MiB, where one thread per 16 chunks would have kept 1.00.
// - With the GFNI engine, five times faster, one thread per 16 chunks (3 MiB), and none besides
//   the caller's where that would be fewer than three threads (a job under 48 chunks, 9 MiB): a
//   second thread alone mostly waits for the writer. Measured (15 CPUs, Zen 5, medians of 9 to
//   21, time over one thread's, -e / -d): all 15 threads on tmpfs at 4 MiB 1.14 / 1.15, at 8 MiB
//   0.98 / 1.06; two threads on ext4 at 6 MiB 1.04 / 1.11, at 8 MiB 1.00 / 1.02, on tmpfs at
//   5 MiB 1.11 (-d); three threads at 9 MiB 0.86 / 0.87 on tmpfs and 0.88 / 0.92 on ext4; one
//   per 16 chunks at 16 MiB 0.83 / 0.75 on tmpfs, 0.89 / 0.78 on ext4, at 32 MiB 0.69 / 0.73 on
//   tmpfs.
//   Into a mapped output (Output::map()), at most 8: there the threads wait for one another in
//   the kernel, which adds each page to the file's page cache under the file's own lock, and
//   from about six threads on more of them only spin on it. Measured on tmpfs (15 CPUs, Zen 5,
//   medians of 11 to 15, wall time and CPU time): 256 MiB with 6, 8, 11, 15 threads, -e 146,
//   141, 156, 175 ms, CPU 0.58, 0.70, 1.10, 1.67 s; -d 116, 110, 119, 140 ms, CPU 0.45, 0.54,
//   0.82, 1.28 s; 8 / 15 threads at 32 MiB, -e 31.7 / 36.8 ms, -d 29.7 / 33.5 ms.
//
// A count set explicitly is used on any job of more than one chunk.
struct DefaultThreading {
  std::uint64_t chunks_per_thread;  // one thread for every so many chunks
  std::uint64_t fewest_threads;     // fewer than these: one thread
  std::uint64_t most_mapped;        // at most these into a mapped output
};

DefaultThreading default_threading() noexcept {
  if (zrk_util_pelar_engine() == PelarEngine::gfni) return {16, 3, 8};
  return {1, 8, UINT64_MAX};  // as many threads as chunks, from 8 on
}

// Threads for a job of `chunks` chunks: never more than there are chunks, none beyond the
// caller's for a single chunk, and with the default setting as default_threading() says (of
// an output that is mapped, with `mapped_output`).
int threads_for(std::uint64_t chunks, bool mapped_output = false) noexcept {
  if (chunks <= 1) return 1;
  std::uint64_t limit = chunks;
  if (thread_setting.load() == 0) {
    const DefaultThreading rule = default_threading();
    limit = chunks / rule.chunks_per_thread;
    if (limit < rule.fewest_threads) limit = 1;
    if (mapped_output) limit = std::min(limit, rule.most_mapped);
  }
  // One thread needs no look at the CPUs and the cgroup quota.
  if (limit <= 1) return 1;
  return static_cast<int>(
      std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(zrk_util_stream_threads())));
}

// The most slots a thread may have in flight: four where one writer writes the chunks in turn
// (a writer busy with one chunk lets the threads go on with the next ones), two where each thread
// writes its own chunk into a mapped output and the writer only counts them (more slots only
// cost memory there: 24 threads decrypting into a mapping held 49 MiB with four, 27 MiB with two,
// at the same speed).
constexpr std::uint64_t kSlotsPerThread = 4, kSlotsPerThreadMapped = 2;

// Runs the chunks of a ChunkWork. Each thread takes a free slot, reads the next chunk into it
// (under the read lock, so in order), computes it, and hands it in; whichever thread hands in
// the chunk that is next in order writes it and every chunk after it that is ready, so no
// thread waits for its turn.
//
// Everything is sized by the work, because fresh memory and new threads cost about as much as
// the chunks they would serve (backing a slot's pages takes about as long as computing a chunk
// in it). The slots' buffers are one mapping whose pages are backed only when a slot is first
// used. A thread takes a free slot when there is one and otherwise makes a new one while there
// are fewer slots than running threads, or while nothing is being written: a busy writer frees
// a slot soon, and one slower than the threads would only see its queue grow, but an idle
// writer waits for a late chunk, and the further slots (up to four per thread, never more than
// there are chunks) let the threads go on meanwhile. The calling thread starts alone; a thread
// that has just taken a chunk starts one more while more chunks remain untaken than there are
// threads to take them, so a short job starts only threads that will find work. When the chunks
// run out, the threads wipe and give back the slots while the last chunks are written.
class Pipeline {
 public:
  explicit Pipeline(ChunkWork &work) noexcept : work_(work) {}

  // Runs every chunk of `work`, of which there are `chunks` (or at most that many; kUnknownChunks
  // for a stream), with slots of in_size and out_size bytes, for an output that the threads write
  // themselves (`mapped_output`, see Output::map()) or one writer writes in turn. False when a
  // read or a commit failed, or the memory for the slots was not there. Threads are joined and
  // the slots wiped and unmapped before it returns.
  bool run(std::uint64_t chunks, std::size_t in_size, std::size_t out_size,
           bool mapped_output = false) noexcept {
    const std::uint64_t slots_per_thread = mapped_output ? kSlotsPerThreadMapped : kSlotsPerThread;
    chunks_ = std::max<std::uint64_t>(chunks, 1);
    threads_ = threads_for(chunks_, mapped_output);
    slot_limit_ = threads_ == 1
                      ? 1
                      : static_cast<std::size_t>(std::min<std::uint64_t>(
                            slots_per_thread * static_cast<std::uint64_t>(threads_), chunks_));
    // Both buffers of a slot begin on a page boundary (see Block).
    const std::size_t page = Block::page_size();
    in_bytes_ = (std::max<std::size_t>(in_size, 1) + page - 1) / page * page;
    slot_bytes_ = in_bytes_ + (std::max<std::size_t>(out_size, 1) + page - 1) / page * page;
    try {
      slots_.resize(slot_limit_);
      ready_.assign(slot_limit_, nullptr);
      free_.reserve(slot_limit_);
      helpers_.resize(static_cast<std::size_t>(threads_ - 1));
    } catch (...) {
      return false;
    }
    area_ = secret_block(slot_limit_ * slot_bytes_);
    if (!area_) return false;
    work();
    {
      // No thread starts after this; every one started is in helpers_.
      const std::lock_guard<std::mutex> lock(start_mutex_);
      starting_closed_ = true;
    }
    for (int i = 0; i < started_.load(std::memory_order_relaxed); ++i)
      pthread_join(helpers_[static_cast<std::size_t>(i)], nullptr);
    area_ = Block();
    return !failed_ && next_commit_ == next_read_;
  }

 private:
  static void *helper_main(void *pipeline) noexcept {
    static_cast<Pipeline *>(pipeline)->work();
    return nullptr;
  }

  void work() noexcept {
    while (Slot *slot = take_slot()) {
      ReadResult result;
      std::uint64_t untaken = 0;
      {
        const std::lock_guard<std::mutex> lock(read_mutex_);
        result = reading_done_flag_ ? ReadResult::end : work_.read(*slot, next_read_);
        if (result == ReadResult::chunk) {
          slot->index = next_read_++;
          untaken = chunks_ - next_read_;
        } else {
          reading_done_flag_ = true;
        }
      }
      if (result != ReadResult::chunk) {
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          free_.push_back(slot);
          reading_done_ = true;
          if (result == ReadResult::error) failed_ = true;
        }
        slot_free_.notify_all();
        continue;  // to give back the free slots
      }
      start_helper(untaken);
      work_.compute(*slot);
      hand_in(slot);
    }
  }

  // A free slot or a new one; null when the work is over.
  Slot *take_slot() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    ++idle_;
    slot_free_.wait(lock,
                    [&] { return !free_.empty() || may_make_slot() || failed_ || reading_done_; });
    --idle_;
    if (failed_ || reading_done_) {
      retire(lock);
      return nullptr;
    }
    if (!free_.empty()) {
      Slot *slot = free_.back();
      free_.pop_back();
      return slot;
    }
    Slot *slot = &slots_[made_];
    unsigned char *base = area_.get() + made_ * slot_bytes_;
    ++made_;
    lock.unlock();
    // Backing all its pages in one call costs less than a fault on each; all will be used.
    area_.populate(static_cast<std::size_t>(base - area_.get()), slot_bytes_);
    slot->in.set(base);
    slot->out.set(base + in_bytes_);
    return slot;
  }

  // Once no chunk is left to read, wipes and gives back each slot as it becomes free, until none
  // is in use, so that the writer's last commits overlap with it; after a failure, the free
  // ones only (the rest go with the area).
  void retire(std::unique_lock<std::mutex> &lock) noexcept {
    for (;;) {
      while (!free_.empty()) {
        Slot *slot = free_.back();
        free_.pop_back();
        ++retired_;
        lock.unlock();
        area_.release_pages(static_cast<std::size_t>(slot->in.get() - area_.get()), slot_bytes_);
        lock.lock();
      }
      if (failed_ || retired_ == made_) break;
      ++idle_;
      slot_free_.wait(lock, [&] { return !free_.empty() || failed_ || retired_ == made_; });
      --idle_;
    }
    if (retired_ == made_) slot_free_.notify_all();
  }

  // Under mutex_: whether a new slot lets a thread work that would otherwise wait (see above).
  bool may_make_slot() const noexcept {
    const auto running = static_cast<std::size_t>(started_.load(std::memory_order_relaxed)) + 1;
    return made_ < slot_limit_ && (made_ < running || !writing_);
  }

  // Starts one more thread when more chunks than threads remain untaken, unless all threads are
  // started or one is being started.
  void start_helper(std::uint64_t untaken) noexcept {
    const int started = started_.load(std::memory_order_relaxed);
    if (started >= threads_ - 1 || untaken <= static_cast<std::uint64_t>(started) + 1) return;
    std::unique_lock<std::mutex> lock(start_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || starting_closed_ ||
        started_.load(std::memory_order_relaxed) != started)
      return;
    if (pthread_create(&helpers_[static_cast<std::size_t>(started)], nullptr, helper_main, this) ==
        0)
      started_.store(started + 1, std::memory_order_relaxed);
    else
      starting_closed_ = true;  // fewer threads still do the whole job
  }

  // Marks the slot ready and, unless another thread is writing already, writes every ready
  // chunk that is next in order.
  void hand_in(Slot *slot) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_[slot->index % ready_.size()] = slot;
    if (writing_) return;
    writing_ = true;
    for (;;) {
      Slot *&next = ready_[next_commit_ % ready_.size()];
      if (failed_ || next == nullptr || next->index != next_commit_) break;
      Slot *current = next;
      next = nullptr;
      lock.unlock();
      const bool ok = work_.commit(*current);
      lock.lock();
      if (!ok) failed_ = true;
      ++next_commit_;
      free_.push_back(current);
      slot_free_.notify_one();
    }
    writing_ = false;
    // Waiting threads may make slots again, or must learn of the failure.
    if (failed_ || idle_ > 0) slot_free_.notify_all();
  }

  ChunkWork &work_;
  std::uint64_t chunks_ = 1;
  int threads_ = 1;
  std::size_t in_bytes_ = 0, slot_bytes_ = 0;
  Block area_;               // slot_limit_ slots of slot_bytes_: in, then out
  std::vector<Slot> slots_;  // slot_limit_ of them; the first made_ are in use
  std::vector<pthread_t> helpers_;
  std::mutex start_mutex_;
  bool starting_closed_ = false;  // under start_mutex_
  std::atomic<int> started_{0};   // helpers started; written under start_mutex_
  std::mutex read_mutex_;
  std::uint64_t next_read_ = 0;  // under read_mutex_; read by run() after the joins
  bool reading_done_flag_ = false;
  std::size_t slot_limit_ = 1;
  std::mutex mutex_;
  std::condition_variable slot_free_;
  // The rest under mutex_.
  std::size_t made_ = 0;
  std::size_t retired_ = 0;
  int idle_ = 0;  // threads waiting for a slot or for the last slots to retire
  std::vector<Slot *> free_;
  std::vector<Slot *> ready_;  // ready slots by index modulo their count
  std::uint64_t next_commit_ = 0;
  bool reading_done_ = false;
  bool writing_ = false;
  bool failed_ = false;
};

// ---- The trailer ----

// Every chunk but the last is whole POLYVAL blocks: the workers hash their chunks on their own,
// and the committer joins the values in order, acc = acc * H^(blocks of the chunk) + local.
constexpr std::uint64_t kChunkBlocks = kChunk / zrk_util_polyval::kBlockBytes;
static_assert(kChunk % zrk_util_polyval::kBlockBytes == 0, "a chunk is whole POLYVAL blocks");
constexpr std::size_t kTrailer = zrk_util_container_trailer_size;

// Worker side: the chunk's container bytes [start, start + len), as stored, before they are
// decrypted in place. Keeps the chunk's last bytes (the reading rules look at a container's last
// 48) and, under a trailer key, hashes the chunk's whole blocks below `covered` (36 + n) and
// keeps the bytes of a partial block after them.
void hash_chunk(const zrk_util::TrailerKey *trailer, Slot &slot, const unsigned char *bytes,
                std::uint64_t start, std::size_t len, std::uint64_t covered) noexcept {
  slot.tail_len = std::min(len, kTrailer);
  std::memcpy(slot.tail, bytes + len - slot.tail_len, slot.tail_len);
  slot.hashed = trailer != nullptr;
  if (!slot.hashed) return;
  const std::size_t below =
      start >= covered ? 0
                       : static_cast<std::size_t>(std::min<std::uint64_t>(len, covered - start));
  slot.local_blocks = below / zrk_util_polyval::kBlockBytes;
  slot.local = trailer->polyval().chunk(bytes, static_cast<std::size_t>(slot.local_blocks));
  slot.rest_len = below % zrk_util_polyval::kBlockBytes;
  std::memcpy(slot.rest, bytes + slot.local_blocks * zrk_util_polyval::kBlockBytes, slot.rest_len);
}

// Committer side, in container order: the POLYVAL of the container bytes [0, covered) as
// stored, and what the reading rules look at, the container's length, the 16 bytes after the
// ciphertext and the last 48 bytes. Pieces come either as stored bytes or hashed by a worker.
class ChunkTag {
 public:
  // Starts a container whose bytes below `covered` are hashed under `trailer` (none: no hash).
  void start(const zrk_util::TrailerKey *trailer, std::uint64_t covered) noexcept {
    trailer_ = trailer;
    covered_ = covered;
    if (trailer_ != nullptr) {
      hash_.emplace(trailer_->polyval());
      h_chunk_ = trailer_->polyval().power(kChunkBlocks);
    }
  }
  bool started() const noexcept { return covered_ != kUnknown; }
  std::uint64_t length() const noexcept { return length_; }

  // Starts a container written from a stream, whose length field shows only at the end: every
  // byte is hashed as it comes, the length field as 0 until settle() gives it its value.
  void start_unsettled(const zrk_util::TrailerKey *trailer) noexcept { start(trailer, kUnsettled); }
  // The container is 36 + n bytes, and its length field n. POLYVAL is linear in each block, and
  // the length field stands in the first of the s blocks, whose term is X_1 * H^s: the hash of
  // the bytes as written with 0 there moves by (n as that block's change) * H^s.
  void settle(std::uint32_t n) noexcept {
    covered_ = kHeader + n;
    if (!hash_) return;
    unsigned char change[zrk_util_polyval::kBlockBytes] = {};
    ZRK_UTIL_putu32_le(change, n);
    const zrk_util_polyval::Key &key = trailer_->polyval();
    const std::uint64_t blocks =
        (covered_ + zrk_util_polyval::kBlockBytes - 1) / zrk_util_polyval::kBlockBytes;
    correction_ = key.mul(zrk_util_polyval::load(change), key.power(blocks));
  }

  // The next `len` container bytes, as stored.
  void stored(const unsigned char *bytes, std::size_t len) noexcept {
    hash_stored(bytes, len);
    observe(bytes, len, bytes + len - std::min(len, kTrailer));
  }
  // The next `len` container bytes as they are now (those below `covered` may be decrypted
  // already), with what the worker took of them before (hash_chunk). False when the worker's
  // value cannot join here (not at a block boundary).
  bool worked(const unsigned char *now, std::size_t len, const Slot &slot) noexcept {
    if (hash_ && slot.hashed) {
      const std::uint64_t blocks = slot.local_blocks;
      if (!hash_->append(slot.local,
                         blocks == kChunkBlocks ? h_chunk_ : trailer_->polyval().power(blocks),
                         blocks))
        return false;
      hash_->update(slot.rest, slot.rest_len);
    } else if (hash_) {
      return false;
    }
    observe(now, len, slot.tail);
    return true;
  }

  zrk_util_container_kind kind(bool require_tag) const noexcept {
    zrk_util_container_shape shape{};
    shape.n = covered_ - kHeader;
    shape.length = length_;
    shape.after_ciphertext = after_len_ == sizeof after_ ? after_ : nullptr;
    shape.last_trailer = last_len_ == kTrailer ? last_ : nullptr;
    return trailer_ != nullptr ? trailer_->classify(shape, require_tag)
                               : zrk_util_container_kind::untagged;
  }
  // The tag of the container bytes [0, covered), once all of them were hashed.
  bool tag(unsigned char *out) const noexcept {
    if (!hash_ || hash_->length() != covered_) return false;
    trailer_->tag(covered_, hash_->value() ^ correction_, out);
    return true;
  }
  // Whether the 48 bytes at trailer are the trailer of the container bytes [0, covered).
  bool matches(const unsigned char *trailer) const noexcept {
    unsigned char expected[kTrailer];
    std::memcpy(expected, trailer_->check_value(), zrk_util_container_check_size);
    const bool same = tag(expected + zrk_util_container_check_size) &&
                      zrk_util_constant_time_equal(expected, trailer, kTrailer);
    explicit_bzero(expected, sizeof expected);
    return same;
  }
  // Whether the container's last 48 bytes are its trailer.
  bool verified() const noexcept { return last_len_ == kTrailer && matches(last_); }

 private:
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  // Every byte lies below a container length not yet known.
  static constexpr std::uint64_t kUnsettled = kUnknown - 1;

  void hash_stored(const unsigned char *bytes, std::size_t len) noexcept {
    if (!hash_ || length_ >= covered_) return;
    hash_->update(bytes,
                  static_cast<std::size_t>(std::min<std::uint64_t>(len, covered_ - length_)));
  }
  // `now`: the piece as it is now, whose bytes at or beyond covered are as stored; `tail`: its
  // last min(len, 48) bytes as stored.
  void observe(const unsigned char *now, std::size_t len, const unsigned char *tail) noexcept {
    const std::uint64_t end = length_ + len;
    for (std::uint64_t p = std::max(length_, covered_); p < end && p < covered_ + sizeof after_;
         ++p)
      after_[p - covered_] = now[p - length_];
    if (end > covered_)
      after_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(end - covered_, sizeof after_));
    const std::size_t t = std::min(len, kTrailer);
    if (t < kTrailer) std::memmove(last_, last_ + t, kTrailer - t);
    std::memcpy(last_ + kTrailer - t, tail, t);
    last_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(end, kTrailer));
    length_ = end;
  }

  const zrk_util::TrailerKey *trailer_ = nullptr;
  std::optional<zrk_util_polyval::Hash> hash_;
  zrk_util_polyval::Element h_chunk_{0, 0};
  // What settle() adds to the hash of the bytes as written.
  zrk_util_polyval::Element correction_{0, 0};
  std::uint64_t covered_ = kUnknown;
  std::uint64_t length_ = 0;
  unsigned char after_[zrk_util_container_check_size] = {};
  std::size_t after_len_ = 0;
  unsigned char last_[kTrailer] = {};
  std::size_t last_len_ = 0;
};

// The failure reason of a container that the reading rules refuse.
int refusal_of(zrk_util_container_kind kind) noexcept {
  switch (kind) {
    case zrk_util_container_kind::wrong_passphrase:
      return ZRK_UTIL_ERROR_WRONG_PASSPHRASE;
    case zrk_util_container_kind::untagged_refused:
      return ZRK_UTIL_ERROR_UNTAGGED;
    case zrk_util_container_kind::truncated:
      return ZRK_UTIL_ERROR_TRUNCATED;
    default:
      return ZRK_UTIL_ERROR_DAMAGED;
  }
}

zrk_util_stream_result fail(int code, int system_errno = 0) noexcept {
  zrk_util_set_last_error(code, system_errno);
  return zrk_util_stream_result::failed;
}

// ---- Encryption ----

// Container chunks of the plaintext: chunk 0 begins with the header. Written raw or as Base64
// text; under a trailer key the workers hash their chunks of ciphertext, the committer joins
// them, and finish() writes the trailer. The Base64 text of a tagged container's last chunk
// stops at its last whole line; finish() encodes the rest of that chunk with the trailer, so the
// text is the encoder's text of the whole container.
//
// A regular file of n bytes is read at the chunks' offsets. Any other input is a stream, read in
// order until it ends: its length shows only then, so the header goes out with a length field
// of 0, which settle() corrects in the tag and the caller in the output's first bytes.
class EncryptWork : public ChunkWork {
 public:
  // n: the plaintext's length, or kStream for a stream.
  static constexpr std::uint64_t kStream = ~std::uint64_t{0};

  EncryptWork(int in_fd, std::uint64_t n, KeyMaterial &key, bool encode, Output &out,
              const zrk_util::TrailerKey *trailer) noexcept
      : in_(in_fd, n != kStream), n_(n), key_(key), encode_(encode), out_(out), trailer_(trailer) {
    ZRK_UTIL_putu32_le(header_, n == kStream ? 0 : static_cast<std::uint32_t>(n));
    std::memcpy(header_ + 4, key.salt, zrk_util_container_salt_size);
    if (n == kStream)
      tag_.start_unsettled(trailer);
    else
      tag_.start(trailer, n + kHeader);
  }

  std::uint64_t chunks() const noexcept {
    return n_ == kStream ? kUnknownChunks : (n_ + kHeader + kChunk - 1) / kChunk;
  }
  // The plaintext bytes read from a stream so far: all of them once the work ran.
  std::uint64_t streamed() const noexcept { return streamed_; }

  ReadResult read(Slot &slot, std::uint64_t index) noexcept override {
    const std::size_t at = index == 0 ? kHeader : 0;
    if (index == 0) std::memcpy(slot.in.get(), header_, kHeader);
    if (n_ != kStream) {
      if (index >= chunks()) return ReadResult::end;
      const std::uint64_t start = index * kChunk;
      slot.in_len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n_ + kHeader - start));
      return ReadResult::chunk;
    }
    if (ended_) return ReadResult::end;
    const long long got = in_.in_order(slot.in.get() + at, kChunk - at);
    if (got < 0) {
      note(ZRK_UTIL_ERROR_INPUT, errno);
      return ReadResult::error;
    }
    // A full chunk that the end follows ends the container as well as an empty one would.
    if (got == 0 && index > 0) return ReadResult::end;
    streamed_ += static_cast<std::uint64_t>(got);
    if (streamed_ > zrk_util_stream_test_stream_limit) {
      note(ZRK_UTIL_ERROR_TOO_LARGE);
      return ReadResult::error;
    }
    slot.in_len = at + static_cast<std::size_t>(got);
    slot.last = slot.in_len < kChunk;
    ended_ = slot.last;
    return ReadResult::chunk;
  }

  void compute(Slot &slot) noexcept override {
    const std::uint64_t start = slot.index * kChunk;
    const std::size_t at = slot.index == 0 ? kHeader : 0;
    // A file that shrank since it was measured cannot fill the length in its header.
    slot.failed = !in_.at(slot.in.get() + at, slot.in_len - at, start + at - kHeader);
    if (slot.failed) return;
    key_.apply(start + at - kHeader, slot.in.get() + at, slot.in_len - at);
    hash_chunk(trailer_, slot, slot.in.get(), start, slot.in_len,
               n_ == kStream ? kStream : n_ + kHeader);
    slot.out_errno = 0;
    if (!out_.mapped()) {
      if (encode_)
        slot.out_len =
            zrk_util_base64_encode_lines(slot.in.get(), encoded_part(slot), slot.out.get());
      return;
    }
    // Into the output itself, at the chunk's place: every chunk before it is whole.
    const std::size_t part = encode_ ? encoded_part(slot) : slot.in_len;
    const std::uint64_t offset = slot.index * (encode_ ? kChunkText : kChunk);
    const std::size_t len = encode_ ? zrk_util_base64_text_length(part) : part;
    unsigned char *dst = out_.place(offset, len);
    if (dst == nullptr) {
      slot.out_errno = errno;
      return;
    }
    if (encode_)
      slot.out_len = zrk_util_base64_encode_lines(slot.in.get(), part, dst);
    else
      std::memcpy(dst, slot.in.get(), part);
    out_.placed(offset, len);
  }

  bool commit(Slot &slot) noexcept override {
    if (slot.failed) {
      note(ZRK_UTIL_ERROR_INPUT, EIO);
      return false;
    }
    if (slot.out_errno != 0) {
      note(ZRK_UTIL_ERROR_OUTPUT, slot.out_errno);
      return false;
    }
    if (!tag_.worked(slot.in.get(), slot.in_len, slot)) return false;
    if (encode_) {
      // The bytes after the last whole line wait for the trailer.
      leftover_len_ = slot.in_len - encoded_part(slot);
      std::memcpy(leftover_, slot.in.get() + encoded_part(slot), leftover_len_);
    }
    const std::size_t len = encode_ ? slot.out_len : slot.in_len;
    const bool written = out_.mapped() ? out_.advance(len)
                         : encode_     ? out_.write(slot.out.get(), len)
                                       : out_.write(slot.in.get(), len);
    if (!written) note(ZRK_UTIL_ERROR_OUTPUT, errno);
    return written;
  }

  // A stream's container holds n plaintext bytes: its tag is that of the header with n.
  void settle(std::uint32_t n) noexcept { tag_.settle(n); }

  // Writes the trailer of a tagged container, after the last chunk.
  bool finish() noexcept {
    if (trailer_ == nullptr) return true;
    unsigned char last[zrk_util_base64_line_bytes + kTrailer];
    std::memcpy(last, leftover_, leftover_len_);
    unsigned char *trailer = last + leftover_len_;
    std::memcpy(trailer, trailer_->check_value(), zrk_util_container_check_size);
    if (!tag_.tag(trailer + zrk_util_container_check_size)) return false;
    bool written;
    if (encode_) {
      unsigned char text[2 * (zrk_util_base64_line_chars + 1)];
      const std::size_t len = zrk_util_base64_encode_lines(last, leftover_len_ + kTrailer, text);
      written = out_.write(text, len);
    } else {
      written = out_.write(trailer, kTrailer);
    }
    if (!written) note(ZRK_UTIL_ERROR_OUTPUT, errno);
    return written;
  }

 private:
  // The chunk's bytes that its own Base64 text holds: all of them, or up to the last whole line
  // of the last chunk of a tagged text.
  std::size_t encoded_part(const Slot &slot) const noexcept {
    const bool last = n_ == kStream ? slot.last : slot.index + 1 == chunks();
    if (trailer_ == nullptr || !last) return slot.in_len;
    return slot.in_len - slot.in_len % zrk_util_base64_line_bytes;
  }

  Input in_;
  std::uint64_t n_;
  KeyMaterial &key_;
  bool encode_;
  Output &out_;
  const zrk_util::TrailerKey *trailer_;
  ChunkTag tag_;
  unsigned char header_[kHeader];
  unsigned char leftover_[zrk_util_base64_line_bytes] = {};
  std::size_t leftover_len_ = 0;
  // A stream: the plaintext bytes read so far (under the read lock), and whether it ended.
  std::uint64_t streamed_ = 0;
  bool ended_ = false;
};

// The first bytes of an output that begins with `header`: the first four as they are, or as
// Base64 text the first eight characters, which encode the header's first six bytes (its length
// field and two bytes of salt) and nothing else. The count written to dst.
std::size_t output_head(const unsigned char *header, bool encode, unsigned char *dst) noexcept {
  if (!encode) {
    std::memcpy(dst, header, 4);
    return 4;
  }
  static_assert(kHeader >= 6, "the first eight characters encode header bytes only");
  unsigned char text[2 * (zrk_util_base64_line_chars + 1)];
  zrk_util_base64_encode_lines(header, 6, text);  // eight characters and a line feed
  std::memcpy(dst, text, 8);
  return 8;
}

zrk_util_stream_result encrypt_file(int in_fd, const struct stat &st, const char *file_out,
                                    Output &out, const zrk_util_stream_password &password,
                                    bool encode, bool durable) noexcept {
  // A regular file's length goes into the header first; a stream's is known at its end.
  const bool regular = S_ISREG(st.st_mode);
  if (regular && static_cast<std::uint64_t>(st.st_size) > zrk_util_stream_max_plaintext)
    return fail(ZRK_UTIL_ERROR_TOO_LARGE);
  if (password.text == nullptr) return zrk_util_stream_result::password_refused;
  const std::uint64_t n = regular ? static_cast<std::uint64_t>(st.st_size) : EncryptWork::kStream;
  if (n == 0) return fail(ZRK_UTIL_ERROR_EMPTY_INPUT);
  KeyMaterial key;
  if (!zrk_util_container_draw_salt(key.salt) || !key.derive(password))
    return fail(ZRK_UTIL_ERROR_MEMORY);
  std::optional<zrk_util::TrailerKey> trailer;
  if (zrk_util_container_write_tag()) trailer.emplace(key.key_nonce, key.salt);
  if (!out.open_for(file_out)) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  // The first bytes of a stream's container are written again at the end: an output that is
  // not a file of its own (a pipe, a terminal) gets the container only once it is whole.
  if (!regular && out.direct() && !out.spool()) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  EncryptWork work(in_fd, n, key, encode, out, trailer ? &*trailer : nullptr);
  if (regular) {
    const std::uint64_t container = n + kHeader + (trailer ? kTrailer : 0);
    const std::uint64_t size = encode ? zrk_util_base64_text_length(container) : container;
    if (!out.reserve(size)) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
    (void)out.map(size, threads_for(work.chunks()), encode ? kChunkText : kChunk);
  }
  Pipeline pipeline(work);
  // Slots no larger than the container: a small file costs no more than it needs.
  const std::size_t in_size =
      regular ? static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, n + kHeader)) : kChunk;
  const auto text_size =
      static_cast<std::size_t>(zrk_util_base64_encoded_length(static_cast<long long>(in_size)));
  // A mapped output takes each chunk's text straight from the encoder: the slots need no room
  // for it.
  const bool ran =
      pipeline.run(work.chunks(), in_size, encode && !out.mapped() ? text_size : 1, out.mapped());
  if (ran && !regular) {
    if (work.streamed() == 0) return fail(ZRK_UTIL_ERROR_EMPTY_INPUT);
    work.settle(static_cast<std::uint32_t>(work.streamed()));
  }
  if (!ran || !work.finish())
    return fail(work.error() != ZRK_UTIL_ERROR_NONE ? work.error() : ZRK_UTIL_ERROR_MEMORY,
                work.error_errno());
  if (!regular) {
    unsigned char header[kHeader], head[8];
    ZRK_UTIL_putu32_le(header, static_cast<std::uint32_t>(work.streamed()));
    std::memcpy(header + 4, key.salt, zrk_util_container_salt_size);
    if (!out.rewrite_head(head, output_head(header, encode, head)))
      return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  }
  if (!out.commit(durable)) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  return zrk_util_stream_result::written;
}

// ---- Decryption of raw containers ----

// Container chunks [k C, (k + 1) C) of the bytes below 36 + n, chunk 0 beginning with the header
// (read before). Under a trailer key the workers hash each chunk; with `decrypt` they decrypt
// its plaintext part, which the committer writes to out (when there is one).
class DecryptWork : public ChunkWork {
 public:
  DecryptWork(int in_fd, bool positional, const unsigned char *header, KeyMaterial &key,
              const zrk_util::TrailerKey *trailer, bool decrypt, Output *out) noexcept
      : in_(in_fd, positional),
        covered_(kHeader + ZRK_UTIL_getu32_le(header)),
        key_(key),
        trailer_(trailer),
        decrypt_(decrypt),
        out_(out) {
    std::memcpy(header_, header, kHeader);
    tag_.start(trailer, covered_);
  }

  std::uint64_t chunks() const noexcept { return (covered_ + kChunk - 1) / kChunk; }
  ChunkTag &tag() noexcept { return tag_; }

  ReadResult read(Slot &slot, std::uint64_t index) noexcept override {
    const std::uint64_t start = index * kChunk;
    if (start >= covered_) return ReadResult::end;
    slot.in_len = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, covered_ - start));
    const std::size_t at = index == 0 ? kHeader : 0;
    if (index == 0) std::memcpy(slot.in.get(), header_, kHeader);
    const long long got = in_.in_order(slot.in.get() + at, slot.in_len - at);
    if (got == static_cast<long long>(slot.in_len - at)) return ReadResult::chunk;
    // Fewer bytes than the length field promises: a damaged container.
    if (got < 0)
      note(ZRK_UTIL_ERROR_INPUT, errno);
    else
      note(ZRK_UTIL_ERROR_TRUNCATED);
    return ReadResult::error;
  }
  void compute(Slot &slot) noexcept override {
    const std::uint64_t start = slot.index * kChunk;
    const std::size_t at = slot.index == 0 ? kHeader : 0;
    slot.failed = !in_.at(slot.in.get() + at, slot.in_len - at, start + at);
    if (slot.failed) return;
    hash_chunk(trailer_, slot, slot.in.get(), start, slot.in_len, covered_);
    if (decrypt_) key_.apply(start + at - kHeader, slot.in.get() + at, slot.in_len - at);
  }
  bool commit(Slot &slot) noexcept override {
    if (slot.failed) {
      note(ZRK_UTIL_ERROR_INPUT, EIO);
      return false;
    }
    if (!tag_.worked(slot.in.get(), slot.in_len, slot)) return false;
    const std::size_t at = slot.index == 0 ? kHeader : 0;
    if (out_ == nullptr || !decrypt_ || out_->write(slot.in.get() + at, slot.in_len - at))
      return true;
    note(ZRK_UTIL_ERROR_OUTPUT, errno);
    return false;
  }

  // Runs the work on as many threads as its chunks take.
  bool run() noexcept {
    Pipeline pipeline(*this);
    const std::size_t in_size = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, covered_));
    return pipeline.run(chunks(), in_size, 1);
  }

 private:
  Input in_;
  std::uint64_t covered_;
  KeyMaterial &key_;
  const zrk_util::TrailerKey *trailer_;
  bool decrypt_;
  Output *out_;
  ChunkTag tag_;
  unsigned char header_[kHeader];
};

// The failure of a work that stopped: its own reason, or else `otherwise`.
zrk_util_stream_result fail_work(const ChunkWork &work, int otherwise) noexcept {
  return work.error() != ZRK_UTIL_ERROR_NONE ? fail(work.error(), work.error_errno())
                                             : fail(otherwise);
}

// Reads an input to its end; true when at least `need` bytes came.
bool has_at_least(int fd, std::uint64_t need) noexcept {
  Block scratch = secret_block(kChunk);
  if (!scratch) return false;
  std::uint64_t total = 0;
  while (total < need) {
    const long long got = read_full(fd, scratch.get(), kChunk);
    if (got <= 0) return false;
    total += static_cast<std::uint64_t>(got);
  }
  return true;
}

// A raw container in a regular file: the reading rules first, from the bytes where a trailer
// can stand (read at their offsets), then one pass, or for an output that is not a regular file
// and a tagged container, a pass that verifies before the pass that writes.
zrk_util_stream_result decrypt_regular(int in_fd, const struct stat &st,
                                       const unsigned char *header, KeyMaterial &key,
                                       const zrk_util::TrailerKey &trailer, const char *file_out,
                                       Output &out, bool durable) noexcept {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  unsigned char after[zrk_util_container_check_size], last[kTrailer];
  zrk_util_container_shape shape{};
  shape.n = ZRK_UTIL_getu32_le(header);
  shape.length = size;
  const std::uint64_t covered = kHeader + shape.n;
  if (size >= covered + sizeof after) {
    if (!pread_full(in_fd, after, sizeof after, covered)) return fail(ZRK_UTIL_ERROR_INPUT, errno);
    shape.after_ciphertext = after;
  }
  if (size >= kTrailer) {
    if (!pread_full(in_fd, last, sizeof last, size - kTrailer))
      return fail(ZRK_UTIL_ERROR_INPUT, errno);
    shape.last_trailer = last;
  }
  const zrk_util_container_kind kind = trailer.classify(shape, zrk_util_container_require_tag());
  if (kind != zrk_util_container_kind::tagged && kind != zrk_util_container_kind::untagged)
    return fail(refusal_of(kind));
  const bool tagged = kind == zrk_util_container_kind::tagged;
  if (!out.open_for(file_out) || !out.reserve(shape.n)) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  if (tagged && out.direct()) {
    DecryptWork check(in_fd, true, header, key, &trailer, false, nullptr);
    if (!check.run()) return fail_work(check, ZRK_UTIL_ERROR_MEMORY);
    if (!check.tag().matches(last)) return fail(ZRK_UTIL_ERROR_DAMAGED);
  }
  const bool hash = tagged && !out.direct();
  DecryptWork work(in_fd, true, header, key, hash ? &trailer : nullptr, true, &out);
  if (!work.run()) return fail_work(work, ZRK_UTIL_ERROR_MEMORY);
  if (hash && !work.tag().matches(last)) return fail(ZRK_UTIL_ERROR_DAMAGED);
  if (!out.commit(durable)) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  return zrk_util_stream_result::written;
}

// A raw container read as a stream: one pass that hashes, decrypts and writes, then the rest of
// the input to its end; the reading rules and the tag decide at the end whether the output
// takes its name (an output that is not a regular file has its plaintext already).
zrk_util_stream_result decrypt_stream(int in_fd, const unsigned char *header, KeyMaterial &key,
                                      const zrk_util::TrailerKey &trailer, const char *file_out,
                                      Output &out, bool durable) noexcept {
  // No reservation: whether the stream holds what the length field promises shows at its end.
  if (!out.open_for(file_out)) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  DecryptWork work(in_fd, false, header, key, &trailer, true, &out);
  if (!work.run()) return fail_work(work, ZRK_UTIL_ERROR_MEMORY);
  Block scratch = secret_block(kChunk);
  if (!scratch) return fail(ZRK_UTIL_ERROR_MEMORY);
  for (;;) {
    const long long got = read_full(in_fd, scratch.get(), kChunk);
    if (got < 0) return fail(ZRK_UTIL_ERROR_INPUT, errno);
    if (got == 0) break;
    work.tag().stored(scratch.get(), static_cast<std::size_t>(got));
  }
  const zrk_util_container_kind kind = work.tag().kind(zrk_util_container_require_tag());
  if (kind == zrk_util_container_kind::tagged ? !work.tag().verified()
                                              : kind != zrk_util_container_kind::untagged)
    return fail(kind == zrk_util_container_kind::tagged ? ZRK_UTIL_ERROR_DAMAGED
                                                        : refusal_of(kind));
  if (!out.commit(durable)) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  return zrk_util_stream_result::written;
}

zrk_util_stream_result decrypt_file(int in_fd, const struct stat &st, const char *file_out,
                                    Output &out, const zrk_util_stream_password &password,
                                    bool durable) noexcept {
  unsigned char header[kHeader];
  const long long got = read_full(in_fd, header, kHeader);
  if (got < 0) return fail(ZRK_UTIL_ERROR_INPUT, errno);
  // A container shorter than its header is no container.
  if (got != static_cast<long long>(kHeader)) return fail(ZRK_UTIL_ERROR_NOT_CONTAINER);
  const std::uint64_t n = ZRK_UTIL_getu32_le(header);
  const bool regular = S_ISREG(st.st_mode);
  if (password.text == nullptr) {
    // The passphrase is judged only for a container whose length field the input can fill.
    if (regular ? static_cast<std::uint64_t>(st.st_size) - kHeader >= n : has_at_least(in_fd, n))
      return zrk_util_stream_result::password_refused;
    return fail(ZRK_UTIL_ERROR_TRUNCATED);
  }
  KeyMaterial key;
  std::memcpy(key.salt, header + 4, zrk_util_container_salt_size);
  if (!key.derive(password)) return fail(ZRK_UTIL_ERROR_MEMORY);
  const zrk_util::TrailerKey trailer(key.key_nonce, key.salt);
  return regular ? decrypt_regular(in_fd, st, header, key, trailer, file_out, out, durable)
                 : decrypt_stream(in_fd, header, key, trailer, file_out, out, durable);
}

// ---- Decoding and decryption of encoded containers ----

// Characters of a regular text at their offsets, for zrk_util_container_read_text_ends; the
// context is the descriptor.
bool read_at(const void *context, std::uint64_t offset, unsigned char *dst,
             std::size_t len) noexcept {
  return pread_full(*static_cast<const int *>(context), dst, len, offset);
}

class DecodeWork : public ChunkWork {
 public:
  // `size` is the size of a regular input (read at offsets), -1 for a stream. With `decrypt`
  // the plaintext is decrypted and written to out (when there is one); with `hash` the
  // container is hashed for its tag.
  DecodeWork(int in_fd, long long size, const zrk_util_stream_password &password, KeyMaterial &key,
             Output *out, bool decrypt = true, bool hash = true) noexcept
      : in_fd_(in_fd),
        in_(in_fd, size >= 0),
        size_(size),
        password_(password),
        key_(key),
        out_(out),
        decrypt_(decrypt),
        hash_(hash) {}

  // A regular text whose ends have the shape of a tagged container's text: the key is derived
  // from its first line before the pass (so the workers hash and decrypt from the first chunk
  // on), and the check value is judged where the trailer stands. False for a text whose ends
  // carry no check value of this key; true otherwise (also when the ends do not tell).
  bool judge_ends() noexcept {
    if (size_ < 0 || password_.text == nullptr) return true;
    const zrk_util_container_text text{read_at, &in_fd_, static_cast<std::uint64_t>(size_)};
    zrk_util_container_text_ends ends;
    if (!zrk_util_container_read_text_ends(text, &ends)) return true;
    std::memcpy(early_header_, ends.header, kHeader);
    std::memcpy(key_.salt, ends.header + 4, zrk_util_container_salt_size);
    if (!key_.derive(password_)) return true;
    early_ = true;
    n_ = ends.n;
    trailer_.emplace(key_.key_nonce, key_.salt);
    key_ready_.store(true, std::memory_order_release);
    return trailer_->check_value_matches(ends.trailer);
  }

  // The second pass over a text that a first pass verified: the key is the one derived then
  // (for the header `header`), nothing is hashed.
  void use_key(const unsigned char *header) noexcept {
    std::memcpy(early_header_, header, kHeader);
    early_ = true;
    n_ = ZRK_UTIL_getu32_le(header);
    key_ready_.store(true, std::memory_order_release);
  }
  const unsigned char *header() const noexcept { return header_; }
  // The plaintext's length when the header came before the pass, else 0.
  std::uint64_t known_length() const noexcept { return early_ ? n_ : 0; }
  // Only verifies: nothing is decrypted or written.
  void verify_only() noexcept {
    decrypt_ = false;
    out_ = nullptr;
  }

  // Reads the first line to learn the layout: 64 characters and LF, or CR LF. Any other
  // beginning goes to the general decoder from the start.
  bool start() noexcept {
    const long long got = read_full(in_fd_, prefix_, sizeof prefix_);
    if (got < 0) return false;
    prefix_len_ = static_cast<std::size_t>(got);
    std::size_t line = kLine + 1;
    if (prefix_len_ > kLine && prefix_[kLine] == '\r')
      line = kLine + 2;
    else if (prefix_len_ <= kLine || prefix_[kLine] != '\n')
      fast_ = false;
    block_ = kLinesPerChunk * line;
    fast_hint_.store(fast_);
    return true;
  }

  std::size_t block_size() const noexcept { return block_; }

  ReadResult read(Slot &slot, std::uint64_t index) noexcept override {
    if (ended_) return ReadResult::end;
    if (in_.positional()) {
      const auto size = static_cast<std::uint64_t>(size_);
      if (index > 0 && index * block_ >= size) return ReadResult::end;
      slot.in_len =
          static_cast<std::size_t>(std::min<std::uint64_t>(block_, size - index * block_));
      if (slot.in_len < block_) ended_ = true;
      return ReadResult::chunk;
    }
    std::size_t at = 0;
    if (index == 0) {
      std::memcpy(slot.in.get(), prefix_, prefix_len_);
      at = prefix_len_;
    }
    const long long got = read_full(in_fd_, slot.in.get() + at, block_ - at);
    if (got < 0) {
      note(ZRK_UTIL_ERROR_INPUT, errno);
      return ReadResult::error;
    }
    slot.in_len = at + static_cast<std::size_t>(got);
    if (slot.in_len < block_) ended_ = true;
    if (slot.in_len == 0 && index > 0) return ReadResult::end;
    return ReadResult::chunk;
  }

  // Decodes the block as canonical lines, on the guess that every block before it was whole
  // canonical lines too (then it begins at container offset index * kChunk), and decrypts what
  // it decoded when the key is known by then.
  void compute(Slot &slot) noexcept override {
    slot.speculative = fast_hint_.load(std::memory_order_relaxed);
    slot.decrypted = false;
    slot.placed = false;
    slot.out_errno = 0;
    // A file that shrank since it was measured fails the operation.
    slot.failed = !in_.at(slot.in.get(), slot.in_len, slot.index * block_);
    if (!slot.speculative || slot.failed) return;
    slot.produced =
        zrk_util_base64_decode_lines(slot.in.get(), slot.in_len, slot.out.get(), &slot.consumed);
    if (!key_ready_.load(std::memory_order_acquire)) return;
    const std::uint64_t start = slot.index * kChunk;
    hash_chunk(hash_ && trailer_ ? &*trailer_ : nullptr, slot, slot.out.get(), start, slot.produced,
               kHeader + n_);
    const std::uint64_t from = std::max(start, kHeader);
    const std::uint64_t to = std::min(start + slot.produced, kHeader + n_);
    if (decrypt_ && from < to)
      key_.apply(from - kHeader, slot.out.get() + (from - start),
                 static_cast<std::size_t>(to - from));
    slot.decrypted = true;
    if (decrypt_ && from < to && out_ != nullptr && out_->mapped()) place(slot, from, to - from);
  }

  bool commit(Slot &slot) noexcept override {
    if (slot.failed) {
      note(ZRK_UTIL_ERROR_INPUT, EIO);
      return false;
    }
    if (slot.out_errno != 0) {
      note(ZRK_UTIL_ERROR_OUTPUT, slot.out_errno);
      return false;
    }
    std::size_t rest_at = 0;
    if (fast_ && slot.speculative) {
      decoder_.count_lines(slot.produced / 48);
      if (!sink(slot.out.get(), slot.produced, slot.decrypted ? &slot : nullptr)) return false;
      rest_at = slot.consumed;
      // The next block begins at the next chunk's container offset only if this one was
      // exactly a chunk's lines: block_ characters taken whole as 4096 lines. A block of that
      // size that holds another number of canonical lines mixes the two line ends.
      if (slot.consumed != block_ || slot.produced != kChunk) stop_fast();
    } else {
      stop_fast();
    }
    if (rest_at < slot.in_len) {
      const std::size_t produced =
          decoder_.feed(slot.in.get() + rest_at, slot.in_len - rest_at, slot.out.get());
      if (!sink(slot.out.get(), produced, nullptr)) return false;
    }
    return true;
  }

  // Whether the text decodes (the buffer decoder's verdict) to at least a header.
  bool decoded() const noexcept { return decoder_.accepted() && header_done_; }
  // Whether the length field does not promise more than follows the header.
  bool filled() const noexcept { return container_len_ - kHeader >= n_; }
  const ChunkTag &tag() const noexcept { return tag_; }

 private:
  void stop_fast() noexcept {
    if (!fast_) return;
    fast_ = false;
    fast_hint_.store(false, std::memory_order_seq_cst);
    // From here the committer writes the output in order where the workers guessed the places
    // of their plaintext: a worker still placing a guess must be done before the first write.
    while (placing_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

  // Puts the decrypted plaintext of a speculative slot, container bytes [from, from + len), at
  // its place in a mapped output, unless the guess was given up (stop_fast). Each thread can
  // then copy its own chunk's plaintext; the committer only counts it (sink). Paired with
  // stop_fast: either this sees the guess given up, or stop_fast waits for it to finish.
  void place(Slot &slot, std::uint64_t from, std::uint64_t len) noexcept {
    placing_.fetch_add(1, std::memory_order_seq_cst);
    if (fast_hint_.load(std::memory_order_seq_cst)) {
      if (zrk_util_stream_test_place_hook != nullptr) zrk_util_stream_test_place_hook(slot.index);
      const std::uint64_t at = from - kHeader;
      if (out_->put(at, slot.out.get() + (from - slot.index * kChunk),
                    static_cast<std::size_t>(len))) {
        slot.placed = true;
        slot.placed_at = at;
        slot.placed_len = static_cast<std::size_t>(len);
      } else {
        slot.out_errno = errno;
      }
    }
    placing_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Takes the next container bytes, in order: the header (which gives the key, unless the
  // ends gave it before), then the ciphertext up to the length field, hashed for the tag and
  // decrypted (unless a worker did both: `worked` is its slot) and written; what follows the
  // ciphertext only goes to the reading rules.
  bool sink(unsigned char *bytes, std::size_t len, const Slot *worked) noexcept {
    const std::uint64_t at = container_len_;
    container_len_ += len;
    std::size_t i = 0;
    if (!header_done_) {
      i = static_cast<std::size_t>(std::min<std::uint64_t>(kHeader - at, len));
      std::memcpy(header_ + at, bytes, i);
      if (at + i < kHeader) return true;
      header_done_ = true;
      if (early_) {
        // The first line gave the header before; the decoded text must give the same one.
        if (std::memcmp(header_, early_header_, kHeader) != 0) {
          note(ZRK_UTIL_ERROR_NOT_CONTAINER);
          return false;
        }
      } else {
        n_ = ZRK_UTIL_getu32_le(header_);
        std::memcpy(key_.salt, header_ + 4, zrk_util_container_salt_size);
        if (password_.text != nullptr) {
          if (!key_.derive(password_)) {
            note(ZRK_UTIL_ERROR_MEMORY);
            return false;
          }
          trailer_.emplace(key_.key_nonce, key_.salt);
          key_ready_.store(true, std::memory_order_release);
        }
      }
      tag_.start(hash_ && trailer_ ? &*trailer_ : nullptr, kHeader + n_);
      if (worked == nullptr) tag_.stored(header_, kHeader);
    }
    if (worked != nullptr) {
      if (!tag_.worked(bytes, len, *worked)) return false;
    } else {
      tag_.stored(bytes + i, len - i);
    }
    const std::uint64_t p = at + i - kHeader;
    if (i >= len || p >= n_) return true;
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(len - i, n_ - p));
    if (out_ == nullptr || !decrypt_) return true;
    if (worked == nullptr) key_.apply(p, bytes + i, m);
    // A chunk that its worker placed where it belongs is only counted.
    if (worked != nullptr && worked->placed && worked->placed_at == p && worked->placed_len == m) {
      if (out_->advance(m)) return true;
    } else if (out_->write(bytes + i, m)) {
      return true;
    }
    note(ZRK_UTIL_ERROR_OUTPUT, errno);
    return false;
  }

  int in_fd_;
  Input in_;
  long long size_;
  const zrk_util_stream_password &password_;
  KeyMaterial &key_;
  Output *out_;
  unsigned char prefix_[kLine + 2] = {};
  std::size_t prefix_len_ = 0;
  std::size_t block_ = 0;
  bool ended_ = false;
  // Commit side: all blocks so far were whole canonical lines.
  bool fast_ = true;
  std::atomic<bool> fast_hint_{true};
  std::atomic<int> placing_{0};  // workers in place()
  std::atomic<bool> key_ready_{false};
  Decoder decoder_;
  std::uint64_t container_len_ = 0;
  unsigned char header_[kHeader] = {};
  bool header_done_ = false;
  std::uint64_t n_ = 0;
  bool decrypt_;
  bool hash_;
  // The header and key came before the pass (judge_ends, use_key).
  bool early_ = false;
  unsigned char early_header_[kHeader] = {};
  std::optional<zrk_util::TrailerKey> trailer_;
  ChunkTag tag_;
};

// The chunks of a DecodeWork over the input `st`, started: at most this many.
std::uint64_t decode_chunks(const DecodeWork &work, const struct stat &st) noexcept {
  return S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) / work.block_size() + 1
                             : kUnknownChunks;
}

// Runs a DecodeWork over the whole text, started, into an output that is mapped or not.
bool run_decode(DecodeWork &work, const struct stat &st, bool mapped = false) noexcept {
  const bool regular = S_ISREG(st.st_mode);
  const std::uint64_t chunks = decode_chunks(work, st);
  Pipeline pipeline(work);
  std::size_t in_size = kTextBlockMax, out_size = kDecodedMax;
  if (regular && static_cast<std::uint64_t>(st.st_size) < kTextBlockMax) {
    in_size = static_cast<std::size_t>(st.st_size);
    out_size = in_size / 4 * 3 + 3;
  }
  return pipeline.run(chunks, in_size, out_size, mapped);
}

// The verdict of a finished pass by the reading rules: NONE when the container opens.
int decode_verdict(const DecodeWork &work) noexcept {
  if (!work.decoded()) return ZRK_UTIL_ERROR_NOT_CONTAINER;
  const zrk_util_container_kind kind = work.tag().kind(zrk_util_container_require_tag());
  if (kind == zrk_util_container_kind::tagged)
    return work.tag().verified() ? ZRK_UTIL_ERROR_NONE : ZRK_UTIL_ERROR_DAMAGED;
  return kind == zrk_util_container_kind::untagged ? ZRK_UTIL_ERROR_NONE : refusal_of(kind);
}

zrk_util_stream_result decode_decrypt_file(int in_fd, const struct stat &st, const char *file_out,
                                           Output &out, const zrk_util_stream_password &password,
                                           bool durable) noexcept {
  const bool regular = S_ISREG(st.st_mode);
  const long long size = regular ? static_cast<long long>(st.st_size) : -1;
  KeyMaterial key;
  const bool write = password.text != nullptr;
  DecodeWork work(in_fd, size, password, key, write ? &out : nullptr);
  if (!work.start()) return fail(ZRK_UTIL_ERROR_INPUT, errno);
  // A wrong passphrase is told from the text's ends, before the pass, where they tell.
  if (!work.judge_ends()) return fail(ZRK_UTIL_ERROR_WRONG_PASSPHRASE);
  if (write && (!out.open_for(file_out) || !out.reserve(work.known_length())))
    return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  // With the key known before the pass, the workers decrypt their chunks and may place them.
  if (write && work.known_length() > 0)
    (void)out.map(work.known_length(), threads_for(decode_chunks(work, st)), kChunk);
  // An output that is not a regular file gets no plaintext before the tag verified: a regular
  // input is read twice, to verify and then to decrypt.
  const bool verify_first = write && regular && out.direct();
  if (verify_first) work.verify_only();
  if (!run_decode(work, st, out.mapped())) return fail_work(work, ZRK_UTIL_ERROR_MEMORY);
  if (!write) {
    if (!work.decoded()) return fail(ZRK_UTIL_ERROR_NOT_CONTAINER);
    if (!work.filled()) return fail(ZRK_UTIL_ERROR_TRUNCATED);
    return zrk_util_stream_result::password_refused;
  }
  const int verdict = decode_verdict(work);
  if (verdict != ZRK_UTIL_ERROR_NONE) return fail(verdict);
  if (verify_first) {
    if (lseek(in_fd, 0, SEEK_SET) != 0) return fail(ZRK_UTIL_ERROR_INPUT, errno);
    DecodeWork again(in_fd, size, password, key, &out, true, false);
    if (!again.start()) return fail(ZRK_UTIL_ERROR_INPUT, errno);
    again.use_key(work.header());
    if (!run_decode(again, st)) return fail_work(again, ZRK_UTIL_ERROR_MEMORY);
    // The file changed between the passes.
    if (!again.decoded()) return fail(ZRK_UTIL_ERROR_INPUT);
  }
  if (!out.commit(durable)) return fail(ZRK_UTIL_ERROR_OUTPUT, errno);
  return zrk_util_stream_result::written;
}

}  // namespace

int zrk_util_stream_threads() noexcept {
  int threads = thread_setting.load();
  if (threads == 0) threads = zrk_util_cpus_available();
  return std::clamp(threads, 1, zrk_util_stream_max_threads);
}

long zrk_util_stream_read_head(const char *path, unsigned char *dst,
                               std::size_t capacity) noexcept {
  if (path == nullptr) return -1;
  struct stat st;
  Fd fd(open_input(path, &st));
  if (!fd) return -1;
  const long long got = read_full(fd.get(), dst, capacity);
  return got < 0 ? -1 : static_cast<long>(got);
}

zrk_util_stream_result zrk_util_stream_file(zrk_util_stream_op op, const char *file_in,
                                            const char *file_out, zrk_util_stream_password password,
                                            zrk_util_stream_finish finish) noexcept {
  if (file_in == nullptr) return fail(ZRK_UTIL_ERROR_INPUT, EFAULT);
  if (file_out == nullptr) return fail(ZRK_UTIL_ERROR_OUTPUT, EFAULT);
  zrk_util_set_last_error(ZRK_UTIL_ERROR_NONE);
  struct stat st;
  Fd in(open_input(file_in, &st));
  if (!in) return fail(ZRK_UTIL_ERROR_INPUT, errno);
  // A regular file is read at offsets from its start; one that its descriptor has read into
  // already (a passphrase line taken from it, say) is read on from there, as a stream.
  struct stat as_read = st;
  if (S_ISREG(st.st_mode) && lseek(in.get(), 0, SEEK_CUR) > 0)
    as_read.st_mode = (st.st_mode & ~static_cast<mode_t>(S_IFMT)) | S_IFIFO;
  const bool remove_input = finish == zrk_util_stream_finish::remove_input;
  Output out(remove_input ? &st : nullptr);
  zrk_util_stream_result result = zrk_util_stream_result::failed;
  switch (op) {
    case zrk_util_stream_op::encrypt:
    case zrk_util_stream_op::encrypt_encode:
      result = encrypt_file(in.get(), as_read, file_out, out, password,
                            op == zrk_util_stream_op::encrypt_encode, remove_input);
      break;
    case zrk_util_stream_op::decrypt:
      result = decrypt_file(in.get(), as_read, file_out, out, password, remove_input);
      break;
    case zrk_util_stream_op::decode_decrypt:
      result = decode_decrypt_file(in.get(), as_read, file_out, out, password, remove_input);
      break;
  }
  if (!remove_input || result != zrk_util_stream_result::written) return result;
  reach(zrk_util_stream_stage::copied);
  // The copy must stand under the destination's name, and the input's name must still name the
  // file that was read: otherwise removing it could take the copy, or a file never read.
  struct stat now;
  if (!out.stands_at(file_out)) return fail(ZRK_UTIL_ERROR_OUTPUT);
  if (stat(file_in, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return fail(ZRK_UTIL_ERROR_INPUT, errno);
  if (ZRK_UTIL_file_remove(file_in) != 0) return fail(ZRK_UTIL_ERROR_INPUT, errno);
  return zrk_util_stream_result::written;
}

zrk_util_stream_hook_fn zrk_util_stream_test_hook = nullptr;
std::uint64_t zrk_util_stream_test_stream_limit = zrk_util_stream_max_plaintext;
zrk_util_stream_reservation zrk_util_stream_test_reservation =
    zrk_util_stream_reservation::automatic;
zrk_util_stream_mapping zrk_util_stream_test_mapping = zrk_util_stream_mapping::automatic;
zrk_util_stream_place_hook_fn zrk_util_stream_test_place_hook = nullptr;

extern "C" int ZRK_UTIL_set_thread_count(int count) noexcept {
  if (count < 0) return 0;
  thread_setting.store(count);
  return 1;
}
