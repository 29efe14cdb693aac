// Freed memory given back to the system: the allocator keeps what a large
// request freed in its heaps for reuse, which after a burst of large work is
// memory nobody uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace base {

// Heaps the allocator may use at once (VELMAR_MALLOC_ARENAS): each thread
// that allocates otherwise gets a heap of its own up to eight per core, and
// each keeps its own freed memory.
inline constexpr int64_t kDefaultMallocArenas = 2;
inline constexpr std::string_view kMallocArenasEnv = "VELMAR_MALLOC_ARENAS";
// Freed memory the heaps may keep before it is returned (VELMAR_MALLOC_KEEP_BYTES).
inline constexpr int64_t kDefaultMallocKeepBytes = int64_t{32} << 20;
inline constexpr std::string_view kMallocKeepBytesEnv = "VELMAR_MALLOC_KEEP_BYTES";

// Bounds the heaps as the settings say; call before any other thread starts.
void BoundHeaps();
// A background thread that, every period, returns the heaps' free memory to
// the system once it passes the kept bound.
void StartHeapTrimmer(std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace base
