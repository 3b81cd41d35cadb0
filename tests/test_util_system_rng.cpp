// Tests of the kernel entropy source: the choice between getrandom and /dev/random, the loops
// and retries of both paths, the wait on the entropy count by ioctl and by the entropy_avail
// file, and real draws from this machine's kernel. The system calls are replaced through the
// module's test hooks where a behaviour cannot be provoked for real; every case also checks that
// no descriptor is left open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "util_system_rng_internal.h"
#include "zrk_util.h"

namespace {

int open_descriptor_count() {
  int n = 0;
  for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// One scripted system-call outcome: a failure with err, or a success of value (for getrandom
// and read: the number of bytes to deliver, clamped to the count asked; for ioctl: the entropy
// count stored; for poll: the result).
struct Step {
  int err;
  long value;
};
Step ok(long value) { return {0, value}; }
Step fail(int err) { return {err, -1}; }

struct CallRecord {
  std::ptrdiff_t offset;  // from the start of the caller's buffer
  std::size_t count;
};

// State shared by the fake system calls (they are plain function pointers).
struct Fake {
  std::deque<Step> script;
  std::vector<CallRecord> calls;
  std::vector<int> ioctl_fds;
  const unsigned char *base = nullptr;
  unsigned char fill = 0;
  int poll_calls = 0;
  // Called before each poll returns, to change the world the wait observes.
  void (*on_poll)(int call) = nullptr;
};
Fake fake;

// Takes the next scripted step; an exhausted script fails with EIO so a runaway loop ends.
Step next_step() {
  if (fake.script.empty()) return fail(EIO);
  const Step s = fake.script.front();
  fake.script.pop_front();
  return s;
}

ssize_t deliver(void *buf, std::size_t count) noexcept {
  fake.calls.push_back({static_cast<const unsigned char *>(buf) - fake.base, count});
  const Step s = next_step();
  if (s.err != 0) {
    errno = s.err;
    return -1;
  }
  const std::size_t n = std::min(static_cast<std::size_t>(s.value), count);
  std::memset(buf, ++fake.fill, n);
  return static_cast<ssize_t>(n);
}

ssize_t fake_getrandom(void *buf, std::size_t count, unsigned int flags) noexcept {
  if (flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return deliver(buf, count);
}

ssize_t fake_read(int, void *buf, std::size_t count) noexcept { return deliver(buf, count); }

int fake_poll(struct pollfd *fds, nfds_t nfds, int timeout) noexcept {
  ++fake.poll_calls;
  if (nfds != 1 || timeout != -1 || fds[0].events != POLLIN) {
    errno = EINVAL;
    return -1;
  }
  if (fake.on_poll != nullptr) fake.on_poll(fake.poll_calls);
  const Step s = next_step();
  if (s.err != 0) {
    errno = s.err;
    return -1;
  }
  fds[0].revents = POLLIN;
  return static_cast<int>(s.value);
}

int fake_ioctl(int fd, int *entropy) noexcept {
  fake.ioctl_fds.push_back(fd);
  const Step s = next_step();
  if (s.err != 0) {
    errno = s.err;
    return -1;
  }
  *entropy = static_cast<int>(s.value);
  return 0;
}

class SystemRng : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = Fake{};
    entropy_path_ = dir_.file("entropy_avail");
    device_path_ = dir_.file("device");
    zrk_test::write_file(device_path_, std::string(64, 'D'));
    fds_before_ = open_descriptor_count();
  }
  void TearDown() override {
    zrk_util_system_rng_test_hooks = zrk_util_system_rng_default_hooks();
    EXPECT_EQ(open_descriptor_count(), fds_before_) << "a descriptor was left open";
  }

  // Points the module at a temporary entropy_avail file holding text.
  void set_entropy_file(const std::string &text) {
    zrk_test::write_file(entropy_path_, text);
    zrk_util_system_rng_test_hooks.entropy_avail_path = entropy_path_.c_str();
  }

  zrk_test::TempDir dir_;
  std::string entropy_path_;
  std::string device_path_;
  int fds_before_ = 0;
};

TEST_F(SystemRng, ChoosesGetrandomBelow128BitsAndTheDeviceFrom128) {
  // The "device" is a regular file: the entropy-count ioctl is refused there with ENOTTY, so the
  // wait reads the same entropy_avail file, which already reports enough.
  const struct {
    const char *entropy_text;  // nullptr: the file does not exist
    bool device;
  } cases[] = {
      {"127\n", false}, {"128\n", true},   {"0\n", false}, {"4096\n", true},
      {"-5\n", false},  {"none\n", false}, {"", false},    {nullptr, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entropy_text == nullptr ? "missing file" : c.entropy_text);
    fake = Fake{};
    if (c.entropy_text != nullptr) {
      set_entropy_file(c.entropy_text);
    } else {
      std::filesystem::remove(entropy_path_);
      zrk_util_system_rng_test_hooks.entropy_avail_path = entropy_path_.c_str();
    }
    zrk_util_system_rng_test_hooks.random_device_path = device_path_.c_str();
    zrk_util_system_rng_test_hooks.getrandom_call = fake_getrandom;
    fake.script = {ok(8)};

    unsigned char buf[8] = {};
    fake.base = buf;
    ASSERT_EQ(ZRK_UTIL_SYSTEM_RNG_get_bytes(buf, sizeof buf), 0);
    const unsigned char expected = c.device ? 'D' : 1;
    EXPECT_EQ(std::count(buf, buf + 8, expected), 8);
    EXPECT_EQ(fake.calls.size(), c.device ? 0u : 1u);
  }
}

TEST_F(SystemRng, CheckLinuxEntropyReadsTheCountOrGivesZero) {
  EXPECT_GT(util_check_linux_entropy(), 0) << "this machine's kernel reports its entropy count";
  set_entropy_file("  300 bits\n");
  EXPECT_EQ(util_check_linux_entropy(), 300);
  set_entropy_file("x300\n");
  EXPECT_EQ(util_check_linux_entropy(), 0);
  zrk_util_system_rng_test_hooks.entropy_avail_path = "/nonexistent/entropy_avail";
  EXPECT_EQ(util_check_linux_entropy(), 0);
}

TEST_F(SystemRng, GetrandomSplitsLongRequestsIntoMaximalCallsInOrder) {
  const std::size_t max = kZrkUtilGetrandomMaxChunk;
  ASSERT_EQ(max, 33554431u);
  std::vector<unsigned char> buf(2 * max + 5, 0);
  zrk_util_system_rng_test_hooks.getrandom_call = fake_getrandom;
  fake.base = buf.data();
  fake.script = {ok(static_cast<long>(max)), ok(static_cast<long>(max)), ok(5)};
  ASSERT_EQ(util_random_linux_random_getrandom(buf.data(), static_cast<unsigned int>(buf.size())),
            0);
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0].offset, 0);
  EXPECT_EQ(fake.calls[0].count, max);
  EXPECT_EQ(fake.calls[1].offset, static_cast<std::ptrdiff_t>(max));
  EXPECT_EQ(fake.calls[1].count, max);
  EXPECT_EQ(fake.calls[2].offset, static_cast<std::ptrdiff_t>(2 * max));
  EXPECT_EQ(fake.calls[2].count, 5u);
  const auto first = buf.begin(), second = first + static_cast<std::ptrdiff_t>(max),
             third = second + static_cast<std::ptrdiff_t>(max);
  EXPECT_TRUE(std::all_of(first, second, [](unsigned char b) { return b == 1; }));
  EXPECT_TRUE(std::all_of(second, third, [](unsigned char b) { return b == 2; }));
  EXPECT_TRUE(std::all_of(third, buf.end(), [](unsigned char b) { return b == 3; }));
}

