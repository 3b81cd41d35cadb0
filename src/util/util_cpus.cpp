// The number of CPUs the process may use, for the default thread count of the file operations.
//
// The affinity mask (sched_getaffinity, which taskset and cpusets set) gives the CPUs the
// threads may run on. A cgroup CPU quota limits the time they get instead: q microseconds of
// CPU time per period of p microseconds is the work of q / p CPUs, so more than ceil(q / p)
// threads only wait for their turn. The quota counts on every level of the hierarchy, so the
// smallest one from the process's own cgroup up to the hierarchy's root applies:
//   cgroup v2: cpu.max holds "<q> <p>" or "max <p>" (no limit);
//   cgroup v1: cpu.cfs_quota_us holds q (-1: no limit), cpu.cfs_period_us holds p.
// The cgroup directories come from /proc/self/cgroup (the process's path in each hierarchy)
// and /proc/self/mountinfo (where each hierarchy is mounted, and which of its paths the mount
// shows as its root, as inside a container). Anything that cannot be read sets no limit.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util_cpus_internal.h"

namespace {

// Reads a small text file whole (mountinfo may run to a few hundred KiB); "" when it cannot be
// read.
std::string read_text(const std::string &path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || text.size() > (std::size_t{4} << 20)) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return text;
}

// A decimal number of at least one digit at the start of *text, which moves past it. False when
// there is none or it is above INT64_MAX (the kernel's files hold signed 64-bit values).
bool take_number(std::string_view *text, std::uint64_t *value) {
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>((*text)[i] - '0');
    if (v > (std::uint64_t{INT64_MAX} - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (i == 0) return false;
  *value = v;
  text->remove_prefix(i);
  return true;
}

// True when only white space (the file's line end) is left.
bool at_end(std::string_view text) {
  return text.find_first_not_of(" \t\n") == std::string_view::npos;
}

// ceil(quota / period) CPUs, at least 1; 0 for a period or quota of 0 (no valid limit).
int cpus_of(std::uint64_t quota, std::uint64_t period) {
  if (quota == 0 || period == 0) return 0;
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<int>(std::min<std::uint64_t>(cpus, INT_MAX));
}

// The fields of a line separated by single spaces.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

// A path as mountinfo writes it: space, tab, line feed and backslash as three octal digits.
std::string unescape(std::string_view field) {
  std::string path;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at, char top) {
      return at < field.size() && field[at] >= '0' && field[at] <= top;
    };
    if (field[i] == '\\' && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
      path.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                       (field[i + 3] - '0')));
      i += 3;
    } else {
      path.push_back(field[i]);
    }
  }
  return path;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == token) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// One mounted hierarchy: the cgroup path the mount shows as its root, and where it is mounted.
struct Mount {
  std::string root, point;
  bool found = false;
};

// The directory of `path` (the process's cgroup in a hierarchy) under `mount`: the mount shows
// the paths below its root. A path outside it (another container's view) falls back to the
// mount point itself.
std::string cgroup_directory(const Mount &mount, const std::string &path) {
  std::string relative;
  if (mount.root == "/") {
    relative = path;
  } else if (path.compare(0, mount.root.size(), mount.root) == 0 &&
             (path.size() == mount.root.size() || path[mount.root.size()] == '/')) {
    relative = path.substr(mount.root.size());
  }
  if (relative == "/") relative.clear();
  if (mount.point == "/") return relative.empty() ? mount.point : relative;
  return mount.point + relative;
}

// Keeps the smaller of two limits, 0 standing for none.
void keep_smaller(int *smallest, int limit) {
  if (limit > 0 && (*smallest == 0 || limit < *smallest)) *smallest = limit;
}

// The smallest limit that `limit_in(directory)` finds from `directory` up to `top`.
template <class LimitIn>
int smallest_limit(std::string directory, const std::string &top, LimitIn limit_in) {
  int smallest = 0;
  for (;;) {
    keep_smaller(&smallest, limit_in(directory));
    if (directory.size() <= top.size()) break;
    const std::size_t slash = directory.rfind('/');
    if (slash == std::string::npos || slash < top.size()) break;
    directory.resize(slash);
  }
  return smallest;
}

