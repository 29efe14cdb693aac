// Coverage feedback for libFuzzer from code built with g++, whose only
// coverage hook is -fsanitize-coverage=trace-pc: each instrumented block's
// address is hashed into libFuzzer's extra counters. libFuzzer itself rejects
// that hook, so the link wraps it (-Wl,--wrap=__sanitizer_cov_trace_pc).
#include <cstdint>

namespace {

constexpr uintptr_t kCounters = uintptr_t{1} << 16;
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t counters[kCounters];

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address)) void __wrap___sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 16)) & (kCounters - 1)]++;
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has
// no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
