// Internal functions of the kernel entropy source, and the replaceable system interfaces through
// which they reach the kernel.
#ifndef ZRK_UTIL_SYSTEM_RNG_INTERNAL_H
#define ZRK_UTIL_SYSTEM_RNG_INTERNAL_H

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// Largest count handed to one getrandom call (2^25 - 1); longer requests take several calls.
inline constexpr unsigned int kZrkUtilGetrandomMaxChunk = 0x1FFFFFFu;
// The Linux RNDGETENTCNT ioctl: stores the kernel's entropy count in bits into an int.
inline constexpr unsigned long kZrkUtilRndGetEntCnt = 0x80045200ul;

// The kernel entropy count in bits read from the entropy_avail file; 0 when it cannot be read.
int util_check_linux_entropy() noexcept;
// getrandom with flags 0 in calls of at most kZrkUtilGetrandomMaxChunk bytes, retried on EINTR.
int util_random_linux_random_getrandom(void *buf, unsigned int n) noexcept;
// /dev/random after waiting for 128 bits of kernel entropy; -1 for a negative n.
int util_random_linux_dev_random(void *buf, int n) noexcept;
// Blocks until the kernel reports at least 128 bits; device is a descriptor on /dev/random.
int util_random_linux_wait_for_entropy(int device) noexcept;
// The entropy-count ioctl on device; its own result (0, or -1 with errno set).
int util_random_linux_read_entropy_ioctl(int device, int *entropy) noexcept;
// Rewinds stream and scans one decimal integer into *entropy; 0 or -1.
int util_random_linux_read_entropy_proc(FILE *stream, int *entropy) noexcept;

// TEST ONLY. The paths and system calls the module uses. The library never changes them; tests
// swap entries (and restore the defaults) to drive every path without special privileges.
struct zrk_util_system_rng_hooks {
  const char *entropy_avail_path;  // "/proc/sys/kernel/random/entropy_avail"
  const char *random_device_path;  // "/dev/random"
  ssize_t (*getrandom_call)(void *buf, std::size_t count, unsigned int flags) noexcept;
  ssize_t (*read_call)(int fd, void *buf, std::size_t count) noexcept;
  int (*poll_call)(struct pollfd *fds, nfds_t nfds, int timeout) noexcept;
  int (*entropy_ioctl_call)(int fd, int *entropy) noexcept;
};

extern zrk_util_system_rng_hooks zrk_util_system_rng_test_hooks;
// The hooks the library starts with: the real paths and system calls.
zrk_util_system_rng_hooks zrk_util_system_rng_default_hooks() noexcept;

#endif
