// The whole daemon over a scratch root: start-up lines, passes on a fake
// clock, the cadence kept while a relay never answers, and the release.
#include "tavrind/runtime/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "broker_fakes.hpp"
#include "fake_proc.hpp"
#include "guised_server.hpp"
#include "forwarding_system.hpp"
#include "tavrin/primitives/kinds.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/proto/release.hpp"
#include "tavrin/sys/persistence.hpp"
#include "tavrin/sys/signer.hpp"
#include "tavrin/primitives/threads.hpp"
#include "tavrin/transport/pairing.hpp"
#include "tavrind/dbus_service/views.hpp"
#include "tavrind/policy/device_limits.hpp"
#include "tavrind/helpers/settings.hpp"
#include "tavrind/runtime/sessions.hpp"
#include "tavrin/sys/process_fake.hpp"

namespace {

using namespace tavrind::runtime;
using namespace std::chrono_literals;
namespace t = tavrin::spine::testing;
namespace process = tavrin::sys::process;

constexpr std::uint64_t T0 = 1'797'328'800;  // 10:00 UTC
constexpr std::uint32_t kChild = 4242;

// Answers loginctl as the seat's active session of the child; records every
// other command and answers it with exit 0, or xprop with `xprop_status`
// and `xprop_out`.
class SeatRunner final : public process::ProcessRunner {
 public:
  int xprop_status = 0;  // both set before the daemon runs
  std::string xprop_out;
  // The session's display as logind records it.
  std::string display = ":7";
  // When set (before the daemon runs), answers xprop in their place, given
  // the command and its DISPLAY.
  std::function<std::string(const std::string& joined, const std::string& display)> xprop;

  process::RunResult<process::Output> run(const process::Command& cmd) const override {
    auto argv = cmd.argv();
    std::string joined;
    for (const auto& a : argv) joined += a + " ";
    {
      std::lock_guard g(m_);
      calls.push_back(joined);
    }
    process::Output out{process::ExitStatus::exited(0), {}, {}, false};
    if (joined.find("loginctl") != std::string::npos) {
      if (joined.find("ActiveSession") != std::string::npos) out.out = "c1\n";
      else if (joined.find("--property=User") != std::string::npos) out.out = std::to_string(kChild) + "\n";
      else if (joined.find("--property=Display") != std::string::npos) out.out = display + "\n";
      else out.status = process::ExitStatus::exited(1);
    } else if (joined.find("xprop") != std::string::npos) {
      out.status = process::ExitStatus::exited(xprop_status);
      out.out = xprop_out;
      if (xprop) {
        std::string shown;
        for (const auto& v : cmd.env.value_or(std::vector<std::string>{}))
          if (v.starts_with("DISPLAY=")) shown = v.substr(8);
        out.out = xprop(joined, shown);
      }
    }
    return out;
  }
  process::RunResult<pid_t> spawn_reaped(const process::Command& cmd) const override {
    (void)run(cmd);
    return 1;
  }
  process::RunResult<std::unique_ptr<process::Child>> spawn(const process::Command&) const override {
    return std::unexpected(process::RunError{process::RunError::Step::Spawn, ENOENT});
  }
  std::vector<std::string> seen() const {
    std::lock_guard g(m_);
    return calls;
  }

 private:
  mutable std::mutex m_;
  mutable std::vector<std::string> calls;
};

// Advances the shared fake clock by each nap instead of sleeping.
class ClockSleeper final : public Sleeper {
 public:
  explicit ClockSleeper(std::atomic<std::uint64_t>& now) : now_(now) {}
  void sleep(std::chrono::seconds d) override {
    now_ += static_cast<std::uint64_t>(d.count());
    // Give the guardian worker a moment, as a real nap would.
    std::this_thread::sleep_for(1ms);
  }

 private:
  std::atomic<std::uint64_t>& now_;
};

// A system layer over the scratch root whose clock is the shared fake.
class ScratchSystem final : public tavrind::testing::ForwardingSystem {
 public:
  ScratchSystem(const Paths& paths, std::atomic<std::uint64_t>& now)
      : ForwardingSystem(std::make_unique<tavrin::sys::RealSystem>(paths.effect_paths(), false)), clock_(now) {}
  tavrin::sys::Clock& clock() override { return clock_; }

 private:
  class Clock final : public tavrin::sys::Clock {
   public:
    explicit Clock(std::atomic<std::uint64_t>& now) : now_(now) {}
    std::uint64_t now_utc() const override { return now_.load(); }
    std::uint64_t suspended_secs() const override { return 0; }

   private:
    std::atomic<std::uint64_t>& now_;
  };
  Clock clock_;
};

// The guardian side over an in-memory relay; every poll may be held on a
// gate (a relay that accepts and never answers) and is counted.
class HeldFacade final : public GuardianFacade {
 public:
  HeldFacade(const tavrin::crypto::Bytes32& secret, const tavrin::primitives::PubKey& guardian,
             std::shared_ptr<t::MemRelay> relay, std::shared_future<void> gate, std::atomic<int>& polls,
             std::atomic<int>& statuses)
      : relay_(std::move(relay)), transport_(*relay_, entropy_, secret, guardian), guardian_(guardian),
        gate_(std::move(gate)), polls_(polls), statuses_(statuses) {}
  tavrin::spine::RequestSent publish_request(std::string_view, std::uint64_t) override {
    return tavrin::spine::RequestSent::Sent;
  }
  tavrin::transport::InnerEvents poll_grants(std::uint64_t s, std::uint64_t n) override {
    return poll(tavrin::primitives::kinds::kGrant, s, n);
  }
  tavrin::transport::InnerEvents poll_clauses(std::uint64_t s, std::uint64_t n) override {
    return poll(tavrin::primitives::kinds::kClause, s, n);
  }
  tavrin::transport::InnerEvents poll_usage_syncs(std::uint64_t s, std::uint64_t n) override {
    return poll(tavrin::primitives::kinds::kUsageSync, s, n);
  }
  tavrin::transport::InnerEvents poll_releases(std::uint64_t s, std::uint64_t n) override {
    ++polls_;
    gate_.wait();
    return poll(tavrin::primitives::kinds::kRelease, s, n);
  }
  std::vector<tavrin::transport::FetchedCuratorList> poll_curator_lists(const std::vector<tavrin::primitives::PubKey>&,
                                                                       std::uint64_t) override {
    return {};
  }
  void emit_audit(const tavrin::primitives::Tags&, std::uint64_t) override {}
  tavrin::primitives::PubKey guardian_pubkey() const override { return guardian_; }
  tavrin::primitives::PubKey machine_pubkey() const override { return transport_.machine_pubkey(); }
  void publish_status(std::string_view, std::uint64_t) override { ++statuses_; }

 private:
  tavrin::transport::InnerEvents poll(std::uint16_t kind, std::uint64_t s, std::uint64_t n) {
    return transport_.poll_inner(kind, s, n).value_or(tavrin::transport::InnerEvents{});
  }
  std::shared_ptr<t::MemRelay> relay_;
  t::CounterEntropy entropy_;
  tavrin::transport::TavrinTransport transport_;
  tavrin::primitives::PubKey guardian_;
  std::shared_future<void> gate_;
  std::atomic<int>& polls_;
  std::atomic<int>& statuses_;
};

struct Scene {
  t::TempDir dir;
  Paths paths = Paths::under(dir.path());
  std::atomic<std::uint64_t> now{T0};
  SeatRunner runner;
  ClockSleeper sleeper{now};
  tavrin::crypto::Bytes32 machine_secret{};
  t::Guardian guardian;
  std::shared_ptr<t::MemRelay> relay = std::make_shared<t::MemRelay>();
  std::promise<void> gate;
  std::shared_future<void> gate_future = gate.get_future().share();
  std::atomic<int> polls{0}, statuses{0};
  bool gate_open = false;
  const std::string subject = t::pub_of(t::secret_for("child")).to_hex();

