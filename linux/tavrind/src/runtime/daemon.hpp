#pragma once
// The daemon's state between passes and the steps of a pass, shared by its
// start-up and its loop; nothing outside the daemon's runtime includes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/proto/apps.hpp"
#include "tavrin/schedule/buckets.hpp"
#include "tavrin/spine/broker.hpp"
#include "tavrin/spine/child_policy.hpp"
#include "tavrin/spine/enactors.hpp"
#include "tavrin/spine/enforce_mode.hpp"
#include "tavrin/spine/enforcer_runtime.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/spine/multi_child.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/named_lock.hpp"
#include "tavrin/sys/persistence.hpp"
#include "tavrin/sys/signer.hpp"
#include "tavrind/dbus_service/bus.hpp"
#include "tavrind/dbus_service/channel.hpp"
#include "tavrind/dbus_service/interface.hpp"
#include "tavrind/policy/device_limits.hpp"
#include "tavrind/policy/focus.hpp"
#include "tavrind/policy/local_adjust.hpp"
#include "tavrind/helpers/managed_guard.hpp"
#include "tavrind/proc/script_opens.hpp"
#include "tavrind/policy/site_app.hpp"
#include "tavrind/runtime/feeding.hpp"
#include "tavrind/runtime/guardian_worker.hpp"
#include "tavrind/helpers/instance_lock.hpp"
#include "tavrind/runtime/lock.hpp"
#include "tavrind/runtime/log.hpp"
#include "tavrind/runtime/pair_listener.hpp"
#include "tavrind/runtime/run.hpp"
#include "tavrind/runtime/sessions.hpp"
#include "tavrind/runtime/status_events.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "tavrind/runtime/user_installed.hpp"
#include "tavrind/runtime/timing.hpp"
#include "tavrind/runtime/usage_files.hpp"
#include "tavrind/policy/web_content.hpp"

namespace tavrind::runtime {

namespace spine = tavrin::spine;
namespace sys = tavrin::sys;
namespace dto = tavrin::ipc::dto;
using helpers::InstanceLock;
using helpers::instance_held_line;

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::seconds d) override { std::this_thread::sleep_for(d); }
};

// What the pass makes of the user database: the roster and the names and
// uids it looks up, made again only when the text changed.
class UserTables {
 public:
  void refresh(std::string_view passwd, std::string_view group) {
    if (made_ && passwd == passwd_ && group == group_) return;
    passwd_ = passwd;
    group_ = group;
    roster_ = ManagedRoster::from_system(passwd_, group_);
    made_ = true;
    uids_.clear();
    names_.clear();
  }
  const ManagedRoster& roster() const { return roster_; }
  std::optional<std::uint32_t> uid_for_user(std::string_view user) {
    auto it = uids_.find(user);
    if (it == uids_.end())
      it = uids_.emplace(std::string(user), spine::local_limits::uid_for_user(passwd_, user)).first;
    return it->second;
  }
  const std::optional<std::string>& user_for_uid(std::uint32_t uid) {
    auto it = names_.find(uid);
    if (it == names_.end()) it = names_.emplace(uid, spine::local_limits::user_for_uid(passwd_, uid)).first;
    return it->second;
  }

 private:
  std::string passwd_, group_;
  bool made_ = false;
  ManagedRoster roster_;
  std::map<std::string, std::optional<std::uint32_t>, std::less<>> uids_;
  std::map<std::uint32_t, std::optional<std::string>> names_;
};

struct Inventory {
  std::uint64_t fingerprint = 0;
  std::vector<tavrin::proto::AppRef> apps;
  bool known = false;
  std::uint64_t retry_at = 0;
  // The last try could not start its scan (no thread); said once until one
  // starts again.
  bool not_started = false;
};

// What one pass has learnt that its later steps read.
struct PassState {
  bool full = false;
  std::int64_t now = 0;
  std::uint64_t awake = 0;
  std::string passwd, group;
  // users_' roster and limits_files_' answer, as read this pass.
  const ManagedRoster* roster = nullptr;
  const LoadedLimits* limits = nullptr;
  std::vector<spine::ChildDecision> decisions;
};

// The active child and what governs its windows, for the focus and charge
// steps of one pass.
struct ActiveWindows {
  std::optional<std::uint32_t> uid;
  std::vector<tavrin::proto::LearningApp> learning;
  tavrin::schedule::GrantBuckets bucket_clause;
  std::vector<std::string> rule_apps, clause_apps;
  // The child's budget counts every open window's bucket.
  bool named = false;
  // Both probes' lookups share one pass's lookup time.
  std::optional<policy::focus::ProbeEnv> probe;
  SessionPaths session;
  policy::focus::FocusedTick focused;
};

