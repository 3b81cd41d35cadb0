// Fuzzes the parsers of the cgroup CPU quota: the texts of cpu.max (v2) and of cpu.cfs_quota_us
// and cpu.cfs_period_us (v1) against a reference written here from the files' format, and the
// lookup of the process's cgroups through mountinfo and /proc/self/cgroup texts in a small tree
// (it must give no limit or the limit of a quota file it could have read).
//
// Input: up to five parts separated by NUL bytes: cpu.max, cpu.cfs_quota_us, cpu.cfs_period_us,
// mountinfo, cgroup.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "util_cpus_internal.h"

namespace {

// A number of digits only, at most INT64_MAX, or -1: compared as digit strings, without
// leading zeros, against the nineteen digits of INT64_MAX.
long long number_of(std::string_view text) {
  if (text.empty()) return -1;
  for (const char c : text)
    if (c < '0' || c > '9') return -1;
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  constexpr std::string_view kMax = "9223372036854775807";
  if (text.size() > kMax.size() || (text.size() == kMax.size() && text > kMax)) return -1;
  return std::strtoll(std::string(text).c_str(), nullptr, 10);
}

std::string_view without_trailing_space(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

int cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long n = quota / period + (quota % period != 0);
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// cpu.max: "max <period>" (no limit) or "<quota> <period>", then white space only.
int reference_v2(std::string_view text) {
  if (text.substr(0, 4) == "max ") return 0;
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return 0;
  return cpus(number_of(text.substr(0, space)),
              number_of(without_trailing_space(text.substr(space + 1))));
}

int reference_v1(std::string_view quota, std::string_view period) {
  return cpus(number_of(without_trailing_space(quota)), number_of(without_trailing_space(period)));
}

void write(const std::filesystem::path &path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts(5);
  std::size_t part = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && part + 1 < parts.size()) {
      ++part;
      continue;
    }
    parts[part].push_back(static_cast<char>(data[i]));
  }
  if (zrk_util_cpus_quota_v2(parts[0].c_str()) != reference_v2(parts[0].c_str())) std::abort();
  if (zrk_util_cpus_quota_v1(parts[1].c_str(), parts[2].c_str()) !=
      reference_v1(parts[1].c_str(), parts[2].c_str()))
    std::abort();

  // The tree: the given mountinfo and cgroup texts, and every quota file in one cgroup
  // directory that the texts may lead to.
  std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_cpu_quota_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 0;
  const std::filesystem::path root = pattern;
  write(root / "proc/self/mountinfo", parts[3]);
  write(root / "proc/self/cgroup", parts[4]);
  write(root / "sys/fs/cgroup/job/cpu.max", parts[0]);
  write(root / "sys/fs/cgroup/job/cpu.cfs_quota_us", parts[1]);
  write(root / "sys/fs/cgroup/job/cpu.cfs_period_us", parts[2]);
  const int limit = zrk_util_cpus_cgroup_limit(root.string());
  const int v2 = reference_v2(parts[0].c_str()),
            v1 = reference_v1(parts[1].c_str(), parts[2].c_str());
  if (limit != 0 && limit != v2 && limit != v1) std::abort();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
