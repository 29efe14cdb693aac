#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "service/download_slots.h"

namespace {

using service::OriginSlots;

// Slow origins fill the download workers only so far: a second download of
// an origin starts only while fewer than half the workers are busy, so that
// origins with none running find one free.
TEST(OriginSlots, SlowOriginsLeaveWorkersForNewOnes) {
  OriginSlots slots(2, 8);
  std::vector<std::shared_ptr<void>> held;
  int refused = 0;
  // Ten downloads that never end, two from each of five origins.
  for (int i = 0; i < 10; ++i) {
    auto s = slots.TryTake("http://slow" + std::to_string(i % 5) + ":80");
    if (s) {
      held.push_back(std::move(s));
    } else {
      ++refused;
    }
  }
  // Five first downloads; by then half the workers are busy and no second starts.
  EXPECT_EQ(held.size(), 5u);
  EXPECT_EQ(refused, 5);
  // A sixth and seventh origin still get their first download.
  auto sixth = slots.TryTake("http://sixth:80");
  ASSERT_TRUE(sixth);
  EXPECT_TRUE(slots.TryTake("http://seventh:80"));
  EXPECT_FALSE(slots.TryTake("http://sixth:80"));
  // A slot given back is taken again.
  sixth.reset();
  EXPECT_TRUE(slots.TryTake("http://sixth:80"));
}

TEST(OriginSlots, OneOriginNeverPassesItsShare) {
  const struct {
    int64_t perOrigin, workers, expected;
  } cases[] = {{2, 8, 2}, {2, 1, 1}, {8, 8, 4}, {1, 8, 1}, {3, 4, 2}, {3, 5, 2}};
  for (const auto& c : cases) {
    OriginSlots slots(c.perOrigin, c.workers);
    std::vector<std::shared_ptr<void>> held;
    while (auto s = slots.TryTake("http://one:80")) held.push_back(std::move(s));
    EXPECT_EQ(static_cast<int64_t>(held.size()), c.expected) << c.perOrigin << " of " << c.workers;
  }
}

}  // namespace