class Daemon {
 public:
  Daemon(DaemonConfig config, RunSeams seams) : config_(std::move(config)), seams_(std::move(seams)) {
    if (!seams_.sleeper) seams_.sleeper = &real_sleeper_;
    if (!seams_.runner) seams_.runner = &sys::process::system_runner();
    if (!seams_.make_system) {
      const auto effects = seams_.paths.effect_paths();
      seams_.make_system = [effects] { return std::make_unique<sys::RealSystem>(effects, /*immutable=*/true); };
    }
    if (!seams_.make_facade)
      seams_.make_facade = [](const tavrin::crypto::Bytes32& secret, const tavrin::primitives::PubKey& guardian,
                              std::vector<std::string> relays) -> std::unique_ptr<GuardianFacade> {
        return std::make_unique<RealTransportFacade>(secret, guardian, std::move(relays));
      };
  }

  std::expected<void, std::string> start();
  std::expected<void, std::string> loop();

 private:
  // One pass; true when the daemon is to return.
  bool pass();
  // The pass's clock and timing: whether it is a full pass, now, and the
  // awake seconds it may charge.
  PassState begin_pass();
  bool act_on_release();
  // The user database into `p` and the roster; false when it cannot be read
  // this pass, which then changes nothing.
  bool read_accounts(PassState& p);
  // While the pause flag stands: everyone thawed, the guardian still heard
  // on full passes; true when it stands and the pass ends here.
  bool hold_while_paused(const PassState& p);
  // The enforcers in step with the limits files, each child's clauses and
  // the roster; fills limits_uids_ and children_ for the later steps.
  void sync_enforcers(PassState& p);
  void feed(const LoadedLimits& limits, std::string_view passwd, const ManagedRoster& roster, std::int64_t now);
  // The active child and what governs its windows, and the focused window
  // when anything does; relies on the enforcers fed this pass.
  ActiveWindows active_child_windows(const PassState& p);
  // The buckets of the apps the active child runs, for windows no probe read.
  std::vector<std::string> running_buckets(const ActiveWindows& w);
  // One tick of every enforcer, charging the active child's windows; the
  // decisions go into `p`.
  void charge(PassState& p, ActiveWindows& w);
  void publish_views(const LoadedLimits& limits,
                     const std::vector<spine::ChildDecision>& decisions, std::int64_t now);
  // Each child's learning sites, which the sweep spares and the statuses
  // report; relies on the enforcers fed this pass.
  void collect_learning_sites();
  // The decisions and the blocked apps: logged in observe mode, enacted and
  // swept otherwise; relies on the learning sites of this pass.
  void act(const PassState& p);
  // The full pass's work: side tasks, ledgers, inventory, the guardian job,
  // learning launchers and web content.
  void full_pass_work(const PassState& p);
  // The learning launchers in step with every child's learning apps.
  void reconcile_learning_launchers();
  std::optional<std::uint32_t> uid_of(std::string_view user) const;
  // Why granted time cannot be used now, for the paired child `uid` (none:
  // no readable limits file carries the pairing's child).
  std::optional<std::string> grant_hold(std::optional<std::uint32_t> uid, const ManagedRoster& roster,
                                        std::int64_t now);
  // Adds a managed child whose limits file cannot be read, locked; logs the
  // file once while it stays unreadable for the same reason.
  void lock_unreadable(const ManagedRoster& roster);
  std::map<std::uint32_t, std::vector<std::string>> blocked_apps(const LoadedLimits& limits, const ManagedRoster& roster,
                                                                 std::int64_t now);
  std::vector<StatusSend> due_statuses(const LoadedLimits& limits, std::int64_t now);
  void refresh_inventory(std::string_view passwd, const ManagedRoster& roster, std::uint64_t now, bool at_startup);
  void start_guardian_job(std::vector<StatusSend> statuses, bool act);
  // The pair listener and the request-update signals, each on a thread of
  // its own; what could not start yet is tried again on full passes.
  void start_side_tasks();

  DaemonConfig config_;
  RunSeams seams_;
  RealSleeper real_sleeper_;
  // Declared first: let go of last, after everything that writes.
  std::optional<InstanceLock> instance_;

