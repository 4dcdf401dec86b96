// The memory of opened wraps at its bounds: which wraps it forgets, how many
// at a time, and which outcome stands for an id.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "tavrin/transport/wrap_memory.hpp"

using namespace tavrin::transport;
using tavrin::primitives::EventId;

namespace {

EventId id_of(int n) {
  EventId e;
  e.bytes.fill(0x5a);
  for (int i = 0; i < 4; ++i) e.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return e;
}

WrapMemory::Outcome rumor(std::size_t size) {
  Unwrapped u;
  u.rumor.content.assign(size, 'r');
  return {u};
}

// Past the bound of ids each wrap remembered forgets one, the one dated
// oldest: a wrap dated older than all is itself the one, and wraps dated
// newer push out the oldest one by one, many times over the ids that one
// pass over the memory finds (ties of date included).
TEST(WrapMemory, PastTheIdBoundEachWrapRememberedForgetsTheOneDatedOldest) {
  constexpr int kBound = 5000, kNewer = 9000;
  WrapMemory m({.max_ids = kBound});
  // Remembered newest first, as a walk down a relay meets them; two a second.
  auto date_of = [](int n) { return 100'000 - static_cast<std::uint64_t>(n / 2); };
  for (int n = 0; n < kBound; ++n) m.remember(id_of(n), date_of(n), {});
  ASSERT_EQ(m.size(), static_cast<std::size_t>(kBound));
  for (int n = kBound; n < kBound + 500; ++n) {
    m.remember(id_of(n), date_of(n), {});
    ASSERT_EQ(m.size(), static_cast<std::size_t>(kBound)) << "after wrap " << n;
    ASSERT_FALSE(m.seen(id_of(n))) << "dated oldest of all, wrap " << n;
  }
  for (int n = 0; n < kBound; ++n) ASSERT_TRUE(m.seen(id_of(n))) << n;
  // Newer wraps, the k-th dated 200,000 + k: after k of them exactly the k
  // dated oldest are gone.
  auto newer = [](int k) { return id_of(1'000'000 + k); };
  for (int k = 1; k <= kNewer; ++k) {
    m.remember(newer(k), 200'000 + static_cast<std::uint64_t>(k), {});
    ASSERT_EQ(m.size(), static_cast<std::size_t>(kBound)) << "after " << k << " newer";
    if (k % 500 == 0 || k < 5) {
      std::uint64_t newest_gone = 0, oldest_kept = UINT64_MAX;
      int gone = 0;
      for (int n = 0; n < kBound; ++n) {
        if (m.seen(id_of(n))) oldest_kept = std::min(oldest_kept, date_of(n));
        else newest_gone = std::max(newest_gone, date_of(n)), ++gone;
      }
      for (int j = 1; j <= k; ++j) {
        if (m.seen(newer(j))) oldest_kept = std::min(oldest_kept, 200'000 + static_cast<std::uint64_t>(j));
        else newest_gone = std::max(newest_gone, 200'000 + static_cast<std::uint64_t>(j)), ++gone;
      }
      ASSERT_EQ(gone, k);
      ASSERT_LE(newest_gone, oldest_kept) << "after " << k << " newer";
    }
  }
  // Forgetting the outdated leaves the memory forgetting one for one after:
  // 4,001 are left, and 1,500 more push out the 501 dated oldest.
  m.forget_before(205'000);
  EXPECT_EQ(m.size(), 4001u);
  for (int k = 0; k < 1500; ++k) m.remember(id_of(2'000'000 + k), 300'000, {});
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kBound));
  EXPECT_FALSE(m.seen(newer(5500)));
  EXPECT_TRUE(m.seen(newer(5501)));
  EXPECT_TRUE(m.seen(newer(kNewer)));
}

// The bound of kept rumor text forgets kept rumors dated oldest first: a
// rumor dated older than those it would push out is the one not kept, and
// is not remembered at all (so it is opened again). The latest outcome
// for an id stands, also when it cannot be kept.
TEST(WrapMemory, TheRumorBoundForgetsTheOldestDatedAndTheLatestOutcomeStands) {
  WrapMemory m({.max_ids = 64, .max_kept_bytes = 10000});
  for (int i = 0; i < 3; ++i) m.remember(id_of(i), 100 + 10 * static_cast<std::uint64_t>(i), rumor(3000));
  const std::size_t three = m.rumor_bytes();
  m.remember(id_of(10), 50, rumor(3000));
  EXPECT_FALSE(m.seen(id_of(10))) << "older than every kept rumor";
  EXPECT_EQ(m.rumor_bytes(), three);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.recall(id_of(i)) && m.recall(id_of(i))->opened) << i;
  // Older than one kept rumor but not than the two it would need to push out.
  m.remember(id_of(11), 105, rumor(6000));
  EXPECT_FALSE(m.seen(id_of(11)));
  EXPECT_EQ(m.rumor_bytes(), three);
  // Newer than both it needs the room of: they go, oldest first, and no other.
  m.remember(id_of(12), 200, rumor(6000));
  EXPECT_TRUE(m.recall(id_of(12)) && m.recall(id_of(12))->opened);
  EXPECT_FALSE(m.seen(id_of(0)));
  EXPECT_FALSE(m.seen(id_of(1)));
  EXPECT_TRUE(m.recall(id_of(2)) && m.recall(id_of(2))->opened);
  EXPECT_LE(m.rumor_bytes(), 10000u);

  // An id first remembered as opening to nothing, then to a rumor that
  // cannot be kept (too large, or older than what it would push out):
  // nothing is remembered for it.
  m.remember(id_of(20), 300, {});
  m.remember(id_of(20), 300, rumor(10001));
  EXPECT_FALSE(m.seen(id_of(20))) << "too large";
  m.remember(id_of(21), 10, {});
  m.remember(id_of(21), 10, rumor(3000));
  EXPECT_FALSE(m.seen(id_of(21))) << "older than the kept rumors";
  // And the other way round: a kept rumor, then nothing.
  m.remember(id_of(2), 120, {});
  ASSERT_TRUE(m.recall(id_of(2)));
  EXPECT_FALSE(m.recall(id_of(2))->opened);
}

}  // namespace
