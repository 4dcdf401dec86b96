/*
 * Checks buckets::spent_bucket_apps against FakeLookup, which answers per-child bucket figures
 * from nested maps and logs each bucket_extra call. Each case builds a one-clause GrantBuckets
 * through clause_of and asks about child 1000 at instant 77. A bucket counts as spent when its
 * use, less its extra seconds, reaches a daily or weekly minute limit. The second test checks that
 * the app list comes back sorted and without duplicates, which lookup is made first, and that an
 * unknown child, a paused clause or a version-3 clause yields no apps.
 */
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "tavrin/schedule/buckets.hpp"

using namespace tavrin::schedule;

namespace {

// Per-child bucket figures, as the holder of the children's ledgers would
// answer them.
struct Figures {
  std::uint64_t extra = 0, today = 0, week = 0;
};

// A uid absent from children answers nullopt for every figure, while a known uid with an unknown
// bucket id answers zeros.
class FakeLookup : public BucketLookup {
 public:
  std::map<std::uint32_t, std::map<std::string, Figures, std::less<>>> children;
  // Mutable so the const bucket_extra can log each (uid, id, now) it is asked, which lets a test
  // check what the code under test passed in.
  mutable std::vector<std::tuple<std::uint32_t, std::string, std::int64_t>> asked;

  const Figures* find(std::uint32_t uid, std::string_view id) const {
    auto c = children.find(uid);
    if (c == children.end()) return nullptr;
    // Static so the pointer handed back for an unknown bucket outlives the call.
    static const Figures zero;
    auto b = c->second.find(id);
    return b == c->second.end() ? &zero : &b->second;
  }
  std::optional<std::uint64_t> bucket_extra(std::uint32_t uid, std::string_view id, std::int64_t now) const override {
    asked.emplace_back(uid, std::string(id), now);
    auto f = find(uid, id);
    return f ? std::optional(f->extra) : std::nullopt;
  }
  std::optional<std::uint64_t> app_bucket_today(std::uint32_t uid, std::string_view id, std::int64_t) const override {
    auto f = find(uid, id);
    return f ? std::optional(f->today) : std::nullopt;
  }
  std::optional<std::uint64_t> app_bucket_week(std::uint32_t uid, std::string_view id, std::int64_t) const override {
    auto f = find(uid, id);
    return f ? std::optional(f->week) : std::nullopt;
  }
};

GrantBuckets clause_of(std::vector<AppBucket> buckets) { return GrantBuckets{1, std::move(buckets), {}, {}, "", 0}; }

}  // namespace

TEST(SpentBucketApps, NetUseAgainstLimits) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> daily, weekly;
    Figures figures;
    bool spent;
  };
  // Limits are in minutes and use is in seconds: 30 daily minutes is 1800 s, so 1500 − 600 extra =
  // 900 stays open while 2400 − 600 = 1800 is spent. 120 weekly minutes is 7200 s, and 7500 − 600
  // = 6900 stays under it.
  const Case cases[] = {
      {"extra keeps the day open", 30, {}, {600, 1500, 1500}, false},
      {"used up after the extra", 30, {}, {600, 2400, 2400}, true},
      {"exactly at the limit", 30, {}, {0, 1800, 1800}, true},
      {"extra larger than use", 30, {}, {5000, 2400, 2400}, false},
      {"week used up, day not", 60, 120, {0, 100, 7200}, true},
      {"extra comes off the week too", {}, 120, {600, 0, 7500}, false},
      {"huge use saturates, never wraps", 30, {}, {1, UINT64_MAX, UINT64_MAX}, true},
  };
  for (const auto& c : cases) {
    FakeLookup lookup;
    lookup.children[1000]["games"] = c.figures;
    auto g = clause_of({AppBucket{"games", "Games", {"org.game"}, c.daily, c.weekly}});
    auto apps = buckets::spent_bucket_apps(g, BucketContext{lookup, 1000, 77});
    EXPECT_EQ(!apps.empty(), c.spent) << c.name;
  }
}

TEST(SpentBucketApps, SortedUniqueAndGuarded) {
  FakeLookup lookup;
  lookup.children[1000]["a"] = {0, 3600, 3600};
  lookup.children[1000]["b"] = {0, 3600, 3600};
  lookup.children[1000]["c"] = {0, 0, 0};
  // Buckets a and b have used 3600 s against the 1800 s allowed and c has used nothing, so only
  // the apps of a and b come back, with shared listed once.
  auto g = clause_of({
      AppBucket{"a", "A", {"org.zed", "cmdline:homework-app", "shared"}, 30, {}},
      AppBucket{"b", "B", {"shared", "deb"}, 30, {}},
      AppBucket{"c", "C", {"org.never"}, 30, {}},
  });
  auto apps = buckets::spent_bucket_apps(g, BucketContext{lookup, 1000, 77});
  EXPECT_EQ(apps, (std::vector<std::string>{"cmdline:homework-app", "deb", "org.zed", "shared"}));
  ASSERT_FALSE(lookup.asked.empty());
  // The lookup is first asked about bucket a, with the uid and instant taken from the context.
  EXPECT_EQ(lookup.asked.front(), std::make_tuple(1000u, std::string("a"), std::int64_t{77}));

  // A child without an enforcer has used nothing.
  EXPECT_TRUE(buckets::spent_bucket_apps(g, BucketContext{lookup, 1001, 77}).empty());

  // Pausing the clause, or giving it version 3 (which is invalid), empties the result whatever has
  // been used.
  auto paused = g;
  paused.paused = true;
  EXPECT_TRUE(buckets::spent_bucket_apps(paused, BucketContext{lookup, 1000, 77}).empty());

  auto invalid = g;
  invalid.v = 3;
  EXPECT_TRUE(buckets::spent_bucket_apps(invalid, BucketContext{lookup, 1000, 77}).empty());
}