TEST_F(SystemRng, GetrandomRetriesInterruptsContinuesShortCallsAndFailsOnOtherErrors) {
  const struct {
    const char *name;
    std::vector<Step> script;
    int result;
    std::vector<CallRecord> calls;  // with a 10-byte request
    int bytes_written;
  } cases[] = {
      {"interrupted, then full", {fail(EINTR), ok(10)}, 0, {{0, 10}, {0, 10}}, 10},
      {"short calls", {ok(3), ok(4), ok(10)}, 0, {{0, 10}, {3, 7}, {7, 3}}, 10},
      {"error keeps earlier bytes", {ok(4), fail(EIO)}, -1, {{0, 10}, {4, 6}}, 4},
      {"no such system call", {fail(ENOSYS)}, -1, {{0, 10}}, 0},
      {"returns nothing", {ok(0)}, -1, {{0, 10}}, 0},
  };
  zrk_util_system_rng_test_hooks.getrandom_call = fake_getrandom;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake = Fake{};
    fake.script.assign(c.script.begin(), c.script.end());
    unsigned char buf[12];
    std::memset(buf, 0xEE, sizeof buf);
    fake.base = buf;
    EXPECT_EQ(util_random_linux_random_getrandom(buf, 10), c.result);
    ASSERT_EQ(fake.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(fake.calls[i].offset, c.calls[i].offset) << i;
      EXPECT_EQ(fake.calls[i].count, c.calls[i].count) << i;
    }
    EXPECT_EQ(std::count(buf, buf + 12, 0xEE), 12 - c.bytes_written);
  }

  fake = Fake{};
  EXPECT_EQ(util_random_linux_random_getrandom(nullptr, 0), 0);
  EXPECT_TRUE(fake.calls.empty()) << "a zero-length request makes no system call";
}

