#include "base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace base {

namespace {

// The process's own cgroup (v2: one "0::/path" line), its cpu.max and those of its parents: the
// tightest limit counts.
std::optional<int> cgroupQuota() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line)) {
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (path.empty()) return std::nullopt;
  std::optional<int> tightest;
  for (;;) {
    std::ifstream f("/sys/fs/cgroup" + path + "/cpu.max");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (auto q = CPUQuotaOf(text)) tightest = tightest ? std::min(*tightest, *q) : *q;
    if (path.empty() || path == "/") break;
    path = path.substr(0, path.rfind('/'));
  }
  return tightest;
}

}  // namespace

std::optional<int> CPUQuotaOf(std::string_view cpuMax) {
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota = cpuMax.substr(0, space), rest = cpuMax.substr(space + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  long long q = 0, period = 0;
  auto [qe, qec] = std::from_chars(quota.data(), quota.data() + quota.size(), q);
  auto [pe, pec] = std::from_chars(rest.data(), rest.data() + rest.size(), period);
  if (qec != std::errc() || pec != std::errc() || qe != quota.data() + quota.size() ||
      pe != rest.data() + rest.size() || q <= 0 || period <= 0) {
    return std::nullopt;  // "max" (no limit) or not a quota
  }
  return static_cast<int>(std::max<long long>(1, (q + period - 1) / period));
}

int UsableCPUs() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  if (auto quota = cgroupQuota()) n = std::min(n, *quota);
  return std::max(1, n);
}

}  // namespace base