int cgroup_limit(const std::string &root) {
  Mount v2, v1;
  const std::string mountinfo = read_text(root + "/proc/self/mountinfo");
  std::string_view rest = mountinfo;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::vector<std::string_view> fields = fields_of(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // id parent major:minor root mount-point options [optional fields] - type source options
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1], super_options = dash[3];
    Mount *mount = nullptr;
    if (type == "cgroup2" && !v2.found)
      mount = &v2;
    else if (type == "cgroup" && !v1.found && has_token(super_options, "cpu"))
      mount = &v1;
    if (mount == nullptr) continue;
    mount->root = unescape(fields[3]);
    mount->point = unescape(fields[4]);
    mount->found = true;
  }

  int smallest = 0;
  const std::string cgroups = read_text(root + "/proc/self/cgroup");
  rest = cgroups;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // hierarchy-id:controllers:path; v2 is "0::path".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (path.empty() || path[0] != '/') continue;
    if (id == "0" && controllers.empty() && v2.found) {
      const std::string top = root + v2.point;
      keep_smaller(
          &smallest,
          smallest_limit(root + cgroup_directory(v2, path), top, [](const std::string &dir) {
            return zrk_util_cpus_quota_v2(read_text(dir + "/cpu.max").c_str());
          }));
    } else if (has_token(controllers, "cpu") && v1.found) {
      const std::string top = root + v1.point;
      keep_smaller(
          &smallest,
          smallest_limit(root + cgroup_directory(v1, path), top, [](const std::string &dir) {
            return zrk_util_cpus_quota_v1(read_text(dir + "/cpu.cfs_quota_us").c_str(),
                                          read_text(dir + "/cpu.cfs_period_us").c_str());
          }));
    }
  }
  return smallest;
}

// The CPUs of the calling thread's affinity mask; 0 when it cannot be read. The mask may be
// wider than the static cpu_set_t on machines with very many CPUs.
int affinity_cpus() noexcept {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t *set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (set == nullptr) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    const int got = sched_getaffinity(0, size, set);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return count;
    if (error != EINVAL) return 0;
  }
  return 0;
}

}  // namespace

int zrk_util_cpus_quota_v2(const char *cpu_max) noexcept {
  if (cpu_max == nullptr) return 0;
  std::string_view text = cpu_max;
  std::uint64_t quota = 0, period = 0;
  if (text.substr(0, 4) == "max ") return 0;
  if (!take_number(&text, &quota) || text.empty() || text[0] != ' ') return 0;
  text.remove_prefix(1);
  if (!take_number(&text, &period) || !at_end(text)) return 0;
  return cpus_of(quota, period);
}

int zrk_util_cpus_quota_v1(const char *quota_us, const char *period_us) noexcept {
  if (quota_us == nullptr || period_us == nullptr) return 0;
  std::string_view quota_text = quota_us, period_text = period_us;
  std::uint64_t quota = 0, period = 0;
  if (!take_number(&quota_text, &quota) || !at_end(quota_text) ||
      !take_number(&period_text, &period) || !at_end(period_text))
    return 0;  // "-1" (no limit) is no number here either
  return cpus_of(quota, period);
}

int zrk_util_cpus_cgroup_limit(const std::string &root) noexcept {
  try {
    return cgroup_limit(root);
  } catch (...) {
    return 0;  // no memory for the texts: no limit known
  }
}

int zrk_util_cpus_available() noexcept {
  int cpus = affinity_cpus();
  if (cpus <= 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<int>(std::min<long>(online, INT_MAX)) : 1;
  }
  keep_smaller(&cpus, zrk_util_cpus_cgroup_limit(""));
  return std::max(cpus, 1);
}
