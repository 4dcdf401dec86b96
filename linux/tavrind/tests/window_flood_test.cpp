// A child who keeps making fresh windows listed ahead of its game's window,
// pass after pass, or who makes the lookup of its game's window fail (a
// server grab ends xprop by its time-out), over a fake display and a fake
// steady clock: the open-windows probe with the running-apps scan behind it
// still charges the game's bucket under a "named" budget, and no pass
// outruns its cadence; the focused-window probe, with the same scan behind
// it, still charges the game's bucket and the day under any other budget.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "buckets_fixture.hpp"
#include "fake_proc.hpp"
#include "tavrin/spine/multi_child.hpp"
#include "tavrind/policy/focus.hpp"
#include "tavrind/runtime/sweep.hpp"

namespace tavrind {
namespace {

using namespace std::chrono_literals;
namespace process = tavrin::sys::process;
namespace sch = tavrin::schedule;
namespace spine = tavrin::spine;
namespace fs = std::filesystem;

constexpr std::uint32_t kChild = 1001;
constexpr std::uint32_t kGamePid = 70;
constexpr std::uint32_t kFlooderPid = 71;
constexpr std::int64_t kT0 = 1'797'328'800;  // 10:00 UTC
constexpr std::uint64_t kNapSecs = 2;
constexpr auto kXpropCost = 4ms;  // what one xprop run takes on the fake display
constexpr std::uint64_t kFloodPerSec = 300;
const std::string kGameWindow = "0x200";

class FakeSteady final : public tavrin::sys::SteadyClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return t; }
  std::chrono::steady_clock::time_point t{};
};

// A display that only answers xprop runs: nothing is ever spawned on it.
class FakeDisplay : public process::ProcessRunner {
 public:
  process::RunResult<pid_t> spawn_reaped(const process::Command&) const override {
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
  }
  process::RunResult<std::unique_ptr<process::Child>> spawn(const process::Command&) const override {
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
  }
};

// The child's display: `backlog` windows made before the first look, then
// `per_sec` more for every second of the clock, each kept for `life` (for
// ever when none) and listed ahead of the game's window, newest first. The
// first `game_failures` lookups of the game's window end as a time-out
// does. Every xprop run costs kXpropCost of the clock; lookups are counted
// per window. The game's window is the focused one; the first
// `active_failures` reads of which window that is end as a time-out does,
// or, given `active_none`, answer that text, which names no window.
class FloodedDisplay final : public FakeDisplay {
 public:
  FloodedDisplay(FakeSteady& clock, std::optional<std::chrono::milliseconds> life, std::uint64_t backlog,
                 std::uint64_t per_sec, int game_failures, int active_failures = 0,
                 std::optional<std::string> active_none = std::nullopt)
      : clock_(clock), start_(clock.t), life_(life), backlog_(backlog), per_sec_(per_sec),
        game_failures_(game_failures), active_failures_(active_failures), active_none_(std::move(active_none)) {}

  process::RunResult<process::Output> run(const process::Command& cmd) const override {
    clock_.t += kXpropCost;
    const auto argv = cmd.argv();
    process::Output out{process::ExitStatus::exited(0), {}, {}, false};
    if (argv.back() == "_NET_CLIENT_LIST") {
      out.out = list();
    } else if (argv.back() == "_NET_ACTIVE_WINDOW") {
      std::lock_guard g(m_);
      if (++active_reads_ > active_failures_)
        out.out = "_NET_ACTIVE_WINDOW: window id # " + kGameWindow + "\n";
      else if (active_none_)
        out.out = *active_none_;
      else
        out.status = process::ExitStatus::exited(124);
    } else if (argv.size() > 4 && argv[3] == "-id") {
      std::lock_guard g(m_);
      const int n = ++lookups_[argv[4]];
      if (argv[4] == kGameWindow && n <= game_failures_)
        out.status = process::ExitStatus::exited(124);
      else
        out.out = fmt::format("_NET_WM_PID = {}\n", argv[4] == kGameWindow ? kGamePid : kFlooderPid);
    } else {
      out.status = process::ExitStatus::exited(1);
    }
    return out;
  }
  int lookups(const std::string& window) const {
    std::lock_guard g(m_);
    auto it = lookups_.find(window);
    return it == lookups_.end() ? 0 : it->second;
  }
  int most_lookups_of_a_flood_window() const {
    std::lock_guard g(m_);
    int most = 0;
    for (const auto& [w, n] : lookups_)
      if (w != kGameWindow) most = std::max(most, n);
    return most;
  }