  explicit Scene(unsigned minutes = 1, bool with_subject = false) {
    t::spit(paths.passwd, "root:x:0:0::/root:/bin/sh\nkid:x:" + std::to_string(kChild) + ":" +
                              std::to_string(kChild) + "::" + dir.path().string() + "/home/kid:/bin/sh\n");
    t::spit(paths.group, "root:x:0:\ntavrin-managed:x:5000:kid\n");
    std::string limits = "{\"limits\":{\"tz\":\"UTC\",\"wake\":\"00:00\",\"bedtime\":\"23:59\",\"dailyMinutes\":" +
                         std::to_string(minutes) + "}";
    if (with_subject) limits += ",\"subject\":\"" + subject + "\"";
    t::spit(paths.limits_dir / "kid.json", limits + "}");
    std::filesystem::create_directories(paths.state_dir);
    std::filesystem::create_directories(paths.apps_dir);
    // No system bus: the daemon runs headless.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  }
  ~Scene() { open_gate(); }
  void open_gate() {
    if (!gate_open) gate.set_value();
    gate_open = true;
  }
  // For the daemon started next: its guardian job waits at the relay again.
  void close_gate() {
    open_gate();
    gate = std::promise<void>();
    gate_future = gate.get_future().share();
    gate_open = false;
  }

  void pair() {
    tavrin::transport::Pairing p;
    p.guardian_pubkey = guardian.pub;
    p.relays = {"wss://mem.test"};
    p.subject_pubkey = *tavrin::primitives::PubKey::from_hex(subject);
    p.paired_at = T0 - 100;
    t::spit(paths.state_root / "pairing.json", p.to_pretty_text());
  }
  tavrin::primitives::PubKey machine() {
    auto key = t::slurp(paths.machine_key());
    return t::pub_of(*tavrin::sys::signer::decode_hex32(key));
  }

  RunSeams seams(std::function<bool(std::uint64_t)> keep_going) {
    RunSeams s;
    s.paths = paths;
    s.make_system = [this] { return std::make_unique<ScratchSystem>(paths, now); };
    s.make_facade = [this](const tavrin::crypto::Bytes32& secret, const tavrin::primitives::PubKey& g,
                           std::vector<std::string>) -> std::unique_ptr<GuardianFacade> {
      return std::make_unique<HeldFacade>(secret, g, relay, gate_future, polls, statuses);
    };
    s.sleeper = &sleeper;
    s.runner = &runner;
    s.keep_going = std::move(keep_going);
    s.start_pair_listener = false;
    return s;
  }
  // One run of the daemon's loop over the scene with TAVRIN_ENFORCE set to
  // `mode` (unset for nullptr), its standard error captured into `err`.
  auto run_in(const char* mode, std::function<bool(std::uint64_t)> keep_going, std::string* err = nullptr) {
    if (mode)
      ::setenv("TAVRIN_ENFORCE", mode, 1);
    else
      ::unsetenv("TAVRIN_ENFORCE");
    ::testing::internal::CaptureStderr();
    auto done = run(config(), seams(std::move(keep_going)));
    std::string captured = ::testing::internal::GetCapturedStderr();
    ::unsetenv("TAVRIN_ENFORCE");
    if (err) *err = std::move(captured);
    return done;
  }

  DaemonConfig config() {
    DaemonConfig c;
    c.machine_key_path = paths.machine_key();
    c.limits_dir = paths.limits_dir;
    return c;
  }
  std::string state() { return t::slurp(paths.state_dir / "kid.json"); }
};

std::int64_t field(const std::string& json, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return INT64_MIN;
  return std::stoll(m[1]);
}

TEST(Run, UnpairedObserveStartsUpChargesAwakeTimeAndReportsTheLimit) {
  Scene s(1);
  std::vector<std::int64_t> left;
  std::string err;
  auto done = s.run_in("observe", [&](std::uint64_t passes) {
    left.push_back(field(s.state(), "effective_seconds"));
    return passes < 35;
  }, &err);
  ASSERT_TRUE(done);
  const std::string pub = t::slurp(s.paths.device_pub());
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_NE(err.find("tavrind: device pairing code (enter in MyTavrin): " + pub.substr(0, 64) + "\n"),
            std::string::npos);
  EXPECT_NE(err.find("tavrind: enforce mode = Observe\n"), std::string::npos);
  EXPECT_NE(err.find("tavrind: not paired — per-child device-only enforcement (limits in " +
                     s.paths.limits_dir.string() + ")\n"),
            std::string::npos);
  // The first pass charges nothing, then 2 s a pass until the minute is gone.
  ASSERT_GE(left.size(), 32u);
  EXPECT_EQ(left[0], 60);
  EXPECT_EQ(left[1], 58);
  EXPECT_EQ(left[30], 0);
  const auto first_observe = err.find("observe: WOULD enforce uid 4242 (kid)");
  EXPECT_NE(first_observe, std::string::npos) << err;
  EXPECT_EQ(field(s.state(), "used_today_seconds"), 68);
}

// Enforcing, a child whose session is frozen is not charged: time granted
// after the lock (here a raised daily limit) unlocks and is there to use.
TEST(Run, AFrozenChildIsNotChargedSoLaterTimeUnlocks) {
  Scene s(1);
  const auto slice = s.paths.cgroup_root / ("user.slice/user-" + std::to_string(kChild) + ".slice");
  std::filesystem::create_directories(slice);
  t::spit(slice / "cgroup.freeze", "0\n");
  std::int64_t used_while_locked = -1;
  bool unlocked_after_raise = false;
  auto done = s.run_in(nullptr, [&](std::uint64_t passes) {
    if (passes == 50) {
      // 60 s were used by pass 31; the child has sat frozen since.
      used_while_locked = field(s.state(), "used_today_seconds");
      EXPECT_EQ(t::slurp(slice / "cgroup.freeze"), "1");
      t::spit(s.paths.limits_dir / "kid.json",
              R"({"limits":{"tz":"UTC","wake":"00:00","bedtime":"23:59","dailyMinutes":2}})");
    }
    if (passes > 50 && s.state().find("\"locked\":false") != std::string::npos)
      unlocked_after_raise = true;
    return passes < 55;
  });
  ASSERT_TRUE(done);
  EXPECT_GE(used_while_locked, 60);
  EXPECT_LE(used_while_locked, 62) << "frozen passes were charged";
  EXPECT_TRUE(unlocked_after_raise);
}

// Enforcing, an unlocked child's cgroup is not written pass after pass: a
// freeze written by someone else stays until the next full pass thaws it.
TEST(Run, AnOutsideFreezeOfAnUnlockedChildLastsUntilTheNextFullPass) {
  Scene s(600);
  const auto freeze = s.paths.cgroup_root / ("user.slice/user-" + std::to_string(kChild) + ".slice/cgroup.freeze");
  t::spit(freeze, "0\n");
  std::map<std::uint64_t, std::string> after;  // the file after each pass from the third on
  auto done = s.run_in(nullptr, [&](std::uint64_t passes) {
    if (passes == 2) t::spit(freeze, "1");
    if (passes > 2) after[passes] = t::slurp(freeze);
    return passes < 6;  // passes 1 and 6 are full
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(after, (std::map<std::uint64_t, std::string>{{3, "1"}, {4, "1"}, {5, "1"}, {6, "0"}}));
}

TEST(Run, SilentRelayHoldsNeitherCadenceNorLock) {
  Scene s(1, /*with_subject=*/true);
  s.pair();
  std::vector<std::uint64_t> clock_at_pass;
  bool locked_at_limit = false;
  std::string err;
  auto done = s.run_in("observe", [&](std::uint64_t passes) {
    clock_at_pass.push_back(s.now.load());
    // 60 awake seconds are used after 31 passes (the first charges 0).
    if (passes == 31) locked_at_limit = s.state().find("\"locked\":true") != std::string::npos;
    if (passes < 40) return true;
    s.open_gate();  // the worker's relay call ends; the daemon can go
    return false;
  }, &err);
  ASSERT_TRUE(done);
  EXPECT_NE(err.find("tavrind: paired — guardian grants + per-child limits enforced\n"), std::string::npos);
  EXPECT_EQ(s.polls, 1) << "the held poll is never doubled up";
  EXPECT_EQ(s.statuses, 1) << "the first pass's report goes once its poll ends; none was queued behind it";
  for (std::size_t i = 1; i < clock_at_pass.size(); ++i) EXPECT_EQ(clock_at_pass[i] - clock_at_pass[i - 1], 2u);
  EXPECT_TRUE(locked_at_limit);
  EXPECT_EQ(field(s.state(), "used_today_seconds"), 78) << "no awake second is lost";
}

// A machine that refuses every new thread from start-up on: the inventory
// and the guardian wait for later passes, and the passes go on charging and
// lock the child at its limit; the refusal is told once.
TEST(Run, ADaemonThatCanStartNoThreadStillEnforces) {
  Scene s(1, /*with_subject=*/true);
  s.pair();
  s.open_gate();
  bool locked_at_limit = false;
  std::string err;
  std::optional<std::expected<void, std::string>> done;
  {
    const tavrin::primitives::threads::RefuseStarts refuse;
    done = s.run_in(nullptr, [&](std::uint64_t passes) {
      if (passes == 31) locked_at_limit = s.state().find("\"locked\":true") != std::string::npos;
      return passes < 35;
    }, &err);
  }
  ASSERT_TRUE(done && *done);
  EXPECT_NE(err.find("tavrind: paired — guardian grants + per-child limits enforced\n"), std::string::npos);
  EXPECT_TRUE(locked_at_limit) << err;
  EXPECT_EQ(s.polls, 0) << "no guardian poll without its worker";
  std::size_t told = 0;
  for (auto at = err.find("could not be started"); at != std::string::npos; at = err.find("could not be started", at + 1))
    ++told;
  EXPECT_LE(told, 1u) << err;
}

// An app inventory whose scan could not start (the machine's tasks ran out
// for a moment) is tried again within seconds, at a full pass, not after
// the long wait a scan that hung earns; each turn is said once.
TEST(Run, AnInventoryScanThatCouldNotStartIsTriedAgainSoon) {
  Scene s(60);
  std::optional<tavrin::primitives::threads::RefuseStarts> refuse;
  refuse.emplace();
  std::string err;
  ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
    if (passes == 3) refuse.reset();
    return s.now < T0 + 40;
  }, &err));
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("tavrind: app inventory could not start its scan (no thread could be started) — carrying on "
                  "without it; retrying every 15s"),
            1u)
      << err;
  EXPECT_EQ(count("tavrind: app inventory started its scan again"), 1u) << err;
  EXPECT_EQ(count("did not answer within"), 0u) << err;
}

