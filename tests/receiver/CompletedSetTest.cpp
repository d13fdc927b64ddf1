/*
 * Tests a set of 64-bit numbers that remembers no more than the latest 64 inserts, first with
 * fixed numbers and then step by step against a simple model under random input.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "receiver/CompletedSet.h"

namespace quendix::viewer {
namespace {

TEST(CompletedSet, KeepsTheNewest64InFinishingOrder) {
  CompletedSet set;
  // 100 inserts push out the first 36, 65500 to 65535, and leave 65536 to 65599.
  for (uint64_t ext = 65500; ext < 65600; ++ext) set.insert(ext);  // across a 16-bit wrap
  EXPECT_EQ(set.size(), 64u);
  EXPECT_FALSE(set.contains(65535));
  EXPECT_TRUE(set.contains(65536));
  EXPECT_TRUE(set.contains(65599));
  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.contains(65599));
}

// Against a std::set + FIFO model, with numbers that collide in the table (multiples of 256)
// and repeats.
TEST(CompletedSet, MatchesAModel) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  CompletedSet set;
  std::set<uint64_t> model;
  std::deque<uint64_t> order;
  for (int step = 0; step < 20000; ++step) {
    const uint64_t ext = (rng() % 3 == 0) ? (rng() % 40) * 256 : 70000 + rng() % 300;
    set.insert(ext);
    model.insert(ext);
    order.push_back(ext);
    // A repeat takes its own place in the queue, so a number leaves the model with its oldest
    // queued copy, even if a later copy remains. The size can therefore be below 64.
    while (order.size() > 64) {
      model.erase(order.front());
      order.pop_front();
    }
    ASSERT_EQ(set.size(), model.size());
    const uint64_t probe = (rng() % 2 == 0) ? ext : (rng() % 40) * 256;
    ASSERT_EQ(set.contains(probe), model.count(probe) == 1) << probe;
    for (uint64_t kept : model) ASSERT_TRUE(set.contains(kept)) << kept;
  }
}

}  // namespace
}  // namespace quendix::viewer
