// Tests of the CPU count behind the default thread count: the cgroup quota parsers on tables of
// file contents, the cgroup lookup on small trees that stand in for /proc and /sys/fs/cgroup,
// and the affinity mask of the calling thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "util_cpus_internal.h"

namespace {

namespace fs = std::filesystem;
using zrk_test::TempDir;
using zrk_test::write_file;

TEST(CpuQuota, Version2CpuMax) {
  const struct {
    const char *text;
    int cpus;
  } cases[] = {
      {"max 100000\n", 0},                   // no limit
      {"max\n", 0},                          // not the file's form
      {"200000 100000\n", 2},                // exactly two CPUs
      {"150000 100000\n", 2},                // one and a half: rounded up
      {"50000 100000\n", 1},                 // half a CPU still runs one thread
      {"1 100000\n", 1},                     //
      {"100001 100000", 2},                  // without the line end
      {"1500000 100000\n", 15},              //
      {"0 100000\n", 0},                     // a zero quota is no limit one can honour
      {"100000 0\n", 0},                     // nor a zero period
      {"100000\n", 0},                       // the period missing
      {"-1 100000\n", 0},                    //
      {"100000 100000 1\n", 0},              // one field too many
      {"abc 100000\n", 0},                   //
      {"", 0},                               //
      {"99999999999999999999 1\n", 0},       // beyond 63 bits
      {"9223372036854775000 1\n", INT_MAX},  // more CPUs than an int counts
  };
  for (const auto &c : cases) EXPECT_EQ(zrk_util_cpus_quota_v2(c.text), c.cpus) << c.text;
  EXPECT_EQ(zrk_util_cpus_quota_v2(nullptr), 0);
}

TEST(CpuQuota, Version1QuotaAndPeriod) {
  const struct {
    const char *quota, *period;
    int cpus;
  } cases[] = {
      {"-1\n", "100000\n", 0},                                   // no limit
      {"300000\n", "100000\n", 3}, {"250000\n", "100000\n", 3},  // rounded up
      {"20000\n", "100000\n", 1},  {"100000\n", "50000\n", 2},
      {"100000", "100000", 1},     {"0\n", "100000\n", 0},
      {"100000\n", "0\n", 0},      {"", "100000\n", 0},  // unreadable files read as empty
      {"100000\n", "", 0},         {"12x\n", "100000\n", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(zrk_util_cpus_quota_v1(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
  EXPECT_EQ(zrk_util_cpus_quota_v1(nullptr, "100000"), 0);
  EXPECT_EQ(zrk_util_cpus_quota_v1("100000", nullptr), 0);
}

// A tree standing for the system: proc/self/mountinfo, proc/self/cgroup and the cgroup files
// below the mount points that mountinfo names.
class CgroupTree : public testing::Test {
 protected:
  void set(const std::string &relative, const std::string &content) {
    const fs::path path = dir_.path() / relative;
    fs::create_directories(path.parent_path());
    write_file(path.string(), content);
  }
  int limit() const { return zrk_util_cpus_cgroup_limit(dir_.path().string()); }
  TempDir dir_;
};

constexpr char kMountinfoV2[] =
    "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
    "25 1 0:23 / /sys/fs/cgroup rw,nosuid,nodev,noexec shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
constexpr char kMountinfoV1[] =
    "30 25 0:26 / /sys/fs/cgroup/memory rw shared:9 - cgroup cgroup rw,memory\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw shared:10 - cgroup cgroup rw,cpu,cpuacct\n";

TEST_F(CgroupTree, Version2QuotaOfTheOwnCgroup) {
  set("proc/self/mountinfo", kMountinfoV2);
  set("proc/self/cgroup", "0::/system.slice/job.service\n");
  EXPECT_EQ(limit(), 0);  // no cpu.max anywhere: no limit
  set("sys/fs/cgroup/system.slice/job.service/cpu.max", "max 100000\n");
  EXPECT_EQ(limit(), 0);
  set("sys/fs/cgroup/system.slice/job.service/cpu.max", "250000 100000\n");
  EXPECT_EQ(limit(), 3);
}

TEST_F(CgroupTree, TheSmallestQuotaOnTheWayUpCounts) {
  set("proc/self/mountinfo", kMountinfoV2);
  set("proc/self/cgroup", "0::/a/b/c\n");
  set("sys/fs/cgroup/a/b/c/cpu.max", "800000 100000\n");
  set("sys/fs/cgroup/a/b/cpu.max", "max 100000\n");
  set("sys/fs/cgroup/a/cpu.max", "200000 100000\n");
  EXPECT_EQ(limit(), 2);
  // A quota above the hierarchy's mount point is not the process's.
  set("sys/fs/cpu.max", "100000 100000\n");
  EXPECT_EQ(limit(), 2);
}

TEST_F(CgroupTree, Version1CpuController) {
  set("proc/self/mountinfo", std::string(kMountinfoV2) + kMountinfoV1);
  set("proc/self/cgroup", "12:memory:/docker/abc\n11:cpu,cpuacct:/docker/abc\n0::/\n");
  set("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
  set("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(limit(), 0);
  set("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "150000\n");
  EXPECT_EQ(limit(), 2);
  // The memory controller's files say nothing about CPUs.
  set("sys/fs/cgroup/memory/docker/abc/cpu.cfs_quota_us", "100000\n");
  set("sys/fs/cgroup/memory/docker/abc/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(limit(), 2);
  // With both versions limited, the smaller limit holds.
  set("sys/fs/cgroup/cpu.max", "100000 100000\n");
  EXPECT_EQ(limit(), 1);
}

// Inside a container the mount shows the container's own cgroup as its root, and the path in
// /proc/self/cgroup is either that same path or "/".
TEST_F(CgroupTree, AMountWhoseRootIsTheProcessCgroup) {
  set("proc/self/mountinfo",
      "40 35 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n");
  set("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "400000\n");
  set("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  for (const char *cgroup : {"3:cpu:/docker/abc\n", "3:cpu:/\n", "3:cpu:/elsewhere\n"}) {
    set("proc/self/cgroup", cgroup);
    EXPECT_EQ(limit(), 4) << cgroup;
  }
  set("proc/self/cgroup", "3:cpu:/docker/abc/inner\n");
  set("sys/fs/cgroup/cpu/inner/cpu.cfs_quota_us", "100000\n");
  set("sys/fs/cgroup/cpu/inner/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(limit(), 1);
}

TEST_F(CgroupTree, EscapedMountPointsAndMissingFiles) {
  // Mountinfo writes a space in a path as \040.
  set("proc/self/mountinfo",
      "25 1 0:23 / /sys/fs/my\\040cgroup rw shared:4 - cgroup2 cgroup2 rw\n");
  set("proc/self/cgroup", "0::/job\n");
  set("sys/fs/my cgroup/job/cpu.max", "300000 100000\n");
  EXPECT_EQ(limit(), 3);
  // No cgroup file, no mount of the hierarchy, or nothing at all: no limit.
  fs::remove(dir_.path() / "proc/self/cgroup");
  EXPECT_EQ(limit(), 0);
  set("proc/self/cgroup", "0::/job\n");
  set("proc/self/mountinfo", "22 1 0:21 / /proc rw,nosuid - proc proc rw\n");
  EXPECT_EQ(limit(), 0);
  EXPECT_EQ(zrk_util_cpus_cgroup_limit((dir_.path() / "nothing").string()), 0);
}

TEST_F(CgroupTree, MalformedLinesAreSkipped) {
  set("proc/self/mountinfo",
      "garbage\n"
      "1 2 3 4\n"
      "26 1 0:24 / /x rw - cgroup2\n"  // the fields after the separator missing
      "25 1 0:23 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  set("proc/self/cgroup", "no colons\n0:\n0::relative\n0::/job\n");
  set("sys/fs/cgroup/job/cpu.max", "200000 100000\n");
  EXPECT_EQ(limit(), 2);
}

// The CPUs of the calling thread's affinity mask.
std::vector<std::size_t> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<std::size_t> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

TEST(CpusAvailable, FollowTheAffinityMask) {
  const std::vector<std::size_t> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  // This machine's own cgroups may limit the count further, never raise it.
  const int quota = zrk_util_cpus_cgroup_limit("");
  const auto expected = [&](int n) { return quota > 0 ? std::min(n, quota) : n; };
  EXPECT_EQ(zrk_util_cpus_available(), expected(static_cast<int>(cpus.size())));
  for (std::size_t n = 1; n <= std::min<std::size_t>(cpus.size(), 3); ++n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(zrk_util_cpus_available(), expected(static_cast<int>(n))) << n;
  }
  cpu_set_t all;
  CPU_ZERO(&all);
  for (std::size_t cpu : cpus) CPU_SET(cpu, &all);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