TEST_F(SystemRng, DeviceReadLoopRetriesAndFillsInOrder) {
  // The real /dev/random, whose count (read by the real ioctl) satisfies the wait at once;
  // only the reads are scripted.
  const struct {
    const char *name;
    std::vector<Step> script;
    int result;
    std::vector<CallRecord> calls;
    int bytes_written;
  } cases[] = {
      {"interrupted and would block",
       {fail(EINTR), fail(EAGAIN), ok(10)},
       0,
       {{0, 10}, {0, 10}, {0, 10}},
       10},
      {"short reads", {ok(5), ok(2), ok(10)}, 0, {{0, 10}, {5, 5}, {7, 3}}, 10},
      {"error keeps earlier bytes", {ok(6), fail(EIO)}, -1, {{0, 10}, {6, 4}}, 6},
      {"end of file", {ok(3), ok(0)}, -1, {{0, 10}, {3, 7}}, 3},
  };
  zrk_util_system_rng_test_hooks.read_call = fake_read;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake = Fake{};
    fake.script.assign(c.script.begin(), c.script.end());
    unsigned char buf[12];
    std::memset(buf, 0xEE, sizeof buf);
    fake.base = buf;
    EXPECT_EQ(util_random_linux_dev_random(buf, 10), c.result);
    ASSERT_EQ(fake.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(fake.calls[i].offset, c.calls[i].offset) << i;
      EXPECT_EQ(fake.calls[i].count, c.calls[i].count) << i;
    }
    EXPECT_EQ(std::count(buf, buf + 12, 0xEE), 12 - c.bytes_written);
    EXPECT_EQ(open_descriptor_count(), fds_before_);
  }

  fake = Fake{};
  EXPECT_EQ(util_random_linux_dev_random(nullptr, 0), 0);
  EXPECT_TRUE(fake.calls.empty()) << "nothing to read";
}

TEST_F(SystemRng, DevicePathRefusals) {
  zrk_util_system_rng_test_hooks.read_call = fake_read;  // any read fails with EIO
  unsigned char buf[4] = {};
  EXPECT_EQ(util_random_linux_dev_random(buf, -1), -1);

  // 2^31 bytes or more cannot be counted on the device path.
  set_entropy_file("256\n");
  EXPECT_EQ(ZRK_UTIL_SYSTEM_RNG_get_bytes(buf, 0x80000000u), -1);
  EXPECT_EQ(ZRK_UTIL_SYSTEM_RNG_get_bytes(buf, 0xFFFFFFFFu), -1);
  EXPECT_TRUE(fake.calls.empty());

  zrk_util_system_rng_test_hooks.random_device_path = "/nonexistent/random";
  EXPECT_EQ(util_random_linux_dev_random(buf, 4), -1);
  EXPECT_EQ(ZRK_UTIL_SYSTEM_RNG_get_bytes(buf, 4), -1);
  EXPECT_EQ(ZRK_UTIL_SYSTEM_RNG_get_bytes(nullptr, 4), -1);
}

class WaitForEntropy : public SystemRng {
 protected:
  void SetUp() override {
    SystemRng::SetUp();
    zrk_util_system_rng_test_hooks.entropy_ioctl_call = fake_ioctl;
    zrk_util_system_rng_test_hooks.poll_call = fake_poll;
    zrk_util_system_rng_test_hooks.random_device_path = device_path_.c_str();
    zrk_util_system_rng_test_hooks.entropy_avail_path = entropy_path_.c_str();
    device_ = ::open(device_path_.c_str(), O_RDONLY);
    ASSERT_GE(device_, 0);
  }
  void TearDown() override {
    ::close(device_);
    SystemRng::TearDown();
  }
  int device_ = -1;
};

