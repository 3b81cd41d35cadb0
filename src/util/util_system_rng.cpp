// The kernel entropy source: fills a caller's buffer with bytes from the Linux kernel.
//
// Each call reads the kernel's entropy count from /proc/sys/kernel/random/entropy_avail and
// picks an interface by it: below 128 bits the getrandom system call (flags 0: blocks only until
// the pool has been initialised once), otherwise /dev/random, after waiting in poll() until the
// kernel reports at least 128 bits. The count is read during the wait with the RNDGETENTCNT ioctl,
// or, where the descriptor or kernel refuses that ioctl, by re-reading the entropy_avail file.
//
// Nothing is kept between calls, so any number of threads may call it at once: every descriptor
// and file a call opens is its own and is closed before it returns, on every path. Interrupted
// calls (EINTR) are repeated, read and poll also on EAGAIN; close is called once. Failures are
// reported only as -1; bytes already written stay in buf.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#if __has_include(<linux/random.h>)
#include <linux/random.h>
#endif

#include "util_system_rng_internal.h"
#include "zrk_util_system_rng.h"

#ifdef RNDGETENTCNT
static_assert(RNDGETENTCNT == kZrkUtilRndGetEntCnt, "RNDGETENTCNT request number");
#endif

namespace {

ssize_t system_getrandom(void *buf, std::size_t count, unsigned int flags) noexcept {
  return ::getrandom(buf, count, flags);
}

ssize_t system_read(int fd, void *buf, std::size_t count) noexcept {
  return ::read(fd, buf, count);
}

int system_poll(struct pollfd *fds, nfds_t nfds, int timeout) noexcept {
  return ::poll(fds, nfds, timeout);
}

int system_entropy_ioctl(int fd, int *entropy) noexcept {
  return ::ioctl(fd, kZrkUtilRndGetEntCnt, entropy);
}

constexpr zrk_util_system_rng_hooks kDefaultHooks = {
    "/proc/sys/kernel/random/entropy_avail",
    "/dev/random",
    system_getrandom,
    system_read,
    system_poll,
    system_entropy_ioctl,
};

// A descriptor closed exactly once: explicitly through close() where its result matters, or by
// the destructor on an early return.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;

  int get() const noexcept { return fd_; }
  bool is_open() const noexcept { return fd_ >= 0; }
  int close() noexcept {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : -1;
  }

 private:
  int fd_;
};

// A stdio stream closed exactly once, like Descriptor.
class Stream {
 public:
  explicit Stream(FILE *stream) noexcept : stream_(stream) {}
  ~Stream() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  FILE *get() const noexcept { return stream_; }
  bool is_open() const noexcept { return stream_ != nullptr; }
  void reset(FILE *stream) noexcept {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = stream;
  }
  int close() noexcept {
    const int result = std::fclose(stream_);
    stream_ = nullptr;
    return result == 0 ? 0 : -1;
  }

 private:
  FILE *stream_;
};

