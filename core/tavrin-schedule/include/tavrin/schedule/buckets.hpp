#pragma once
// Used-up app buckets. The per-child figures come from whoever holds the
// children's ledgers, through the look-up interface below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/schedule/clause.hpp"

namespace tavrin::schedule {

// The read-only view of the per-child enforcers that the bucket limits need.
// Each look-up answers none when no enforcer is held for the uid.
class BucketLookup {
 public:
  virtual ~BucketLookup() = default;
  // Extra seconds granted to the bucket today (0 for a bucket without one).
  virtual std::optional<std::uint64_t> bucket_extra(std::uint32_t uid, std::string_view bucket_id,
                                                    std::int64_t now) const = 0;
  // Seconds charged to the bucket today / this week.
  virtual std::optional<std::uint64_t> app_bucket_today(std::uint32_t uid, std::string_view bucket_id,
                                                        std::int64_t now) const = 0;
  virtual std::optional<std::uint64_t> app_bucket_week(std::uint32_t uid, std::string_view bucket_id,
                                                       std::int64_t now) const = 0;
};

struct BucketContext {
  const BucketLookup& lookup;
  std::uint32_t uid = 0;
  std::int64_t now = 0;
};

namespace buckets {

// The app ids of every bucket whose daily or weekly minutes are used up,
// sorted by byte order without repeats; empty for a paused or invalid clause.
std::vector<std::string> spent_bucket_apps(const GrantBuckets& clause, const BucketContext& ctx);

}  // namespace buckets

}  // namespace tavrin::schedule