TEST_F(WaitForEntropy, IoctlStrategy) {
  const struct {
    const char *name;
    std::vector<Step> script;  // ioctl and poll outcomes in call order
    int result;
    int polls;
  } cases[] = {
      {"enough at once", {ok(128)}, 0, 0},
      {"127 then 128 after a wake-up", {ok(127), ok(1), ok(128)}, 0, 1},
      {"interrupted polls go on", {ok(0), fail(EINTR), fail(EAGAIN), ok(1), ok(200)}, 0, 3},
      {"several wake-ups", {ok(10), ok(1), ok(60), ok(1), ok(127), ok(1), ok(128)}, 0, 3},
      {"ioctl refused otherwise", {fail(EBADF)}, -1, 0},
      {"poll error", {ok(0), fail(ENOMEM)}, -1, 1},
      {"poll returns 0", {ok(0), ok(0)}, -1, 1},
      {"re-read fails", {ok(0), ok(1), fail(EIO)}, -1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fake = Fake{};
    fake.script.assign(c.script.begin(), c.script.end());
    EXPECT_EQ(util_random_linux_wait_for_entropy(device_), c.result);
    EXPECT_EQ(fake.poll_calls, c.polls);
    // The count is always read on the caller's descriptor, never on the waiting one.
    for (int fd : fake.ioctl_fds) EXPECT_EQ(fd, device_);
    EXPECT_TRUE(fake.script.empty());
    EXPECT_EQ(open_descriptor_count(), fds_before_ + 1);
  }
}

TEST_F(WaitForEntropy, ProcStrategyRereadsTheFileFromItsStartAfterEachWakeUp) {
  for (int refusal : {ENOTTY, ENOSYS}) {
    SCOPED_TRACE(refusal);
    fake = Fake{};
    set_entropy_file("4000\n");  // ignored: under this strategy the wait always polls first
    fake.script = {fail(refusal), ok(1), ok(1)};
    static std::string path;
    path = entropy_path_;
    fake.on_poll = [](int call) { zrk_test::write_file(path, call == 1 ? "127\n" : "128\n"); };
    EXPECT_EQ(util_random_linux_wait_for_entropy(device_), 0);
    EXPECT_EQ(fake.poll_calls, 2);
    EXPECT_EQ(fake.ioctl_fds.size(), 1u) << "after the refusal the ioctl is not tried again";
    EXPECT_EQ(open_descriptor_count(), fds_before_ + 1);
  }
}

TEST_F(WaitForEntropy, ProcStrategyFailures) {
  // The file holds no number after the wake-up.
  set_entropy_file("busy\n");
  fake.script = {fail(ENOTTY), ok(1)};
  EXPECT_EQ(util_random_linux_wait_for_entropy(device_), -1);
  EXPECT_EQ(open_descriptor_count(), fds_before_ + 1);

  // The file cannot be opened: the wait fails without polling.
  fake = Fake{};
  std::filesystem::remove(entropy_path_);
  fake.script = {fail(ENOTTY), ok(1)};
  EXPECT_EQ(util_random_linux_wait_for_entropy(device_), -1);
  EXPECT_EQ(fake.poll_calls, 0);

  // The waiting descriptor cannot be opened: the file opened before it is closed again.
  fake = Fake{};
  set_entropy_file("300\n");
  zrk_util_system_rng_test_hooks.random_device_path = "/nonexistent/random";
  fake.script = {fail(ENOTTY)};
  EXPECT_EQ(util_random_linux_wait_for_entropy(device_), -1);
  EXPECT_EQ(fake.poll_calls, 0);
  EXPECT_EQ(open_descriptor_count(), fds_before_ + 1);
}

TEST_F(SystemRng, ReadEntropyProcRewindsBeforeEachScan) {
  const std::string path = dir_.file("count");
  zrk_test::write_file(path, "42\n");
  FILE *stream = std::fopen(path.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  int entropy = -7;
  EXPECT_EQ(util_random_linux_read_entropy_proc(stream, &entropy), 0);
  EXPECT_EQ(entropy, 42);
  zrk_test::write_file(path, "1234\n");
  EXPECT_EQ(util_random_linux_read_entropy_proc(stream, &entropy), 0);
  EXPECT_EQ(entropy, 1234);
  zrk_test::write_file(path, "abc\n");
  EXPECT_EQ(util_random_linux_read_entropy_proc(stream, &entropy), -1);
  zrk_test::write_file(path, "");
  EXPECT_EQ(util_random_linux_read_entropy_proc(stream, &entropy), -1);
  std::fclose(stream);
}

// Real draws from this machine's kernel, by each path.
TEST_F(SystemRng, RealDrawsByEachPath) {
  const struct {
    const char *name;
    int (*draw)(unsigned char *buf, int n);
  } paths[] = {
      {"getrandom",
       [](unsigned char *buf, int n) {
         return util_random_linux_random_getrandom(buf, static_cast<unsigned int>(n));
       }},
      {"/dev/random",
       [](unsigned char *buf, int n) { return util_random_linux_dev_random(buf, n); }},
      {"chosen by the kernel's count",
       [](unsigned char *buf, int n) {
         return ZRK_UTIL_SYSTEM_RNG_get_bytes(buf, static_cast<unsigned int>(n));
       }},
  };
  for (const auto &p : paths) {
    SCOPED_TRACE(p.name);
    std::vector<unsigned char> a(64, 0), b(64, 0);
    ASSERT_EQ(p.draw(a.data(), 64), 0);
    ASSERT_EQ(p.draw(b.data(), 64), 0);
    EXPECT_NE(a, b) << "two 64-byte draws are equal";
    EXPECT_NE(std::count(a.begin(), a.end(), 0), 64);
    unsigned char untouched = 0x5A;
    EXPECT_EQ(p.draw(&untouched, 0), 0);
    EXPECT_EQ(untouched, 0x5A);
  }
}

}  // namespace