 private:
  std::string list() const {
    const auto ms = [](auto d) { return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    const std::uint64_t made = backlog_ + ms(clock_.t - start_) * per_sec_ / 1000;
    const std::uint64_t kept = life_ ? std::min(made, ms(*life_) * per_sec_ / 1000) : made;
    std::string out = "_NET_CLIENT_LIST: window id # ";
    for (std::uint64_t n = made; n > made - kept; --n) out += fmt::format("{:#x}, ", 0x1000000 + n);
    return out + kGameWindow + "\n";
  }

  FakeSteady& clock_;
  const std::chrono::steady_clock::time_point start_;
  const std::optional<std::chrono::milliseconds> life_;
  const std::uint64_t backlog_;
  const std::uint64_t per_sec_;
  const int game_failures_;
  const int active_failures_;
  const std::optional<std::string> active_none_;
  mutable std::mutex m_;
  mutable int active_reads_ = 0;
  mutable std::map<std::string, int> lookups_;
};

// A display with one window listed, kRecycledWindow, which is also the
// focused one. Its "_NET_WM_PID" is `owner`'s, the game that holds the
// window now; with no owner xprop fails as it does for a window that no
// longer exists. With `grab`, the child holds the server through every run:
// a run ends by xprop's time-out, or by its deadline when that comes first.
const std::string kRecycledWindow = "0x200001";
class OneWindowDisplay final : public FakeDisplay {
 public:
  explicit OneWindowDisplay(FakeSteady& clock, std::optional<std::chrono::milliseconds> grab = std::nullopt)
      : clock_(clock), grab_(grab) {}

  process::RunResult<process::Output> run(const process::Command& cmd) const override {
    const auto argv = cmd.argv();
    process::Output out{process::ExitStatus::exited(0), {}, {}, false};
    if (grab_) {
      constexpr std::chrono::milliseconds kTimeout = 2s;
      const auto held = std::min(*grab_, cmd.deadline.value_or(kTimeout));
      clock_.t += std::min(held, kTimeout);
      if (held < *grab_ && held < kTimeout) return process::Output{process::ExitStatus::signalled(9), {}, {}, true};
      if (*grab_ >= kTimeout) return process::Output{process::ExitStatus::exited(124), {}, {}, false};
    } else {
      clock_.t += kXpropCost;
    }
    if (argv.back() == "_NET_CLIENT_LIST") {
      out.out = "_NET_CLIENT_LIST: window id # " + kRecycledWindow + "\n";
    } else if (argv.back() == "_NET_ACTIVE_WINDOW") {
      out.out = "_NET_ACTIVE_WINDOW: window id # " + kRecycledWindow + "\n";
    } else if (argv.size() > 4 && argv[3] == "-id" && argv[4] == kRecycledWindow && owner) {
      out.out = fmt::format("_NET_WM_PID = {}\n", *owner);
    } else {
      out.status = process::ExitStatus::exited(1);
    }
    return out;
  }
  std::optional<std::uint32_t> owner;

 private:
  FakeSteady& clock_;
  const std::optional<std::chrono::milliseconds> grab_;
};

// A stat line as the kernel writes it, far enough to hold the start time.
std::string stat_line(std::uint32_t pid, char state, std::uint64_t start_time) {
  return fmt::format("{} (game) {} 1 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0\n", pid, state, start_time);
}

spine::EffectivePolicy budget(sch::TimeModel model) {
  spine::EffectivePolicy p;
  p.source = spine::PolicySource::Guardian;
  sch::GrantBudget b;
  b.tz = "UTC";
  b.daily_minutes = 600;
  b.model = model;
  b.issued_at = 1;
  p.budget = b;
  return p;
}

const sch::GrantBuckets kBuckets = testing::buckets_of({{"games", {"sleep"}}, {"video", {"vlc"}}});

// The child at play over a fake display: its game and the program that
// makes its windows, the probes' surroundings with the running-apps scan
// behind them, and its enforcer under a budget of `model`.
template <class Display>
struct PlayOn {
  template <class... DisplayArgs>
  explicit PlayOn(sch::TimeModel model, DisplayArgs&&... args)
      : display(clock, std::forward<DisplayArgs>(args)...) {
    for (auto p : {testing::FakeProcess(kGamePid).args({"/usr/bin/sleep", "9"}).exe_file("sleep", kChild),
                   testing::FakeProcess(kFlooderPid).args({"/home/k/windows"}).exe_file("windows", kChild)}) {
      fake.add(p, kChild);
    }
    enforcers.sync({{kChild, budget(model)}}, kT0, {});
  }