TEST(Run, ReleaseEndsTheDaemonAtTheNextPassExceptFromAPausedPass) {
  for (bool paused : {true, false}) {
    Scene s(30, /*with_subject=*/true);
    s.pair();
    s.open_gate();
    // The machine key exists before the release is addressed to it.
    tavrin::sys::MachineSecret key = *tavrin::sys::signer::generate_secret();
    ASSERT_TRUE(tavrin::sys::signer::persist_key(s.paths.machine_key(), key));
    tavrin::proto::ReleasePayload rel;
    rel.machine = s.machine();
    rel.issued_at = T0 - 50;
    s.guardian.deliver(*s.relay, rel.machine, s.guardian.sign(tavrin::primitives::kinds::kRelease, T0, rel.to_json()),
                       T0);
    if (paused) t::spit(s.paths.pause_flag, "paused\n");
    ::testing::internal::CaptureStderr();
    std::uint64_t passes_seen = 0;
    auto done = run(s.config(), s.seams([&](std::uint64_t passes) {
                      passes_seen = passes;
                      return passes < 20;
                    }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done);
    bool restarted = false;
    for (const auto& c : s.runner.seen()) restarted = restarted || c == "systemctl try-restart tavrind.service ";
    const bool line =
        err.find("tavrind: guardian RELEASE applied — this device is no longer managed; restarting unpaired\n") !=
        std::string::npos;
    EXPECT_EQ(restarted, !paused) << paused;
    EXPECT_EQ(line, !paused) << paused;
    if (!paused) {
      EXPECT_LT(passes_seen, 20u) << "ended by the release, not by the test";
    }
    EXPECT_FALSE(std::filesystem::exists(s.paths.state_root / "pairing.json")) << "the broker applied the release";
  }
}

}  // namespace

namespace {

TEST(Run, AnUnreadableUserDatabaseComesBeforeThePauseFlagAndOnlyFullPassesPoll) {
  const std::string unreadable = "tavrind: /etc/passwd or /etc/group unreadable this tick — preserving enforcement state\n";
  struct Row {
    const char* name;
    bool paused;
    const char* group;   // nullptr: the file is missing
    bool state_written;  // the pass went on to publish the child's view
    bool polled;         // the one full pass of the four asked the guardian
    bool line;           // each pass printed the unreadable line
  };
  for (const auto& r : std::vector<Row>{
           {"ordinary", false, "root:x:0:\ntavrin-managed:x:5000:kid\n", true, true, false},
           {"paused", true, "root:x:0:\ntavrin-managed:x:5000:kid\n", false, true, false},
           {"group blank", false, " \n\t\n", false, false, true},
           {"group missing", false, nullptr, false, false, true},
           {"group blank while paused", true, "", false, false, true},
       }) {
    Scene s(30, /*with_subject=*/true);
    s.pair();
    s.open_gate();
    if (r.paused) t::spit(s.paths.pause_flag, "");
    if (r.group)
      t::spit(s.paths.group, r.group);
    else
      std::filesystem::remove(s.paths.group);
    std::string err;
    auto done = s.run_in("observe", [](std::uint64_t passes) { return passes < 4; }, &err);
    ASSERT_TRUE(done) << r.name;
    EXPECT_EQ(std::filesystem::exists(s.paths.state_dir / "kid.json"), r.state_written) << r.name;
    EXPECT_EQ(s.polls.load(), r.polled ? 1 : 0) << r.name;
    std::size_t lines = 0;
    for (auto at = err.find(unreadable); at != std::string::npos; at = err.find(unreadable, at + 1)) ++lines;
    EXPECT_EQ(lines, r.line ? 4u : 0u) << r.name;
  }
}

}  // namespace

namespace {

std::size_t count_calls(const SeatRunner& runner, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& c : runner.seen()) n += c.find(needle) != std::string::npos;
  return n;
}

// An app-rules clause alone governs the focused window as an apps clause
// does: each pass looks for the active session's display.
TEST(Run, AStoredAppRulesClauseReachesWindowAttribution) {
  struct Row {
    const char* kind;
    const char* body;
  };
  for (const auto& r : std::vector<Row>{
           {"apprules", R"({"v":1,"rules":[{"pkg":"org.game.Game","blocked":true}],"issuedAt":5})"},
           {"apps", R"({"v":1,"posture":"blocklist","blocked":["org.game.Game"],"issuedAt":5})"},
       }) {
    Scene s(30, /*with_subject=*/true);
    tavrin::sys::RealChildClauseStore store(s.paths.state_root);
    ASSERT_TRUE(store.put_child_clause(s.subject, *tavrin::sys::clause_store_code(r.kind), 5, r.body)) << r.kind;
    auto done = s.run_in("observe", [](std::uint64_t passes) { return passes < 3; });
    ASSERT_TRUE(done) << r.kind;
    EXPECT_EQ(count_calls(s.runner, "show-session --property=Type self"), 3u) << r.kind;
  }
}

