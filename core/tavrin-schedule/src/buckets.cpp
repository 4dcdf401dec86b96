/*
 * Lists the apps of every bucket whose daily or weekly allowance is used up for one child. Each
 * bucket's usage and granted extra come from ctx.lookup for ctx.uid at ctx.now, and the answer is
 * sorted with duplicates removed, so an app that sits in two spent buckets appears once.
 */
#include "tavrin/schedule/buckets.hpp"

#include <algorithm>

#include "tavrin/primitives/sat.hpp"

namespace tavrin::schedule::buckets {

namespace sat = primitives::sat;

std::vector<std::string> spent_bucket_apps(const GrantBuckets& clause, const BucketContext& ctx) {
  std::vector<std::string> out;
  // A paused or invalid clause limits no app, so nothing is listed.
  if (clause.is_paused() || !clause.is_valid()) return out;
  for (const auto& b : clause.buckets) {
    const std::uint64_t extra = ctx.lookup.bucket_extra(ctx.uid, b.id, ctx.now).value_or(0);
    const auto today = ctx.lookup.app_bucket_today(ctx.uid, b.id, ctx.now);
    const auto week = ctx.lookup.app_bucket_week(ctx.uid, b.id, ctx.now);
    // The bucket's extra time is taken off both the day's and the week's usage, stopping at zero,
    // and a missing report counts as nothing used. Example: 50 minutes today with 10 extra against
    // a 45-minute daily limit gives 40 net, so the bucket is not spent.
    const std::uint64_t net_today = today ? sat::sub(*today, extra) : 0;
    const std::uint64_t net_week = week ? sat::sub(*week, extra) : 0;
    const bool spent = (b.daily_minutes && net_today >= std::uint64_t{*b.daily_minutes} * 60) ||
                       (b.weekly_minutes && net_week >= std::uint64_t{*b.weekly_minutes} * 60);
    if (spent) out.insert(out.end(), b.apps.begin(), b.apps.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tavrin::schedule::buckets
