// One child's evaluation as the daemon's loop does it on every pass:
// credit the pass, burn schedule extension, evaluate the app rules and the
// used-up buckets, and tick the enforcer core.

#include <benchmark/benchmark.h>

#include "tavrin/schedule/buckets.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/schedule/schedule_eval.hpp"

namespace {

using namespace tavrin::schedule;

// Keeps the clock moving forward from this start, two seconds per iteration in both benchmarks, so
// each pass lands at a new time.
constexpr std::int64_t kStart = 1797332400;  // 2026-12-15 10:20 UTC

// Adapts the usage and extension ledgers to BucketLookup. The leading uint32 argument is ignored,
// so every answer depends only on the bucket id and the time. Both pointers must be set before the
// first lookup.
struct LedgerLookup : BucketLookup {
  const UsageLedger* usage;
  const ExtensionLedger* ext;
  std::optional<std::uint64_t> bucket_extra(std::uint32_t, std::string_view id, std::int64_t now) const override {
    return ext->bucket_extra_secs(now, id);
  }
  std::optional<std::uint64_t> app_bucket_today(std::uint32_t, std::string_view id, std::int64_t now) const override {
    return usage->app_bucket_today_secs(now, id);
  }
  std::optional<std::uint64_t> app_bucket_week(std::uint32_t, std::string_view id, std::int64_t now) const override {
    return usage->app_bucket_week_secs(now, id);
  }
};

void BM_ChildPass(benchmark::State& state) {
  // Mon to fri share these two windows, sat has one longer window and sun has none.
  const std::string days = R"([{"start":"07:30","end":"08:15"},{"start":"15:00","end":"20:30"}])";
  // Each `.value()` assumes the fixed text reads without error; a failed read is not handled here.
  auto sched = GrantSchedule::from_json(R"({"v":1,"tz":"Europe/Berlin","weekly":{"mon":)" + days + R"(,"tue":)" +
                                        days + R"(,"wed":)" + days + R"(,"thu":)" + days + R"(,"fri":)" + days +
                                        R"(,"sat":[{"start":"09:00","end":"21:00"}]},)"
                                        R"("overrides":{"2026-12-24":[]},"issuedAt":1})")
                   .value();
  auto budget = GrantBudget::from_json(
                    R"({"v":1,"tz":"Europe/Berlin","dailyMinutes":120,"weeklyMinutes":600,"weekStart":"mon","issuedAt":1})")
                    .value();
  auto buckets = GrantBuckets::from_json(
                     R"({"v":1,"buckets":[{"id":"games","label":"Games","apps":["org.game","cmdline:minecraft-launcher"],)"
                     R"("dailyMinutes":45},{"id":"video","label":"Video","apps":["org.video"],"weeklyMinutes":300}],)"
                     R"("issuedAt":1})")
                     .value();
  auto rules = GrantAppRules::from_json(
                   R"({"v":1,"rules":[{"pkg":"org.chat","blocked":true},{"pkg":"org.paint","schedule":)"
                   R"({"v":1,"tz":"Europe/Berlin","weekly":{"tue":[{"start":"10:00","end":"12:00"}]},"issuedAt":1}}],)"
                   R"("issuedAt":1})")
                   .value();

  auto usage = UsageLedger::create("Europe/Berlin", WeekStart::Mon, kStart);
  auto ext = ExtensionLedger::create("Europe/Berlin", kStart);
  // Gives the ledger a schedule-targeted extension at the start, so burn_schedule_extension has
  // something to use up during the loop.
  ext.apply(kStart, "gift:1", 20, ExtensionTarget::Schedule);
  // These remote usage figures are fixed for the whole run: the loop hands them to tick on every
  // pass and never changes them.
  ConsolidatedUsage remote{"2026-12-15", 600, MinuteSet{}, std::string("2026-12-14"), 1800};
  // lookup keeps pointers to usage and ext, so both must outlive every spent_bucket_apps call
  // below.
  LedgerLookup lookup;
  lookup.usage = &usage;
  lookup.ext = &ext;
  EnforcerCore core;

  std::int64_t now = kStart;
  for (auto _ : state) {
    // The two seconds added here match the two-second amounts credited and burned below, so the
    // credited time keeps pace with the clock.
    now += 2;
    // Both ledgers are reconciled to now before anything is credited or burned, so those steps act
    // on the current period.
    usage.reconcile("Europe/Berlin", WeekStart::Mon, now);
    ext.reconcile("Europe/Berlin", now);
    usage.credit_bucket(now, false, 2);
    usage.credit_app_bucket(now, "games", 2);
    burn_schedule_extension(ext, &sched, now, 2);
    auto verdicts = evaluate_app_rules(rules, now);
    // BucketContext carries lookup, so buckets are judged against the live ledgers.
    auto spent = buckets::spent_bucket_apps(buckets, BucketContext{lookup, 1000, now});
    auto actions =
        core.tick(RemainingInputs{std::nullopt, usage, ext, now, &sched, &budget, &remote});
    // Each result goes through DoNotOptimize so the evaluations are not discarded as unused.
    benchmark::DoNotOptimize(verdicts);
    benchmark::DoNotOptimize(spent);
    benchmark::DoNotOptimize(actions);
  }
}
BENCHMARK(BM_ChildPass);

// Times evaluate_grant_schedule alone, on a schedule with a single Monday window, as a baseline
// beside the full pass.
void BM_EvaluateSchedule(benchmark::State& state) {
  auto sched = GrantSchedule::from_json(
                   R"({"v":1,"tz":"Europe/Berlin","weekly":{"mon":[{"start":"15:00","end":"20:30"}]},"issuedAt":1})")
                   .value();
  std::int64_t now = kStart;
  for (auto _ : state) {
    now += 2;
    benchmark::DoNotOptimize(evaluate_grant_schedule(sched, now));
  }
}
BENCHMARK(BM_EvaluateSchedule);

}  // namespace

BENCHMARK_MAIN();