  // One pass's nap charged to `ids`; the clock moves on by it.
  void charge(const std::vector<std::string>& ids, bool learning = false, bool unrecognised = false) {
    enforcers.tick_open(kChild, now, kNapSecs, learning, ids, unrecognised);
    played += kNapSecs;
    now += static_cast<std::int64_t>(kNapSecs);
    clock.t += std::chrono::seconds(kNapSecs);
  }

  // The game's bucket and the day charged at least 80% of the time played,
  // and nothing for an app that never ran.
  void expect_charged() const {
    const auto games = enforcers.app_bucket_today(kChild, "games", now).value_or(0);
    EXPECT_GE(games * 10, played * 8) << games << " s of " << played;
    const auto day = enforcers.used_today(kChild, now).value_or(0);
    EXPECT_GE(day * 10, played * 8) << day << " s of " << played;
    EXPECT_EQ(enforcers.app_bucket_today(kChild, "video", now), 0u) << "no vlc runs";
  }

  testing::FakeProc fake;
  bool ready = true;  // the fake processes are the child's
  FakeSteady clock;
  Display display;
  const policy::site_app::BrowserBinaries binaries{{}};
  const policy::focus::ProbeEnv env{.runner = display, .binaries = binaries, .proc = fake.root(), .steady = clock};
  const runtime::RunningScanEnv scan{.proc = fake.root(), .steady = clock};
  const policy::focus::UnreachedBuckets running = [this] { return runtime::running_bucket_ids(kChild, kBuckets, scan); };
  spine::MultiChildEnforcer enforcers;
  std::int64_t now = kT0;
  std::uint64_t played = 0;
};
using Play = PlayOn<FloodedDisplay>;

TEST(WindowFlood, TheGamesBucketIsChargedAndEveryPassKeepsItsCadence) {
  constexpr int kPasses = 30;
  constexpr auto kLookupsPerPass = policy::focus::kWindowLookupBudget / kXpropCost;
  constexpr int kAlways = kPasses * 1000;
  struct Row {
    const char* name;
    std::optional<std::chrono::milliseconds> life;
    std::uint64_t backlog;
    std::uint64_t per_sec;
    int game_failures;
    bool reached;  // the game's window is looked up within the passes played
  } rows[] = {
      {"fresh windows closed after a second", 1000ms, kFloodPerSec, kFloodPerSec, 0, true},
      {"fresh windows never closed", std::nullopt, kFloodPerSec, kFloodPerSec, 0, true},
      {"a backlog listed before the game's window", std::nullopt, 20'000, kFloodPerSec, 0, false},
      {"the game's window alone, its first lookup failing", std::nullopt, 0, 0, 1, true},
      {"the game's window alone, every lookup failing", std::nullopt, 0, 0, kAlways, true},
      {"fresh windows closed after a second, the game's first lookup failing", 1000ms, kFloodPerSec, kFloodPerSec, 1,
       true},
      {"fresh windows never closed, every lookup of the game's failing", std::nullopt, kFloodPerSec, kFloodPerSec,
       kAlways, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Play play(sch::TimeModel::Named, row.life, row.backlog, row.per_sec, row.game_failures);
    ASSERT_TRUE(play.ready);
    const auto& display = play.display;
    policy::focus::WindowPidCache cache;
    std::optional<int> reached_at;
    for (int pass = 1; pass <= kPasses; ++pass) {
      const auto began = play.clock.t;
      auto found = policy::focus::open_bucket_ids_tick(":7", std::nullopt, kBuckets, std::move(cache), play.env, play.running);
      const auto took = play.clock.t - began;
      // The list, then lookups until the budget is spent: the last one may
      // begin just before it ends.
      EXPECT_LE(took, kXpropCost + policy::focus::kWindowLookupBudget + kXpropCost) << "pass " << pass;
      cache = std::move(found.cache);
      if (!reached_at && display.lookups(kGameWindow) > 0) reached_at = pass;
      play.charge(found.bucket_ids);
    }

    play.expect_charged();
    EXPECT_LE(display.most_lookups_of_a_flood_window(), 1) << "a window with a pid is looked up once";
    if (row.reached) {
      // Everything listed with or before it goes first, nothing later.
      const int bound = static_cast<int>((row.backlog + kLookupsPerPass) / kLookupsPerPass);
      ASSERT_TRUE(reached_at);
      EXPECT_LE(*reached_at, bound);
      // Asked again after each failure until its pid is read, never after.
      const int lookups = display.lookups(kGameWindow);
      EXPECT_GE(lookups, std::min(row.game_failures + 1, 2));
      EXPECT_LE(lookups, row.game_failures + 1);
    } else {
      EXPECT_FALSE(reached_at);
    }
  }
}

// The focused-window probe under a budget that is not "named": a pass that
// cannot read the focused window, or is told of none (any client of the
// display may set the root's property so), charges the buckets of the apps
// the child runs, as the pass would do with the game's window read, and the
// first failure is told once.
TEST(WindowFlood, TheFocusedGameIsChargedWhenItsWindowCannotBeRead) {
  constexpr int kPasses = 30;
  constexpr int kAlways = kPasses * 1000;
  const std::string no_window = "_NET_ACTIVE_WINDOW: window id # 0x0\n";
  const std::string no_property = "_NET_ACTIVE_WINDOW:  not found.\n";
  struct Row {
    const char* name;
    int game_failures;
    int active_failures;
    std::optional<std::string> active_none;  // what those reads answer instead of timing out
  } rows[] = {
      {"nothing failing", 0, 0, std::nullopt},
      {"the first lookup of the game's window failing", 1, 0, std::nullopt},
      {"every lookup of the game's window failing", kAlways, 0, std::nullopt},
      {"every read of the focused window failing", 0, kAlways, std::nullopt},
      {"the first half of the reads of the focused window failing", 0, kPasses / 2, std::nullopt},
      {"the root naming window 0x0 as focused on every pass", 0, kAlways, no_window},
      {"the root naming window 0x0 as focused on the first half of the passes", 0, kPasses / 2, no_window},
      {"the root's active window property deleted", 0, kAlways, no_property},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Play play(sch::TimeModel::Session, std::nullopt, 0, 0, row.game_failures, row.active_failures, row.active_none);
    ASSERT_TRUE(play.ready);
    bool failure_told = false;
    int told = 0;
    for (int pass = 1; pass <= kPasses; ++pass) {
      const auto tick = policy::focus::attribute_tick(":7", std::nullopt, {}, kBuckets, std::nullopt, {}, play.env,
                                              play.running, failure_told);
      if (tick.lookup_failure) ++told;
      play.charge(policy::focus::charged_buckets(tick), tick.attribution.learning, tick.attribution.unrecognised);
    }

    play.expect_charged();
    const bool failed = row.game_failures > 0 || (row.active_failures > 0 && !row.active_none);
    EXPECT_EQ(told, failed ? 1 : 0) << "no window named is no failure";
    EXPECT_EQ(play.display.lookups(kGameWindow), kPasses - std::min(row.active_failures, kPasses))
        << "asked on every pass the focused window is named";
  }
}

// Three games in a row on one window id: the server hands each new client
// the id base of the last one that left, and the child keeps the id listed
// between them. The cached answer of the game before names a process that
// has ended, a later process of no game's under its pid, or one that has
// ended unreaped: each game is charged all the same, under a "named"
// budget.
TEST(WindowFlood, ThreeGamesOnOneRecycledWindowIdAreEachCharged) {
  enum class Ended { Gone, PidTaken, Unreaped };
  struct Row {
    const char* name;
    Ended ended;
  } rows[] = {
      {"the game before gone", Ended::Gone},
      {"the game before gone, its pid taken by a later process", Ended::PidTaken},
      {"the game before left a zombie", Ended::Unreaped},
  };
  constexpr int kPassesPerGame = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlayOn<OneWindowDisplay> play(sch::TimeModel::Named);
    fs::remove_all(play.fake.root() / std::to_string(kGamePid));  // only the games below run
    policy::focus::WindowPidCache cache;
    for (std::uint32_t game = 0; game < 3; ++game) {
      SCOPED_TRACE(game);
      const std::uint32_t pid = 80 + game;
      const auto dir = play.fake.root() / std::to_string(pid);
      play.fake.add(testing::FakeProcess(pid).args({"/usr/bin/sleep", "9"}).exe_file("sleep", kChild), kChild);
      play.fake.set_stat(pid, stat_line(pid, 'S', 1000 + game));
      play.display.owner = pid;
      const auto before = play.enforcers.app_bucket_today(kChild, "games", play.now).value_or(0);
      for (int pass = 0; pass < kPassesPerGame; ++pass) {
        auto found = policy::focus::open_bucket_ids_tick(":7", std::nullopt, kBuckets, std::move(cache), play.env, play.running);
        cache = std::move(found.cache);
        play.charge(found.bucket_ids);
      }
      const auto charged = play.enforcers.app_bucket_today(kChild, "games", play.now).value_or(0) - before;
      EXPECT_GE(charged * 10, kPassesPerGame * kNapSecs * 8) << charged << " s";
      // The game ends; its window id stays listed for the next one.
      if (row.ended == Ended::Unreaped) {
        fs::remove(dir / "exe");
        testing::spit(dir / "cmdline", "");
        play.fake.set_stat(pid, stat_line(pid, 'Z', 1000 + game));
      } else {
        fs::remove_all(dir);
      }
      if (row.ended == Ended::PidTaken) {
        play.fake.add(testing::FakeProcess(pid).args({"/home/k/notes"}).exe_file("notes", kChild), kChild);
        play.fake.set_stat(pid, stat_line(pid, 'S', 2000 + game));
      }
    }
    EXPECT_EQ(play.enforcers.app_bucket_today(kChild, "video", play.now), 0u);
  }
}

// A child that holds the server through every lookup of both probes: all
// lookups of a pass end within the pass's lookup time, so the pass keeps
// its cadence, and the game's bucket and the day are charged all the same
// under a "named" budget and under any other.
TEST(WindowFlood, AServerGrabDuringEveryLookupDoesNotSetThePace) {
  constexpr int kPasses = 30;
  for (const auto model : {sch::TimeModel::Named, sch::TimeModel::Session}) {
    for (const auto grab : {1500ms, 2500ms}) {
      SCOPED_TRACE(fmt::format("{}, a grab of {} ms", model == sch::TimeModel::Named ? "named" : "session",
                               grab.count()));
      PlayOn<OneWindowDisplay> play(model, grab);
      play.display.owner = kGamePid;
      policy::focus::WindowPidCache cache;
      bool told = false;
      for (int pass = 1; pass <= kPasses; ++pass) {
        const auto began = play.clock.t;
        auto env = play.env;
        env.lookups_until = began + policy::focus::kPassLookupTime;
        const auto tick =
            policy::focus::attribute_tick(":7", std::nullopt, {}, kBuckets, std::nullopt, {}, env, play.running, told);
        auto ids = policy::focus::charged_buckets(tick);
        if (model == sch::TimeModel::Named) {
          auto found = policy::focus::open_bucket_ids_tick(":7", std::nullopt, kBuckets, std::move(cache), env, play.running);
          cache = std::move(found.cache);
          ids = std::move(found.bucket_ids);
        }
        EXPECT_LE(play.clock.t - began, policy::focus::kPassLookupTime) << "pass " << pass;
        EXPECT_LE(std::chrono::seconds(kNapSecs) + (play.clock.t - began), 3500ms) << "pass " << pass;
        play.charge(ids, tick.attribution.learning, tick.attribution.unrecognised);
      }
      play.expect_charged();
      EXPECT_TRUE(told) << "a lookup the grab ended is a failure to tell";
    }
  }
}

}  // namespace
}  // namespace tavrind