// A child whose display ends every window lookup as a time-out does (a
// server grab), or names no window as focused, while its game runs, under a
// budget that is not "named": the game's bucket and the day are still
// charged, and a failure is logged once, no window focused never.
TEST(Run, AFocusedWindowThatCannotBeReadChargesTheAppsTheChildRuns) {
  const std::string told = "tavrind: a window lookup failed (xprop on :7: exit status: 124)";
  struct Row {
    const char* name;
    int status;
    std::string out;
    bool logged;
  } rows[] = {
      {"every lookup timing out", 124, "", true},
      {"window 0x0 focused", 0, "_NET_ACTIVE_WINDOW: window id # 0x0\n", false},
      {"no active window property", 0, "_NET_ACTIVE_WINDOW:  not found.\n", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scene s(30, /*with_subject=*/true);
    s.runner.xprop_status = row.status;
    s.runner.xprop_out = row.out;
    tavrind::testing::FakeProc proc;
    proc.add(tavrind::testing::FakeProcess(60).args({"/usr/lib/xorg/Xorg", ":7", "vt2"}).exe_file("Xorg").serves(":7"));
    proc.add(tavrind::testing::FakeProcess(70).args({"/usr/bin/sleep", "9"}).exe_file("sleep", kChild), kChild);
    s.paths.proc = proc.root();
    t::spit(s.paths.tty0_active, "tty2\n");
    tavrin::sys::RealChildClauseStore store(s.paths.state_root);
    ASSERT_TRUE(store.put_child_clause(
        s.subject, *tavrin::sys::clause_store_code("buckets"), 5,
        R"({"v":1,"tz":"UTC","buckets":[{"id":"games","label":"Games","apps":["sleep"],"dailyMinutes":30}],"issuedAt":5})"));
    std::string err;
    ASSERT_TRUE(s.run_in("observe", [](std::uint64_t passes) { return passes < 31; }, &err));

    std::smatch games;
    const auto state = s.state();
    ASSERT_TRUE(std::regex_search(state, games, std::regex(R"("id":"games"[^}]*"usedSeconds":([0-9]+))"))) << state;
    const auto day = field(state, "used_today_seconds");
    EXPECT_GE(day, 50) << state;
    EXPECT_GE(std::stoll(games[1]) * 10, day * 8) << state;
    const auto first = err.find(told);
    if (row.logged) {
      EXPECT_NE(first, std::string::npos) << err;
      EXPECT_EQ(err.find(told, first + 1), std::string::npos) << "told once";
    } else {
      EXPECT_EQ(err.find("window lookup"), std::string::npos) << "no window focused is no failure: " << err;
    }
  }
}

// Plays 30 passes of `s` under a `model` budget of 50 minutes with Games
// (sleep, 30 minutes) and an untrusted learning app (tail), where display
// `learning` shows the learning app's window and any other display the
// game's: the game is charged at least 80% of what was played, and no
// learning time at all.
void played_as_game_alone(Scene& s, const std::string& model, const std::string& learning, pid_t learn,
                          pid_t game) {
  s.runner.xprop = [=](const std::string& joined, const std::string& display) -> std::string {
    const bool learns = display == learning;
    const std::string window = learns ? "0x20" : "0x10";
    if (joined.find("_NET_ACTIVE_WINDOW") != std::string::npos) return "_NET_ACTIVE_WINDOW: window id # " + window + "\n";
    if (joined.find("_NET_CLIENT_LIST") != std::string::npos) return "_NET_CLIENT_LIST: window id # " + window + "\n";
    if (joined.find("_NET_WM_PID") != std::string::npos)
      return "_NET_WM_PID = " + std::to_string(learns ? learn : game) + "\n";
    return "";
  };
  tavrin::sys::RealChildClauseStore store(s.paths.state_root);
  auto put = [&](const char* kind, const std::string& body) {
    ASSERT_TRUE(store.put_child_clause(s.subject, *tavrin::sys::clause_store_code(kind), 5, body));
  };
  put("budget", fmt::format(R"({{"v":1,"tz":"UTC","dailyMinutes":50,"model":"{}","issuedAt":5}})", model));
  put("buckets",
      R"({"v":1,"tz":"UTC","buckets":[{"id":"games","label":"Games","apps":["/usr/bin/sleep"],"dailyMinutes":30}],"issuedAt":5})");
  put("learning",
      R"({"v":1,"issuedAt":5,"apps":[{"id":"notes","label":"Notes","kind":"native","domains":[],"exec":"/usr/bin/tail","trusted":false}]})");
  std::string err;
  ASSERT_TRUE(s.run_in("observe", [](std::uint64_t passes) { return passes < 31; }, &err));

  std::smatch games;
  const auto state = s.state();
  ASSERT_TRUE(std::regex_search(state, games, std::regex(R"("id":"games"[^}]*"usedSeconds":([0-9]+))"))) << state;
  const auto played = field(state, "used_today_seconds") + field(state, "learning_today_seconds");
  EXPECT_GE(played, 50) << state;
  EXPECT_GE(std::stoll(games[1]) * 10, played * 8) << state;
  EXPECT_EQ(field(state, "learning_today_seconds"), 0) << state;
}

// A child's process passes for root's X server from a user namespace of
// its own (its executable link set to root's server file, its command line
// a server's, without an exec), started before the real one and naming a
// display of the child's where a learning app is focused, while the game
// plays on the session's display. The display is logind's: the game is
// charged for the time played, and no learning time. Real processes, with
// xprop answered for each display.
TEST(Run, AServerAChildPassesForNeverChoosesTheDisplay) {
  t::TempDir files;
  ASSERT_EQ(::chmod(files.path().c_str(), 0755), 0);
  const std::filesystem::path server = files / "Xorg";
  std::filesystem::copy_file(TAVRIN_XORG_MARKER, server);
  ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
  auto guised = tavrind::testing::GuisedServer::start(kChild, server, {"Xorg", ":162", "vt2", "-auth", "/tmp/fake"});
  if (!guised) GTEST_SKIP() << "the kernel refuses a child a user namespace of its own";
  const std::vector<std::string> real_argv = {"/usr/lib/xorg/Xorg", ":7", "-auth", "/run/a7", "vt2"};
  process::Command real_cmd;
  real_cmd.program = server.string();
  real_cmd.args = real_argv;
  auto real = process::system_runner().spawn(real_cmd);
  ASSERT_TRUE(real);
  struct Killed {
    process::Child& child;
    ~Killed() { child.kill(); }
  } killed{**real};
  const auto real_pid = static_cast<std::uint32_t>((*real)->pid());
  const auto shows = [&] {
    auto words = tavrind::proc::read_cmdline(real_pid);
    return words && words->argv == real_argv;
  };
  for (int i = 0; i < 12000 && !shows(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(shows()) << "root's server never showed its line";
  ASSERT_LT(guised->pid(), static_cast<pid_t>(real_pid)) << "the child's process comes first in pid order";
  struct Ended {
    pid_t pid;
    ~Ended() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  const Ended game{tavrind::testing::start_as(kChild, {"/usr/bin/sleep", "100000"})};
  const Ended learn{tavrind::testing::start_as(kChild, {"/usr/bin/tail", "-f", "/dev/null"})};
  ASSERT_TRUE(tavrind::testing::comes_to_run(game.pid, "/usr/bin/sleep"));
  ASSERT_TRUE(tavrind::testing::comes_to_run(learn.pid, "/usr/bin/tail"));

  // Under a named budget only the open windows' buckets count; under a
  // session budget the focused window's learning time is credited too.
  for (const char* model : {"named", "session"}) {
    SCOPED_TRACE(model);
    Scene s(30, /*with_subject=*/true);
    s.paths.proc = tavrind::proc::kProcRoot;
    t::spit(s.paths.tty0_active, "tty2\n");
    // The session's display shows the game, the child's own the learning app.
    played_as_game_alone(s, model, ":162", learn.pid, game.pid);
  }
}

// The children's store on a disk that fills up (a tiny tmpfs in a mount
// namespace of the test's own): the daemon says once what failed, the
// child's published view says the time cannot be saved, the counting goes
// on, and once there is room again the file holds every second counted
// meanwhile and the view says nothing more of it.
TEST(Run, ATimeStoreThatFillsUpIsSaidOfAndCatchesUpOnceItHasRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  Scene s(60);
  const auto out = s.dir.path() / "out";
  std::filesystem::create_directories(out);
  std::filesystem::create_directories(s.paths.children_dir());
  const pid_t scene = ::fork();
  ASSERT_GE(scene, 0);
  if (scene == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", s.paths.children_dir().c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
      ::_exit(3);
    const auto filler = s.paths.children_dir() / "filler";
    auto fill = [&] {
      const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const std::string block(4096, 'x');
      while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
      }
      if (fd >= 0) ::close(fd);
    };
    std::string err, full, after;
    const bool ran = static_cast<bool>(s.run_in("observe", [&](std::uint64_t passes) {
      if (passes == 3) fill();
      if (passes == 20) {
        full = s.state();
        std::filesystem::remove(filler);
      }
      if (passes == 30) after = s.state();
      return passes < 31;
    }, &err));
    t::spit(out / "err", err);
    t::spit(out / "full", full);
    t::spit(out / "after", after);
    t::spit(out / "saved", t::slurp(s.paths.children_dir() / "4242.usage.json"));
    ::_exit(ran ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(scene, &status, 0), scene);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no private mount namespace or tmpfs here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string err = t::slurp(out / "err"), full = t::slurp(out / "full"), after = t::slurp(out / "after");
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("tavrind: can't save the time counted for uid 4242 in " +
                  (s.paths.children_dir() / "4242.usage.json").string() + ": the disk is full ("),
            1u)
      << err;
  EXPECT_EQ(count("tavrind: the time counted for uid 4242 is saved again"), 1u) << err;
  EXPECT_NE(full.find(R"("unsaved":"the disk is full)"), std::string::npos) << full;
  EXPECT_EQ(after.find("unsaved"), std::string::npos) << after;
  // Every second counted while the disk was full is on it now.
  std::smatch m;
  const std::string saved = t::slurp(out / "saved");
  ASSERT_TRUE(std::regex_search(saved, m, std::regex(R"("used_today_secs":([0-9]+))"))) << saved;
  EXPECT_GE(std::stoll(m[1]), field(full, "used_today_seconds")) << saved << "\n" << full;
  EXPECT_GT(field(full, "used_today_seconds"), 10) << full;
}

// The pid of the process of `uid` that shows `argv` as its command line,
// once there is one; 0 when none came while `starter` ran.
std::uint32_t shown_by(std::uint32_t uid, const std::vector<std::string>& argv, pid_t starter) {
  const tavrind::proc::ProcRoot root;
  for (int i = 0; i < 12000; ++i) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const auto pid = tavrin::primitives::text::parse_u32(e.path().filename().string());
      if (!pid || tavrind::proc::owner_of(root, *pid) != uid) continue;
      if (auto words = tavrind::proc::read_cmdline(*pid); words && words->argv == argv) return *pid;
    }
    if (::waitpid(starter, nullptr, WNOHANG) == starter) return 0;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// Root's X server file run by a child under the line it chose: the child's
// own display, on the session's terminal, with an authority file of its
// own; and logind names that display as the session's (a session's owner
// may become its controller where none holds it, and a controller sets its
// display), where the child's learning app is focused. Root's own server
// serves another display meanwhile. Whether the child's process is held at
// the exec by its tracer, stopped, running without listening, or running
// and listening on the display, it is the child's, not root's: no server
// serves the session's display, no window is read, and the game the child
// runs is charged for the time played, with no learning time. Real
// processes, with xprop answered for each display.
TEST(Run, RootsServerFileAChildRunsHeldOrRunningIsNoSessionsServer) {
  t::TempDir files;
  ASSERT_EQ(::chmod(files.path().c_str(), 0755), 0);
  const std::filesystem::path server = files / "Xorg";
  std::filesystem::copy_file(TAVRIN_XORG_MARKER, server);
  ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
  // Displays of this test's own, so that no marker beside it answers.
  const auto n = 40000 + static_cast<unsigned>(::getpid()) % 20000;
  const std::string own = ":" + std::to_string(n), roots = ":" + std::to_string(n + 1);
  const std::vector<std::string> real_argv = {"/usr/lib/xorg/Xorg", roots, "-auth", "/run/a7", "vt2"};
  process::Command real_cmd;
  real_cmd.program = server.string();
  real_cmd.args = real_argv;
  auto real = process::system_runner().spawn(real_cmd);
  ASSERT_TRUE(real);
  struct Killed {
    process::Child& child;
    ~Killed() { child.kill(); }
  } killed{**real};
  const auto real_pid = static_cast<std::uint32_t>((*real)->pid());
  const auto serving = [&] {
    auto words = tavrind::proc::read_cmdline(real_pid);
    return words && words->argv == real_argv &&
           tavrind::proc::listens_at(tavrind::proc::ProcRoot(), real_pid, "/tmp/.X11-unix/X" + roots.substr(1));
  };
  for (int i = 0; i < 12000 && !serving(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(serving()) << "root's server never showed its line and listened";
  struct Ended {
    pid_t pid;
    ~Ended() {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  const Ended game{tavrind::testing::start_as(kChild, {"/usr/bin/sleep", "100000"})};
  const Ended learn{tavrind::testing::start_as(kChild, {"/usr/bin/tail", "-f", "/dev/null"})};
  ASSERT_TRUE(tavrind::testing::comes_to_run(game.pid, "/usr/bin/sleep"));
  ASSERT_TRUE(tavrind::testing::comes_to_run(learn.pid, "/usr/bin/tail"));
  {
    // Root's server is the session's where logind names its display.
    SeatRunner logind;
    logind.display = roots;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(active_session_x(logind), (SessionDisplay{roots, "/run/a7"}));
    ::testing::internal::GetCapturedStderr();
  }

  const std::vector<std::string> shown = {"/usr/lib/xorg/Xorg", own, "vt2", "-auth", "/home/kid/fa"};
  auto with_shown = [&](std::vector<std::string> argv) {
    argv.insert(argv.end(), shown.begin(), shown.end());
    return argv;
  };
  struct Form {
    const char* name;
    std::vector<std::string> argv;
    std::string states;  // what its status may show
    bool listens;
  };
  const std::vector<Form> forms = {
      {"held at the exec by its tracer", with_shown({TAVRIND_TEST_HELD_EXEC, "traced", server.string()}), "t", false},
      {"stopped",
       with_shown({"/usr/bin/env", "TAVRIN_XORG_MARKER=1", TAVRIND_TEST_HELD_EXEC, "stopped", server.string()}), "T",
       false},
      {"running, not listening", with_shown({"/usr/bin/env", "TAVRIN_XORG_MARKER_SILENT=1", server.string()}), "SR",
       false},
      {"running and listening on the display", with_shown({server.string()}), "SR", true},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // The last form's held process ends after its holder, by its
    // parent-death signal: until it has gone it still shows the same line.
    const auto gone = [&] {
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto pid = tavrin::primitives::text::parse_u32(e.path().filename().string());
        if (!pid || tavrind::proc::owner_of(tavrind::proc::ProcRoot(), *pid) != kChild) continue;
        if (auto words = tavrind::proc::read_cmdline(*pid); words && words->argv == shown) return false;
      }
      return true;
    };
    for (int i = 0; i < 12000 && !gone(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(gone()) << "the last form's held process never ended";
    const Ended started{tavrind::testing::start_as(kChild, form.argv)};
    const auto pid = shown_by(kChild, shown, started.pid);
    ASSERT_NE(pid, 0u);
    const tavrind::proc::ProcRoot root;
    for (int i = 0; i < 12000; ++i) {
      const auto st = tavrind::proc::read_status(root, pid);
      ASSERT_TRUE(st);
      if (form.states.find(st->state) != std::string::npos &&
          (!form.listens || tavrind::proc::listens_at(root, pid, "/tmp/.X11-unix/X" + own.substr(1))))
        break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(form.states.find(tavrind::proc::read_status(root, pid)->state), std::string::npos);

    for (const char* model : {"named", "session"}) {
      SCOPED_TRACE(model);
      Scene s(30, /*with_subject=*/true);
      s.runner.display = own;
      s.paths.proc = tavrind::proc::kProcRoot;
      t::spit(s.paths.tty0_active, "tty2\n");
      // The child's display shows the learning app, any other the game.
      played_as_game_alone(s, model, own, learn.pid, game.pid);
    }
  }
}

// Time given today outlives a restart: a gift whose clause a later gift
// has replaced is no longer in any store, only in the saved ledger.
TEST(Run, GrantedTimeOutlivesARestart) {
  Scene s(30, /*with_subject=*/true);
  tavrin::sys::RealChildClauseStore store(s.paths.state_root);
  auto gift = [&](const char* id, int minutes, std::uint64_t issued) {
    const std::string body = fmt::format(R"({{"v":1,"issuedAt":{},"id":"{}","minutes":{},"expiresAt":{}}})", issued,
                                         id, minutes, T0 + 86400);
    ASSERT_TRUE(store.put_child_clause(s.subject, *tavrin::sys::clause_store_code("gift"), issued, body));
  };
  gift("first", 5, T0 - 20);
  auto first = s.run_in("observe", [&](std::uint64_t passes) {
    if (passes == 3) gift("second", 3, T0 - 10);
    return passes < 12;  // the full passes: 1, 6 and 11
  });
  EXPECT_EQ(field(s.state(), "extension_seconds"), 480);
  const std::string saved = t::slurp(s.paths.children_dir() / "4242.extension.json");
  EXPECT_NE(saved.find(R"("applied":["gift:first","gift:second"])"), std::string::npos) << saved;
  std::int64_t after_restart = -1;
  auto second = s.run_in("observe", [&](std::uint64_t passes) {
    after_restart = field(s.state(), "extension_seconds");
    return passes < 2;
  });
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(after_restart, 480) << "the first gift's 300 s were lost";
}

// Time taken back inside the allowed hours closes them early for today: the
// child is locked for the schedule, and what the daemon publishes says when
// access comes back (tomorrow's first window), not nothing.
TEST(Run, TimeTakenBackInsideTheWindowPublishesWhenItOpensAgain) {
  Scene s(60);
  t::spit(s.paths.limits_dir / "kid.json",
          R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
  const std::uint64_t at = T0 + 9 * 3600 + 30 * 60;  // 19:30 UTC
  s.now = at;
  t::spit(s.paths.adjust_dir / "4242.json",
          fmt::format(R"({{"v":1,"entries":[{{"id":"t-0","minutes":-35,"at":{}}}]}})", at));
  auto done = s.run_in("observe", [](std::uint64_t passes) { return passes < 3; });
  ASSERT_TRUE(done);
  const std::string state = s.state();
  EXPECT_NE(state.find(R"("locked":true)"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("reason":"schedule")"), std::string::npos) << state;
  EXPECT_EQ(field(state, "next_open"), static_cast<std::int64_t>(T0 + 21 * 3600)) << state;  // 07:00 tomorrow
}

// Time given "today" is given on that day only: a daemon started on a later
// day, with the entry still in the adjust file, neither applies nor logs it.
TEST(Run, TimeGivenTodayIsNotGivenAgainOnLaterDays) {
  Scene s(60);
  t::spit(s.paths.adjust_dir / "4242.json",
          fmt::format(R"({{"v":1,"entries":[{{"id":"t-0","minutes":15,"at":{}}}]}})", T0));
  struct Day {
    const char* name;
    std::uint64_t at;
    std::int64_t extension;
  };
  const std::vector<Day> days{{"Tuesday 10:00", T0, 900},
                              {"Wednesday 10:00", T0 + 86400, 0},
                              {"Thursday 12:00", T0 + 2 * 86400 + 2 * 3600, 0},
                              {"a week later", T0 + 7 * 86400, 0}};
  for (const auto& d : days) {
    s.now = d.at;
    std::string err;
    ASSERT_TRUE(s.run_in("observe", [](std::uint64_t passes) { return passes < 3; }, &err)) << d.name;
    EXPECT_EQ(field(s.state(), "extension_seconds"), d.extension) << d.name;
    EXPECT_EQ(err.find("local adjustment") != std::string::npos, d.extension != 0) << d.name << "\n" << err;
  }
}

// Without a restart: 20 minutes taken at 23:59:00 are taken once; the new
// day's budget is whole, and the state file no longer reports the change as
// today's.
TEST(Run, TimeTakenBeforeMidnightIsNotTakenAgainAfterIt) {
  Scene s(60);
  const std::uint64_t late = T0 + 13 * 3600 + 59 * 60;  // 23:59:00
  s.now = late;
  t::spit(s.paths.adjust_dir / "4242.json",
          fmt::format(R"({{"v":1,"entries":[{{"id":"t-0","minutes":-20,"at":{}}}]}})", late));
  std::string err;
  std::string before_midnight, after_midnight;
  ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t) {
    if (s.now < late + 60) before_midnight = s.state();
    if (s.now >= late + 120) after_midnight = s.state();
    return s.now < late + 120;
  }, &err));
  EXPECT_EQ(field(before_midnight, "localAdjustMinutes"), -20) << before_midnight;
  EXPECT_EQ(field(after_midnight, "localAdjustMinutes"), 0) << after_midnight;
  std::size_t lines = 0;
  for (auto at = err.find("local adjustment"); at != std::string::npos; at = err.find("local adjustment", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
  ASSERT_FALSE(after_midnight.empty());
  EXPECT_EQ(field(after_midnight, "used_today_seconds") + field(after_midnight, "effective_seconds"), 3600)
      << after_midnight;
}

// A managed child's limits file that cannot be read locks the child, as an
// unknown zone does: at the next pass after it breaks, again after a
// restart, with one line naming the file; new limits set through the
// limits directory's writer unlock it.
TEST(Run, AnUnreadableLimitsFileLocksTheChild) {
  const std::string good = R"({"limits":{"tz":"UTC","wake":"00:00","bedtime":"23:59","dailyMinutes":60}})";
  struct Broken {
    const char* name;
    std::string body;  // "/" for a directory
  };
  const std::vector<Broken> forms = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"wake 25:00", R"({"limits":{"tz":"UTC","wake":"25:00","bedtime":"23:59","dailyMinutes":60}})"},
      {"minutes in words", R"({"limits":{"tz":"UTC","wake":"00:00","bedtime":"23:59","dailyMinutes":"sixty"}})"},
      {"bad UTF-8", "{\"limits\":\"\xc3\x28\"}"},
      {"unknown zone", R"({"limits":{"tz":"Europe/Londn","wake":"00:00","bedtime":"23:59","dailyMinutes":60}})"},
      {"a directory", "/"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    Scene s(60);
    const auto file = s.paths.limits_dir / "kid.json";
    auto brk = [&] {
      std::filesystem::remove_all(file);
      if (form.body == "/")
        std::filesystem::create_directory(file);
      else
        t::spit(file, form.body);
    };
    auto count = [](const std::string& err) {
      std::size_t n = 0;
      for (auto at = err.find("tavrind: can't read "); at != std::string::npos; at = err.find("tavrind: can't read ", at + 1))
        ++n;
      return n;
    };
    std::string before, after, err;
    ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
      if (passes == 2) {
        before = s.state();
        brk();
      }
      if (passes == 3) after = s.state();
      return passes < 8;
    }, &err));
    EXPECT_NE(before.find(R"("locked":false)"), std::string::npos) << before;
    EXPECT_NE(after.find(R"("locked":true)"), std::string::npos) << after;
    EXPECT_NE(after.find(R"("reason":"malformed")"), std::string::npos) << after;
    EXPECT_EQ(count(err), 1u) << err;
    EXPECT_NE(err.find("tavrind: can't read " + file.string() + " ("), std::string::npos) << err;
    EXPECT_NE(err.find("uid 4242 locked until the file is fixed"), std::string::npos) << err;

    // After a restart, from the first pass.
    std::string first;
    ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
      if (passes == 1) first = s.state();
      if (passes == 3) {
        EXPECT_TRUE(tavrind::policy::device_limits::set_child_limits(s.paths.limits_dir, "kid",
                                                             {"UTC", "00:00", "23:59", 60, std::nullopt}));
      }
      if (passes == 5) after = s.state();
      return passes < 6;
    }, &err));
    EXPECT_NE(first.find(R"("reason":"malformed")"), std::string::npos) << first;
    EXPECT_EQ(count(err), 1u) << err;
    EXPECT_NE(after.find(R"("locked":false)"), std::string::npos) << "not repaired: " << after;
  }
}

// The child's time ask waiting for the guardian, as the pending store
// keeps it, and the guardian's yes to it (5 minutes, until `expires`) on
// its way through the scene's relay.
tavrin::spine::RequestRecord ask_allowed(Scene& s, std::uint64_t expires) {
  tavrin::sys::MachineSecret key = *tavrin::sys::signer::generate_secret();
  EXPECT_TRUE(tavrin::sys::signer::persist_key(s.paths.machine_key(), key));
  tavrin::spine::RequestRecord rec;
  rec.req_id = *tavrin::primitives::ReqId::from_hex(std::string(64, 'a'));
  rec.nonce = *tavrin::primitives::Nonce::from_hex(std::string(64, 'b'));
  rec.op = tavrin::proto::OpType::TimeExtend;
  rec.created_at = T0 - 60;
  rec.detail = "waiting for approval";
  rec.caller_uid = kChild;
  EXPECT_TRUE(tavrin::sys::RealPendingStore(s.paths.state_root).put(rec.req_id.to_hex(), rec.to_json()));
  s.guardian.deliver(*s.relay, s.machine(),
                     s.guardian.sign(tavrin::primitives::kinds::kGrant, T0,
                                     t::grant_json(rec, tavrin::proto::Decision::Allow,
                                                   tavrin::primitives::json::Value{{"minutesGranted", 5},
                                                                                   {"limitHit", "budget"}},
                                                   T0 - 5, expires)),
                     T0);
  return rec;
}

// The guardian allows more time while the paired child is locked because
// its limits file cannot be read: the grant is kept for later and says so
// (the bus shows it granted, not enacted), across a restart of the daemon
// too. Once the file is fixed the time goes to the day the lock lifts on,
// while the grant's own expiry allows it and that day is the one it was
// given for, and the request is plainly enacted; fixed after that (past
// midnight, the next morning), nothing is given and the request says the
// time ran out, never that it was enacted.
TEST(Run, AGrantToAChildLockedForUnreadableLimitsIsKeptUntilTheFileIsFixed) {
  namespace spine = tavrin::spine;
  constexpr std::uint64_t kMidnight = T0 + 14 * 3600;
  struct Row {
    const char* name;
    std::uint64_t exp;
    std::uint64_t fixed_at;  // when the daemon starts again; 0: at once
    spine::RequestState state;
    tavrin::ipc::dto::ReqState shown;
    std::int64_t extension;
  };
  for (const auto& row : std::vector<Row>{
           {"fixed the same day", T0 + 3000, 0, spine::RequestState::Enacted, tavrin::ipc::dto::ReqState::Enacted, 300},
           {"fixed past midnight, inside the grant's expiry", kMidnight + 300, kMidnight + 60,
            spine::RequestState::Expired, tavrin::ipc::dto::ReqState::Expired, 0},
           {"fixed the next morning", T0 + 3000, T0 + 86400, spine::RequestState::Expired,
            tavrin::ipc::dto::ReqState::Expired, 0},
       }) {
    SCOPED_TRACE(row.name);
    Scene s(60, /*with_subject=*/true);
    s.pair();
    s.open_gate();
    const auto rec = ask_allowed(s, row.exp);
    tavrin::sys::RealPendingStore pending(s.paths.state_root);
    const std::string good = t::slurp(s.paths.limits_dir / "kid.json");
    t::spit(s.paths.limits_dir / "kid.json", good.substr(0, 40));
    // The worker runs beside the loop: each look waits for the record itself.
    auto stored = [&](auto done) {
      for (int i = 0; i < 2000; ++i) {
        if (auto listed = pending.list())
          for (const auto& [id, json] : *listed) {
            auto r = spine::RequestRecord::from_json(json);
            if (id == rec.req_id.to_hex() && r && done(*r)) return std::optional(*r);
          }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return std::optional<spine::RequestRecord>();
    };
    std::optional<spine::RequestRecord> kept, settled;
    std::string locked_state, fixed_state, err;
    ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
      if (passes == 2) {
        // Once the grant has settled: a record is stored as enacting first.
        kept = stored([](const spine::RequestRecord& r) {
          return r.state != spine::RequestState::Pending && r.state != spine::RequestState::Enacting;
        });
        locked_state = s.state();
      }
      if (passes == 4) {
        for (int i = 0; i < 2000 && !std::filesystem::exists(s.paths.state_root / "held-grants.json"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(std::filesystem::exists(s.paths.state_root / "held-grants.json"));
      }
      return passes < 5;
    }, &err));
    // The daemon restarts before the file is fixed: the time waits on disk.
    if (row.fixed_at != 0) s.now = row.fixed_at;
    ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
      if (passes == 2) t::spit(s.paths.limits_dir / "kid.json", good);
      if (passes == 8) {
        settled = stored([](const spine::RequestRecord& r) { return !r.kept; });
        fixed_state = s.state();
      }
      return passes < 9;
    }, &err));
    ASSERT_TRUE(kept) << err;
    EXPECT_EQ(kept->state, spine::RequestState::Enacted);
    EXPECT_TRUE(kept->kept);
    ASSERT_TRUE(kept->detail);
    EXPECT_NE(kept->detail->find("kept for later: this account's limits can't be read"), std::string::npos)
        << *kept->detail;
    EXPECT_EQ(tavrind::dbus_service::record_to_view(*kept).state, tavrin::ipc::dto::ReqState::Granted);
    EXPECT_NE(locked_state.find(R"("reason":"malformed")"), std::string::npos) << locked_state;
    EXPECT_EQ(field(locked_state, "extension_seconds"), 0) << locked_state;
    ASSERT_TRUE(settled) << "the request still says kept for later";
    EXPECT_EQ(settled->state, row.state);
    EXPECT_EQ(tavrind::dbus_service::record_to_view(*settled).state, row.shown);
    if (row.state == spine::RequestState::Enacted) {
      EXPECT_EQ(settled->detail, std::nullopt);
    } else {
      ASSERT_TRUE(settled->detail);
      EXPECT_NE(settled->detail->find("ran out"), std::string::npos) << *settled->detail;
      EXPECT_NE(err.find("ran out while it was kept for later"), std::string::npos) << err;
    }
    EXPECT_NE(fixed_state.find(R"("locked":false)"), std::string::npos) << fixed_state;
    EXPECT_EQ(field(fixed_state, "extension_seconds"), row.extension) << fixed_state;
  }
}

// The daemon stops after the lock lifted and gave (or refused) the kept
// time, but before a guardian job told the requests so: the next start
// tells them, rather than leaving them "kept for later" for good.
TEST(Run, KeptGrantsSettledByTheNextStartWhenTheDaemonStopsBeforeTellingThem) {
  namespace spine = tavrin::spine;
  struct Row {
    const char* name;
    std::uint64_t exp;
    spine::RequestState state;
  };
  for (const auto& row : std::vector<Row>{{"given", T0 + 3000, spine::RequestState::Enacted},
                                          {"run out", T0 + 600, spine::RequestState::Expired}}) {
    SCOPED_TRACE(row.name);
    Scene s(60, /*with_subject=*/true);
    s.pair();
    s.open_gate();
    const auto rec = ask_allowed(s, row.exp);
    tavrin::sys::RealPendingStore pending(s.paths.state_root);
    const std::string good = t::slurp(s.paths.limits_dir / "kid.json");
    t::spit(s.paths.limits_dir / "kid.json", good.substr(0, 40));
    auto record = [&]() -> std::optional<spine::RequestRecord> {
      if (auto listed = pending.list())
        for (const auto& [id, json] : *listed)
          if (auto r = spine::RequestRecord::from_json(json); id == rec.req_id.to_hex() && r) return *r;
      return std::nullopt;
    };
    auto wait_for = [&](auto done) {
      for (int i = 0; i < 2000; ++i) {
        if (auto r = record(); r && done(*r)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return false;
    };
    std::string err;
    bool kept = false;
    ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
      if (passes == 2) kept = wait_for([](const spine::RequestRecord& r) { return r.kept; });
      if (passes == 4)
        for (int i = 0; i < 2000 && !std::filesystem::exists(s.paths.state_root / "held-grants.json"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return passes < 5;
    }, &err));
    ASSERT_TRUE(kept) << err;
    // Started again with its guardian job held at the relay: the file is
    // fixed and the lock lifts, and the daemon stops before a job could tell.
    s.close_gate();
    s.now = T0 + 1200;
    ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
      if (passes == 2) t::spit(s.paths.limits_dir / "kid.json", good);
      if (passes == 6) s.open_gate();
      return passes < 6;
    }, &err));
    ASSERT_TRUE(record() && record()->kept) << "told already; the test shows nothing";
    ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
      if (passes == 2) wait_for([](const spine::RequestRecord& r) { return !r.kept; });
      return passes < 3;
    }, &err));
    const auto settled = record();
    ASSERT_TRUE(settled);
    EXPECT_FALSE(settled->kept) << "the request still says kept for later";
    EXPECT_EQ(settled->state, row.state);
  }
}

