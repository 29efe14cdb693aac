#include "base/memory.h"

#include <malloc.h>

#include <thread>

namespace base {

void BoundHeaps(int64_t arenas) { mallopt(M_ARENA_MAX, static_cast<int>(arenas)); }

void StartHeapTrimmer(int64_t keepBytes, std::chrono::milliseconds period) {
  const auto keep = static_cast<size_t>(keepBytes);
  std::thread([keep, period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      // Free bytes held in the heaps' chunks; trimming walks them all, so only when it pays.
      if (mallinfo2().fordblks > keep) malloc_trim(0);
    }
  }).detach();
}

}  // namespace base