// open(path, O_RDONLY), repeated while interrupted.
int open_read_only(const char *path) noexcept {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

constinit zrk_util_system_rng_hooks zrk_util_system_rng_test_hooks = kDefaultHooks;

zrk_util_system_rng_hooks zrk_util_system_rng_default_hooks() noexcept { return kDefaultHooks; }

int util_check_linux_entropy() noexcept {
  Stream file(std::fopen(zrk_util_system_rng_test_hooks.entropy_avail_path, "r"));
  if (!file.is_open()) return 0;
  int count = 0;
  if (std::fscanf(file.get(), "%d", &count) != 1) count = 0;
  return count;
}

int util_random_linux_random_getrandom(void *buf, unsigned int n) noexcept {
  auto *pos = static_cast<unsigned char *>(buf);
  unsigned int remaining = n;
  while (remaining > 0) {
    const unsigned int ask =
        remaining < kZrkUtilGetrandomMaxChunk ? remaining : kZrkUtilGetrandomMaxChunk;
    const ssize_t got = zrk_util_system_rng_test_hooks.getrandom_call(pos, ask, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The kernel never returns nothing for a positive count; a source that does would otherwise
    // keep this loop turning for ever.
    if (got == 0 || static_cast<std::size_t>(got) > ask) return -1;
    pos += got;
    remaining -= static_cast<unsigned int>(got);
  }
  return 0;
}

int util_random_linux_read_entropy_ioctl(int device, int *entropy) noexcept {
  return zrk_util_system_rng_test_hooks.entropy_ioctl_call(device, entropy);
}

int util_random_linux_read_entropy_proc(FILE *stream, int *entropy) noexcept {
  for (;;) {
    // Discard what the stream has buffered, or the rewind would only move back within the old
    // text and the scan would never see a new count.
    std::fflush(stream);
    std::rewind(stream);
    errno = 0;  // a stale EINTR must not turn a failed scan into an endless retry
    if (std::fscanf(stream, "%d", entropy) == 1) return 0;
    if (errno != EINTR) return -1;
  }
}

int util_random_linux_wait_for_entropy(int device) noexcept {
  constexpr int bits = 128;
  enum { IOCTL = 0, PROC = 1 } strategy;

  // 1. How the count is read: the ioctl on the caller's descriptor, or the entropy_avail file,
  // which then stays open for every re-read of the wait loop.
  int count = 0;
  Stream proc(nullptr);
  if (util_random_linux_read_entropy_ioctl(device, &count) == 0) {
    strategy = IOCTL;
  } else if (errno == ENOTTY || errno == ENOSYS) {
    strategy = PROC;
    count = 0;
    proc.reset(std::fopen(zrk_util_system_rng_test_hooks.entropy_avail_path, "r"));
    if (!proc.is_open()) return -1;
  } else {
    return -1;
  }

  // 2. Enough already.
  if (count >= bits) return 0;

  // 3. A second descriptor to wait on.
  Descriptor waiter(open_read_only(zrk_util_system_rng_test_hooks.random_device_path));
  if (!waiter.is_open()) return -1;

  // 4. Wake on readability and read the count again until it reaches the threshold.
  int result = -1;
  for (;;) {
    struct pollfd pfd = {waiter.get(), POLLIN, 0};
    const int ready = zrk_util_system_rng_test_hooks.poll_call(&pfd, 1, -1);
    if (ready < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (ready != 1) break;
    const int read_result = strategy == IOCTL
                                ? util_random_linux_read_entropy_ioctl(device, &count)
                                : util_random_linux_read_entropy_proc(proc.get(), &count);
    if (read_result != 0) break;
    if (count >= bits) {
      result = 0;
      break;
    }
  }

  // 5, 6. Close each once; a failure of the loop wins, otherwise the last close decides.
  int close_result = waiter.close();
  if (strategy == PROC) close_result = proc.close();
  return result != 0 ? -1 : close_result;
}

int util_random_linux_dev_random(void *buf, int n) noexcept {
  if (n < 0) return -1;
  Descriptor device(open_read_only(zrk_util_system_rng_test_hooks.random_device_path));
  if (!device.is_open()) return -1;
  if (util_random_linux_wait_for_entropy(device.get()) == -1) return -1;

  auto *pos = static_cast<unsigned char *>(buf);
  int remaining = n;
  while (remaining > 0) {
    const ssize_t got = zrk_util_system_rng_test_hooks.read_call(
        device.get(), pos, static_cast<std::size_t>(remaining));
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    // End of file: the device will never deliver the rest.
    if (got == 0 || got > remaining) return -1;
    pos += got;
    remaining -= static_cast<int>(got);
  }
  device.close();  // a failing close does not change the result
  return 0;
}

extern "C" {

int ZRK_UTIL_SYSTEM_RNG_get_bytes(void *buf, unsigned int len) noexcept {
  if (buf == nullptr && len > 0) return -1;
  if (util_check_linux_entropy() <= 127) return util_random_linux_random_getrandom(buf, len);
  // The device path counts in a signed int.
  if (len > static_cast<unsigned int>(INT_MAX)) return -1;
  return util_random_linux_dev_random(buf, static_cast<int>(len));
}

}  // extern "C"