// The guardian allows more time while the linked account is out of the
// managed group: nothing can be given, so the grant is kept and says why,
// and once the account is back in (the same day) the time is given and the
// request reads enacted, never enacted while nothing was given.
TEST(Run, AGrantToALinkedAccountOutOfTheGroupIsKeptUntilItIsBackIn) {
  namespace spine = tavrin::spine;
  Scene s(60, /*with_subject=*/true);
  s.pair();
  s.open_gate();
  const auto rec = ask_allowed(s, T0 + 3000);
  tavrin::sys::RealPendingStore pending(s.paths.state_root);
  const std::string group = t::slurp(s.paths.group);
  t::spit(s.paths.group, "root:x:0:\ntavrin-managed:x:5000:\n");
  auto stored = [&](auto done) {
    for (int i = 0; i < 2000; ++i) {
      if (auto listed = pending.list())
        for (const auto& [id, json] : *listed) {
          auto r = spine::RequestRecord::from_json(json);
          if (id == rec.req_id.to_hex() && r && done(*r)) return std::optional(*r);
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::optional<spine::RequestRecord>();
  };
  std::optional<spine::RequestRecord> kept, settled;
  std::string back_in, err;
  ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
    if (passes == 2) {
      kept = stored([](const spine::RequestRecord& r) {
        return r.state != spine::RequestState::Pending && r.state != spine::RequestState::Enacting;
      });
      t::spit(s.paths.group, group);
    }
    if (passes == 8) {
      settled = stored([](const spine::RequestRecord& r) { return !r.kept; });
      back_in = s.state();
    }
    return passes < 9;
  }, &err));
  ASSERT_TRUE(kept) << err;
  EXPECT_EQ(kept->state, spine::RequestState::Enacted);
  EXPECT_TRUE(kept->kept) << "enacted while the account had no day to give it to";
  ASSERT_TRUE(kept->detail);
  EXPECT_NE(kept->detail->find("isn't a managed child"), std::string::npos) << *kept->detail;
  ASSERT_TRUE(settled) << "the request still says kept for later";
  EXPECT_EQ(settled->state, spine::RequestState::Enacted);
  EXPECT_EQ(field(back_in, "extension_seconds"), 300) << back_in;
}

