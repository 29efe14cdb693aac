// How many processors this process may use: the CPUs its affinity allows, bounded by the cgroup's
// CPU quota, so that a container or `taskset` given two cores sizes its pools for two.
#pragma once

#include <optional>
#include <string_view>

namespace base {

// At least 1.
int UsableCPUs();

// The whole CPUs a cgroup v2 "cpu.max" text ("200000 100000", "max 100000") allows, rounded up;
// nullopt for no limit or a text that is not one.
std::optional<int> CPUQuotaOf(std::string_view cpuMax);

}  // namespace base
