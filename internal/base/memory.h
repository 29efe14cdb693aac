// Freed memory given back to the system: the allocator keeps what a large
// request freed in its heaps for reuse, which after a burst of large work is
// memory nobody uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace base {

// Heaps the allocator may use at once: each thread that allocates otherwise
// gets a heap of its own up to eight per core, and each keeps its own freed memory.
inline constexpr int64_t kDefaultMallocArenas = 2;
// Freed memory the heaps may keep before it is returned.
inline constexpr int64_t kDefaultMallocKeepBytes = int64_t{32} << 20;

// Bounds the heaps to `arenas`; call before any other thread starts.
void BoundHeaps(int64_t arenas);
// A background thread that, every period, returns the heaps' free memory to
// the system once it passes keepBytes.
void StartHeapTrimmer(int64_t keepBytes, std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace base