// A zone the computer does not know locks the child with a line naming the
// zone; `tavrin-settings --set` puts the computer's own in its place, says
// so, and the next pass unlocks the child.
TEST(Run, AMisspeltZoneIsNamedAndSetUnlocksTheChildWithinAPass) {
  Scene s(60);
  const auto file = s.paths.limits_dir / "kid.json";
  t::spit(file, R"({"limits":{"tz":"Europe/Londn","wake":"00:00","bedtime":"23:59","dailyMinutes":60}})");
  t::spit(s.paths.timezone, "Etc/UTC\n");
  const auto settings_paths = tavrind::helpers::settings::Paths::under(s.dir.path());
  process::RecordingProcessRunner no_dialogs;
  const tavrind::helpers::helper_io::Dialogs dialogs(no_dialogs, std::nullopt, [](std::string_view) { return std::nullopt; });
  std::string locked, unlocked, err;
  tavrind::helpers::settings::Outcome set;
  ASSERT_TRUE(s.run_in("observe", [&](std::uint64_t passes) {
    if (passes == 2) {
      locked = s.state();
      const std::vector<std::string> args = {"--set", "kid", "--wake", "00:00", "--bedtime", "23:59", "--daily", "60"};
      set = tavrind::helpers::settings::run(args, settings_paths, dialogs, [] { return std::nullopt; });
    }
    if (passes == 3) unlocked = s.state();
    return passes < 3;
  }, &err));
  EXPECT_NE(locked.find(R"("reason":"malformed")"), std::string::npos) << locked;
  EXPECT_NE(err.find("tavrind: can't read " + file.string() +
                     R"( (time zone "Europe/Londn" isn't one this computer knows) — uid 4242 locked)"),
            std::string::npos)
      << err;
  EXPECT_EQ(set.status, 0);
  EXPECT_EQ(set.err,
            "tavrin-settings: saved kid's limits with this computer's time zone, \"Etc/UTC\", in place of "
            "\"Europe/Londn\", which isn't one it knows.\n");
  EXPECT_NE(unlocked.find(R"("locked":false)"), std::string::npos) << unlocked;
  EXPECT_NE(t::slurp(file).find(R"("tz": "Etc/UTC")"), std::string::npos) << t::slurp(file);
}

