// How many CPUs the process may use: the CPUs of its affinity mask, further capped by a CPU
// quota of its cgroup (v2 cpu.max, v1 cpu.cfs_quota_us / cpu.cfs_period_us) on any level from
// its own cgroup up to the hierarchy's root. The quota parsers are separate so that their rules
// can be checked on their own.
#ifndef ZRK_UTIL_CPUS_INTERNAL_H
#define ZRK_UTIL_CPUS_INTERNAL_H

#include <string>

// The CPUs a quota allows, rounded up (at least 1), from the text of a cgroup v2 cpu.max file
// ("<quota> <period>" in microseconds, or "max <period>"). 0 when the text sets no limit or is
// not of that form.
int zrk_util_cpus_quota_v2(const char *cpu_max) noexcept;

// The same for cgroup v1, from the texts of cpu.cfs_quota_us (-1: no limit) and
// cpu.cfs_period_us.
int zrk_util_cpus_quota_v1(const char *quota_us, const char *period_us) noexcept;

// The smallest quota of the calling process's cgroups (both versions, every level up to the
// mount point of the hierarchy), found through <root>/proc/self/mountinfo and
// <root>/proc/self/cgroup, with every mount point taken below <root> as well; "" is the real
// system, another root a tree a test has built. 0 when no quota is set or nothing can be read.
int zrk_util_cpus_cgroup_limit(const std::string &root) noexcept;

// The CPUs of the calling thread's affinity mask (the online CPUs when the mask cannot be read),
// capped by the cgroup quota; at least 1.
int zrk_util_cpus_available() noexcept;

#endif
