#include "base/memory.h"

#include <malloc.h>

#include <thread>

#include "base/env.h"

namespace base {

void BoundHeaps() { mallopt(M_ARENA_MAX, static_cast<int>(EnvInt(kMallocArenasEnv, kDefaultMallocArenas, 1, 1024))); }

void StartHeapTrimmer(std::chrono::milliseconds period) {
  const auto keep = static_cast<size_t>(EnvInt(kMallocKeepBytesEnv, kDefaultMallocKeepBytes, 0));
  std::thread([keep, period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      // Free bytes held in the heaps' chunks; trimming walks them all, so only when it pays.
      if (mallinfo2().fordblks > keep) malloc_trim(0);
    }
  }).detach();
}

}  // namespace base