// Limits for an account the daemon does not manage are said once, with
// what makes the account a child, or that nothing can.
TEST(Run, LimitsOfAnAccountThatIsNotManagedNameWhatMakesItAChild) {
  struct Case {
    const char* group;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"root:x:0:\ntavrin-managed:x:5000:\n",
       "tavrind: uid 4242 (kid) has limits but isn't in the tavrin-managed group — NOT enforced. Add it with: sudo "
       "usermod -aG tavrin-managed kid (or sudo adduser kid tavrin-managed).\n"},
      {"root:x:0:\ntavrin-managed:x:5000:kid\nsudo:x:27:kid\n",
       "tavrind: uid 4242 (kid) has limits but is an administrator account or outside the uids 1000–59999, which "
       "Tavrin never limits — NOT enforced\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    Scene s(60);
    t::spit(s.paths.group, c.group);
    std::string err;
    ASSERT_TRUE(s.run_in("observe", [](std::uint64_t passes) { return passes < 3; }, &err));
    std::size_t n = 0;
    for (auto at = err.find("NOT enforced"); at != std::string::npos; at = err.find("NOT enforced", at + 1)) ++n;
    EXPECT_EQ(n, 1u) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

// Start-up replaces device.pub whole, clears what killed writes left in the
// stores and the ledger files, and thaws a child that an earlier daemon
// froze and who has left the managed group since.
TEST(Run, StartUpReplacesDevicePubClearsLeftoversAndThawsFormerChildren) {
  Scene s(30);
  t::spit(s.paths.device_pub(), "an old code\n");
  struct stat before{};
  ASSERT_EQ(::stat(s.paths.device_pub().c_str(), &before), 0);
  const std::vector<std::filesystem::path> leftovers = {
      s.paths.state_root / "pending" / (std::string(64, 'a') + ".tmp"),
      s.paths.state_root / "consumed.tmp",
      s.paths.state_root / "clauses/3.tmp",
      s.paths.children_dir() / "4242.usage.json.tmp",
      s.paths.children_dir() / "4242.extension.json.tmp",
  };
  for (const auto& p : leftovers) t::spit(p, "half");
  t::spit(s.paths.state_root / "pairing.json.tmp", "another program's");
  const auto slice = [&](std::uint32_t uid) {
    return s.paths.cgroup_root / ("user.slice/user-" + std::to_string(uid) + ".slice");
  };
  for (std::uint32_t uid : {4343u, 0u}) {
    std::filesystem::create_directories(slice(uid));
    t::spit(slice(uid) / "cgroup.freeze", "1\n");
  }
  auto done = s.run_in("observe", [](std::uint64_t passes) { return passes < 1; });
  ASSERT_TRUE(done);
  struct stat after{};
  ASSERT_EQ(::stat(s.paths.device_pub().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(t::slurp(s.paths.device_pub()).size(), 65u);
  EXPECT_FALSE(std::filesystem::exists(s.paths.state_root / "device.tmp"));
  for (const auto& p : leftovers) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(t::slurp(s.paths.state_root / "pairing.json.tmp"), "another program's");
  EXPECT_EQ(t::slurp(slice(4343) / "cgroup.freeze"), "0");
  EXPECT_EQ(t::slurp(slice(0) / "cgroup.freeze"), "1\n") << "never root's";
}

}  // namespace