  tavrin::sys::MachineSecret secret_;
  std::unique_ptr<sys::SystemLayer> system_;
  spine::EnforceMode mode_ = spine::EnforceMode::Enforce;
  Inventory inventory_;
  spine::MultiChildEnforcer enforcers_;
  std::shared_ptr<spine::ExtensionInbox> inbox_ = std::make_shared<spine::ExtensionInbox>();
  std::shared_ptr<spine::GrantHold> hold_ = std::make_shared<spine::GrantHold>();
  // Extensions taken from the inbox while no child could be given them,
  // kept in held_file() too until one can.
  std::vector<spine::PendingExtension> held_;
  fs::path held_file() const { return seams_.paths.state_root / "held-grants.json"; }
  // Request ids of grants the paired child has been given, until a guardian
  // job tells the broker (which settles those it kept for later).
  std::vector<std::string> applied_grants_;
  // Request ids of kept grants that ran out before they could be given,
  // until a guardian job tells the broker.
  std::vector<std::string> lapsed_grants_;
  // Those handed to the running guardian job, kept in held_file() until a
  // later job starts (the running one has ended), so that a daemon stopped
  // first tells them when it starts again.
  std::vector<std::string> settling_given_, settling_lapsed_;
  // Writes held_file() from the grants kept and the requests yet to be told;
  // removes it when there are none.
  void keep_held();
  std::shared_ptr<dbus_service::Snapshots> snapshots_ = dbus_service::make_snapshots();
  LockState lock_;
  std::unique_ptr<ActingSetup> acting_;
  policy::web_content::WebContentEnforcer web_;
  std::optional<tavrin::crypto::Bytes32> conversation_key_;
  policy::site_app::BrowserBinaries binaries_ = policy::site_app::BrowserBinaries::installed();
  RealProcessSignaller signaller_;
  // Where the next sweep goes on from when the last one ran out of time.
  SweepCursor sweep_cursor_;
  // When each process still standing was first sent SIGTERM.
  SignalHistory signal_history_;
  // Which interpreters opened a blocked script, as the kernel told.
  proc::ScriptOpens script_opens_;
  std::unique_ptr<proc::RealOpenWatch> open_watch_;
  // The X servers of the current pass, found once for all its probes.
  XServerScan x_scan_;
  DisplayFailureNotes display_notes_;  // the display look-ups' failures, told once a run
  policy::focus::WindowPidCache window_pids_;
  // The receiving end of the broker's request-update channel until the bus
  // service takes it; dropped headless, so that notices are discarded.
  std::optional<dbus_service::IdReceiver> updates_;
  std::shared_ptr<dbus_service::BusConnection> bus_;
  bool pair_listener_due_ = false;
  std::optional<tavrin::transport::Pairing> pairing_;
  std::string subject_hex_;
  std::unique_ptr<GuardianFacade> loop_facade_;
  StatusCache status_cache_;
  std::shared_ptr<spine::Broker> broker_;
  std::set<std::uint32_t> unmanaged_warned_;
  std::map<std::string, std::string> unreadable_logged_;  // stem → the reader's message last logged
  std::optional<LoopTiming> timing_;
  std::optional<AwakeCharge> charge_;
  std::atomic<bool> release_{false};
  // The user database and the limits directory, read again only when
  // changed, and what the pass makes of them.
  sys::fsutil::StampedText passwd_file_;
  sys::fsutil::StampedText group_file_;
  policy::device_limits::ChildConfigCache limits_files_;
  UserTables users_;
  LedgerFiles ledger_files_{seams_.paths.children_dir()};
  // Per-pass maps that later steps read.
  std::map<std::string, std::optional<std::uint32_t>, std::less<>> limits_uids_;  // each limits file's user
  std::map<std::uint32_t, policy::local_adjust::AdjustRecord> adjust_records_;            // as fed, for the views
  std::vector<std::pair<std::uint32_t, spine::EffectivePolicy>> children_;
  std::map<std::uint32_t, tavrin::schedule::GrantBuckets> bucket_policies_;
  std::map<std::uint32_t, std::vector<dto::AskFirstAppView>> ask_first_;
  std::map<std::uint32_t, std::vector<tavrin::proto::LearningApp>> site_learning_;
  bool learning_runtime_ = false;
  // Declared last: destroyed first, so a job in hand ends before what it uses.
  std::unique_ptr<GuardianWorker> worker_;
};

}  // namespace tavrind::runtime
