// A child who keeps making fresh windows listed ahead of its game's window,
// pass after pass, over a fake display and a fake steady clock: the
// open-windows probe with the running-apps scan behind it still charges the
// game's bucket under a "named" budget, and no pass outruns its cadence.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "buckets_fixture.hpp"
#include "fake_proc.hpp"
#include "tavrin/spine/multi_child.hpp"
#include "tavrind/focus.hpp"
#include "tavrind/runtime/sweep.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;
namespace process = tavrin::sys::process;
namespace sch = tavrin::schedule;
namespace spine = tavrin::spine;

constexpr std::uint32_t kChild = 1001;
constexpr std::uint32_t kGamePid = 70;
constexpr std::uint32_t kFlooderPid = 71;
constexpr std::int64_t kT0 = 1'797'328'800;  // 10:00 UTC
constexpr std::uint64_t kNapSecs = 2;
constexpr auto kXpropCost = 4ms;  // what one xprop run takes on the fake display
constexpr std::uint64_t kWindowsPerSec = 300;
const std::string kGameWindow = "0x200";

class FakeSteady final : public tavrin::sys::SteadyClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return t; }
  std::chrono::steady_clock::time_point t{};
};

// The child's display: `backlog` windows made before the first look, then
// kWindowsPerSec more for every second of the clock, each kept for `life`
// (for ever when none) and listed ahead of the game's window, newest first.
// Every xprop run costs kXpropCost of the clock; lookups are counted per
// window.
class FloodedDisplay final : public process::ProcessRunner {
 public:
  FloodedDisplay(FakeSteady& clock, std::optional<std::chrono::milliseconds> life, std::uint64_t backlog)
      : clock_(clock), start_(clock.t), life_(life), backlog_(backlog) {}

  process::RunResult<process::Output> run(const process::Command& cmd) const override {
    clock_.t += kXpropCost;
    const auto argv = cmd.argv();
    process::Output out{process::ExitStatus::exited(0), {}, {}, false};
    if (argv.back() == "_NET_CLIENT_LIST") {
      out.out = list();
    } else if (argv.size() > 4 && argv[3] == "-id") {
      std::lock_guard g(m_);
      ++lookups_[argv[4]];
      out.out = fmt::format("_NET_WM_PID = {}\n", argv[4] == kGameWindow ? kGamePid : kFlooderPid);
    } else {
      out.status = process::ExitStatus::exited(1);
    }
    return out;
  }
  process::RunResult<pid_t> spawn_reaped(const process::Command&) const override {
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
  }
  process::RunResult<std::unique_ptr<process::Child>> spawn(const process::Command&) const override {
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
  }

  int lookups(const std::string& window) const {
    std::lock_guard g(m_);
    auto it = lookups_.find(window);
    return it == lookups_.end() ? 0 : it->second;
  }
  int most_lookups_of_one_window() const {
    std::lock_guard g(m_);
    int most = 0;
    for (const auto& [w, n] : lookups_) most = std::max(most, n);
    return most;
  }

 private:
  std::string list() const {
    const auto ms = [](auto d) { return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    const std::uint64_t made = backlog_ + ms(clock_.t - start_) * kWindowsPerSec / 1000;
    const std::uint64_t kept = life_ ? std::min(made, ms(*life_) * kWindowsPerSec / 1000) : made;
    std::string out = "_NET_CLIENT_LIST: window id # ";
    for (std::uint64_t n = made; n > made - kept; --n) out += fmt::format("{:#x}, ", 0x1000000 + n);
    return out + kGameWindow + "\n";
  }

  FakeSteady& clock_;
  const std::chrono::steady_clock::time_point start_;
  const std::optional<std::chrono::milliseconds> life_;
  const std::uint64_t backlog_;
  mutable std::mutex m_;
  mutable std::map<std::string, int> lookups_;
};

spine::EffectivePolicy named_budget() {
  spine::EffectivePolicy p;
  p.source = spine::PolicySource::Guardian;
  sch::GrantBudget b;
  b.tz = "UTC";
  b.daily_minutes = 600;
  b.model = sch::TimeModel::Named;
  b.issued_at = 1;
  p.budget = b;
  return p;
}

TEST(WindowFlood, TheGamesBucketIsChargedAndEveryPassKeepsItsCadence) {
  constexpr int kPasses = 30;
  constexpr auto kLookupsPerPass = focus::kWindowLookupBudget / kXpropCost;
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> life;
    std::uint64_t backlog;
    bool reached;  // the game's window is looked up within the passes played
  } rows[] = {
      {"fresh windows closed after a second", 1000ms, kWindowsPerSec, true},
      {"fresh windows never closed", std::nullopt, kWindowsPerSec, true},
      {"a backlog listed before the game's window", std::nullopt, 20'000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::FakeProc fake;
    for (auto p : {testing::FakeProcess(kGamePid).args({"/usr/bin/sleep", "9"}).exe_file("sleep", kChild),
                   testing::FakeProcess(kFlooderPid).args({"/home/k/windows"}).exe_file("windows", kChild)}) {
      fake.add(p, kChild);
    }
    const auto buckets = testing::buckets_of({{"games", {"sleep"}}, {"video", {"vlc"}}});
    FakeSteady clock;
    FloodedDisplay display(clock, row.life, row.backlog);
    const site_app::BrowserBinaries binaries({});
    const focus::ProbeEnv env{.runner = display, .binaries = binaries, .proc = fake.root(), .steady = clock};
    const runtime::RunningScanEnv scan{.proc = fake.root(), .steady = clock};
    const focus::UnreachedBuckets running = [&] { return runtime::running_bucket_ids(kChild, buckets, scan); };

    spine::MultiChildEnforcer enforcers;
    enforcers.sync({{kChild, named_budget()}}, kT0, {});
    focus::WindowPidCache cache;
    std::int64_t now = kT0;
    std::uint64_t played = 0;
    std::optional<int> reached_at;
    for (int pass = 1; pass <= kPasses; ++pass) {
      const auto began = clock.t;
      auto found = focus::open_bucket_ids_tick(":7", std::nullopt, buckets, std::move(cache), env, running);
      const auto took = clock.t - began;
      // The list, then lookups until the budget is spent: the last one may
      // begin just before it ends.
      EXPECT_LE(took, kXpropCost + focus::kWindowLookupBudget + kXpropCost) << "pass " << pass;
      cache = std::move(found.cache);
      if (!reached_at && display.lookups(kGameWindow) > 0) reached_at = pass;
      enforcers.tick_open(kChild, now, kNapSecs, false, found.bucket_ids, false);
      played += kNapSecs;
      now += static_cast<std::int64_t>(kNapSecs);
      clock.t += std::chrono::seconds(kNapSecs);
    }

    const auto games = enforcers.app_bucket_today(kChild, "games", now).value_or(0);
    EXPECT_GE(games * 10, played * 8) << games << " s of " << played;
    EXPECT_GE(enforcers.used_today(kChild, now).value_or(0) * 10, played * 8);
    EXPECT_EQ(enforcers.app_bucket_today(kChild, "video", now), 0u) << "no vlc runs";
    EXPECT_EQ(display.most_lookups_of_one_window(), 1) << "a listed window is looked up once";
    if (row.reached) {
      // Everything listed with or before it goes first, nothing later.
      const int bound = static_cast<int>((row.backlog + kLookupsPerPass) / kLookupsPerPass);
      ASSERT_TRUE(reached_at);
      EXPECT_LE(*reached_at, bound);
    } else {
      EXPECT_FALSE(reached_at);
    }
  }
}

}  // namespace
}  // namespace tavrind
