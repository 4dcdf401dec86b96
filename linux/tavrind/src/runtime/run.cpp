#include "tavrind/runtime/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/proto/apps.hpp"
#include "tavrin/schedule/buckets.hpp"
#include "tavrin/spine/broker.hpp"
#include "tavrin/spine/child_policy.hpp"
#include "tavrin/spine/enactors.hpp"
#include "tavrin/spine/enforce_mode.hpp"
#include "tavrin/spine/enforcer_runtime.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/spine/multi_child.hpp"
#include "tavrin/spine/standdown.hpp"
#include "tavrin/spine/usage_pool.hpp"
#include "tavrin/sys/approved.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/named_lock.hpp"
#include "tavrin/sys/persistence.hpp"
#include "tavrin/sys/signer.hpp"
#include "tavrin/transport/nip44.hpp"
#include "tavrind/app_inventory.hpp"
#include "tavrind/app_rules.hpp"
#include "tavrind/apps_policy.hpp"
#include "tavrind/dbus_service/bus.hpp"
#include "tavrind/dbus_service/channel.hpp"
#include "tavrind/dbus_service/event_sink.hpp"
#include "tavrind/dbus_service/interface.hpp"
#include "tavrind/dbus_service/signal_pump.hpp"
#include "tavrind/dbus_service/views.hpp"
#include "tavrind/device_limits.hpp"
#include "tavrind/enactors.hpp"
#include "tavrind/focus.hpp"
#include "tavrind/learning_apps.hpp"
#include "tavrind/local_adjust.hpp"
#include "tavrind/managed_guard.hpp"
#include "tavrind/script_opens.hpp"
#include "tavrind/site_app.hpp"
#include "tavrind/runtime/feeding.hpp"
#include "tavrind/runtime/guardian_worker.hpp"
#include "tavrind/runtime/instance_lock.hpp"
#include "tavrind/runtime/lock.hpp"
#include "tavrind/runtime/log.hpp"
#include "tavrind/runtime/pair_listener.hpp"
#include "tavrind/runtime/sessions.hpp"
#include "tavrind/runtime/status_events.hpp"
#include "tavrind/runtime/sweep.hpp"
#include "tavrind/runtime/user_installed.hpp"
#include "tavrind/runtime/timing.hpp"
#include "tavrind/runtime/usage_files.hpp"
#include "tavrind/state_file.hpp"
#include "tavrind/version.hpp"
#include "tavrind/web_content.hpp"

namespace tavrind::runtime {

namespace spine = tavrin::spine;
namespace sys = tavrin::sys;
namespace dto = tavrin::ipc::dto;
namespace text = tavrin::primitives::text;
using tavrin::primitives::PubKey;

namespace {

constexpr std::chrono::seconds kInventoryWait{5};
constexpr std::uint64_t kInventoryRetrySecs = 300;

// Why a guardian's "more time" cannot be used yet, as the request's detail
// says it (read by the guardian's side and the child's tray alike).
constexpr std::string_view kKeptUnreadable =
    "The time is kept for later: this account's limits can't be read, so it stays locked until they're fixed, and "
    "the time is added then.";
constexpr std::string_view kKeptNoChild =
    "The time is kept for later: no account on this computer is linked to this guardian yet, and the time is added "
    "once one is.";
// Grants handed to the paired child whose requests are yet to be told so;
// each guardian job takes them all.
constexpr std::size_t kMaxUnsettled = 1024;

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::seconds d) override { std::this_thread::sleep_for(d); }
};

std::string read_text(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// What is said once of an account that has limits and is not managed: why,
// and what makes it a child when anything can.
std::string unmanaged_line(std::string_view passwd, std::string_view group, std::string_view user,
                           std::uint32_t uid) {
  namespace mg = managed_guard;
  const std::string name = text::escaped_for_terminal(user);
  if (mg::standing_of(passwd, group, user, uid) == mg::Standing::NeverManaged)
    return fmt::format("tavrind: uid {} ({}) has limits but is an administrator account or outside the uids {}–{}, "
                       "which Tavrin never limits — NOT enforced",
                       uid, name, mg::kFirstManagedUid, mg::kLastManagedUid);
  return fmt::format("tavrind: uid {} ({}) has limits but isn't in the {} group — NOT enforced. {}", uid, name,
                     mg::kManagedGroup, mg::join_group_hint(name));
}

bool path_exists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> child_clause(sys::SystemLayer& system, const std::string& subject, std::string_view kind) {
  const auto code = sys::clause_store_code(kind);
  if (!code) return std::nullopt;
  auto rec = system.child_clause_store().get_child_clause(subject, *code);
  if (!rec || !*rec) return std::nullopt;
  return (*rec)->json;
}

std::vector<std::string> home_strings(const std::vector<fs::path>& homes) {
  std::vector<std::string> out;
  for (const auto& h : homes) out.push_back(h.string());
  return out;
}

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
};

// Everything start-up made and the loop keeps.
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
      seams_.make_facade = [](const tavrin::crypto::Bytes32& secret, const PubKey& guardian,
                              std::vector<std::string> relays) -> std::unique_ptr<GuardianFacade> {
        return std::make_unique<RealTransportFacade>(secret, guardian, std::move(relays));
      };
  }

  std::expected<void, std::string> start();
  std::expected<void, std::string> loop();

 private:
  // One pass; true when the daemon is to return.
  bool pass();
  bool act_on_release();
  void feed(const LoadedLimits& limits, std::string_view passwd, const ManagedRoster& roster, std::int64_t now);
  void publish_views(const LoadedLimits& limits,
                     const std::vector<spine::ChildDecision>& decisions, std::int64_t now);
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
  void full_pass_steps(std::string_view passwd, const ManagedRoster& roster, std::int64_t now);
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
  std::shared_ptr<dbus_service::Snapshots> snapshots_ = dbus_service::make_snapshots();
  LockState lock_;
  std::unique_ptr<ActingSetup> acting_;
  web_content::WebContentEnforcer web_;
  std::optional<tavrin::crypto::Bytes32> conversation_key_;
  site_app::BrowserBinaries binaries_ = site_app::BrowserBinaries::installed();
  RealProcessSignaller signaller_;
  // Where the next sweep goes on from when the last one ran out of time.
  SweepCursor sweep_cursor_;
  // When each process still standing was first sent SIGTERM.
  SignalHistory signal_history_;
  // Which interpreters opened a blocked script, as the kernel told.
  script_opens::ScriptOpens script_opens_;
  std::unique_ptr<script_opens::RealOpenWatch> open_watch_;
  // The X servers of the current pass, found once for all its probes.
  XServerScan x_scan_;
  DisplayFailureNotes display_notes_;  // the display look-ups' failures, told once a run
  focus::WindowPidCache window_pids_;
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
  device_limits::ChildConfigCache limits_files_;
  UserTables users_;
  LedgerFiles ledger_files_{seams_.paths.children_dir()};
  // Per-pass maps that later steps read.
  std::map<std::string, std::optional<std::uint32_t>, std::less<>> limits_uids_;  // each limits file's user
  std::map<std::uint32_t, local_adjust::AdjustRecord> adjust_records_;            // as fed, for the views
  std::vector<std::pair<std::uint32_t, spine::EffectivePolicy>> children_;
  std::map<std::uint32_t, tavrin::schedule::GrantBuckets> bucket_policies_;
  std::map<std::uint32_t, std::vector<dto::AskFirstAppView>> ask_first_;
  std::map<std::uint32_t, std::vector<tavrin::proto::LearningApp>> site_learning_;
  bool learning_runtime_ = false;
  // Declared last: destroyed first, so a job in hand ends before what it uses.
  std::unique_ptr<GuardianWorker> worker_;
};

std::expected<void, std::string> Daemon::start() {
  const auto& paths = seams_.paths;
  // One daemon at a time, decided before any file is read or written. A
  // lock that cannot be tried at all (a broken runtime directory) does not
  // stop the daemon: enforcing beside a possible twin is better than not
  // enforcing.
  // A refused daemon says only that: it never started.
  auto claim = InstanceLock::take(paths.run_dir, ::getpid());
  if (auto* held = std::get_if<InstanceLock::Held>(&claim)) return std::unexpected(instance_held_line(*held));
  log_line("tavrind: starting — broker spine for org.quorvel.tavrind");
  if (auto* broken = std::get_if<InstanceLock::Broken>(&claim)) {
    log_line(fmt::format("tavrind: cannot take the one-daemon lock in {} ({}); carrying on", paths.run_dir.string(),
                         text::os_error(broken->err)));
  } else {
    instance_.emplace(std::move(std::get<InstanceLock>(claim)));
  }

  // The machine key: the one fatal failure.
  auto secret = sys::RealMachineSigner::load_or_create_secret(config_.machine_key_path);
  if (!secret) return std::unexpected("machine key: " + secret.error().to_string());
  secret_ = *secret;

  // The device code, replaced at every start: a kill mid-write leaves
  // the old file whole. A failed write is not reported.
  if (auto code = spine::device_code::device_pairing_code(secret_.bytes)) {
    (void)sys::fsutil::atomic_write(paths.device_pub(), *code + "\n");
    log_line("tavrind: device pairing code (enter in MyTavrin): " + *code);
  }

  // The system layer and the mode. Nothing writes the stores yet:
  // what a kill left half-written in them goes first.
  sys::remove_leftover_tmps(paths.state_root);
  remove_leftover_ledger_tmps(paths.children_dir());
  system_ = seams_.make_system();
  mode_ = spine::enforce_mode::from_env();
  log_line(fmt::format("tavrind: enforce mode = {}", spine::enforce_mode_word(mode_)));

  acting_ = std::make_unique<ActingSetup>(*seams_.runner);
  acting_->sessions.proc = paths.proc;
  acting_->sessions.tty_active = paths.tty0_active;
  acting_->sessions.scan = &x_scan_;
  acting_->sessions.notes = &display_notes_;
  acting_->random_source = paths.urandom;
  acting_->lock_bin = paths.lock_bin.string();

  // The first inventory scan, over the managed users' homes.
  {
    const std::string passwd = read_text(paths.passwd);
    const std::string group = read_text(paths.group);
    const auto roster = ManagedRoster::from_system(passwd, group);
    refresh_inventory(passwd, roster, system_->clock().now_utc(), /*at_startup=*/true);
  }

  // A stored content clause is locked down before anything else runs.
  web_.on_startup(*system_, mode_);

  // Paired or not, for the process's life.
  pairing_ = load_pairing(*system_);
  if (pairing_) {
    subject_hex_ = pairing_->subject_pubkey.to_hex();
    loop_facade_ = seams_.make_facade(secret_.bytes, pairing_->guardian_pubkey, pairing_->relays);
    if (auto key = tavrin::transport::nip44::conversation_key(secret_.bytes, pairing_->guardian_pubkey.bytes))
      conversation_key_ = key->bytes;
    auto runtime = spine::make_shared_runtime(spine::EnforcerRuntime::create(*system_, "UTC"));
    if (auto text = sys::fsutil::read_file(held_file())) held_ = held_from_json(*text);
    auto broker_facade = seams_.make_facade(secret_.bytes, pairing_->guardian_pubkey, pairing_->relays);
    auto broker_system = seams_.make_system();
    spine::EnactorRegistry registry;
    registry.register_enactor(
        std::make_unique<enactors::InstallFlatpakEnactor>(std::make_unique<sys::effects::RealFlatpakOps>()));
    registry.register_enactor(std::make_unique<enactors::ExecAllowEnactor>(
        std::make_unique<sys::effects::RealApprovedExecStore>(paths.state_root),
        std::make_unique<sys::effects::RealTrustDb>()));
    auto time_extend = std::make_unique<spine::TimeExtendEnactor>(runtime);
    time_extend->with_inbox(inbox_);
    registry.register_enactor(std::move(time_extend));
    registry.register_enactor(std::make_unique<spine::AppOpenEnactor>());
    auto channel = dbus_service::make_id_channel();
    updates_.emplace(std::move(channel.receiver));
    broker_ = std::make_shared<spine::Broker>(std::move(broker_system), std::move(broker_facade),
                                              std::make_unique<tavrin::transport::RealEntropy>(paths.urandom.string()),
                                              std::move(registry),
                                              std::make_unique<dbus_service::ChannelEventSink>(std::move(channel.sender)),
                                              pairing_->subject_pubkey);
    broker_->hold_time_with(hold_);
    worker_ = std::make_unique<GuardianWorker>();
    log_line("tavrind: paired — guardian grants + per-child limits enforced");
  } else {
    log_line(fmt::format("tavrind: not paired — per-child device-only enforcement (limits in {})",
                         config_.limits_dir.string()));
  }
  // The listener answers an invite minted while paired too ("connect a
  // different phone"); it queries only while a token is current.
  pair_listener_due_ = seams_.start_pair_listener;
  start_side_tasks();

  // The bus service; without a bus the daemon enforces all the same.
  auto bus = dbus_service::serve(broker_, snapshots_, dbus_service::ServiceFiles{paths.passwd, paths.group});
  if (!bus) {
    log_line(fmt::format("tavrind: D-Bus serve unavailable ({}); enforcing headless", bus.error()));
    updates_.reset();
  } else {
    bus_ = std::move(*bus);
    log_line("tavrind: serving org.quorvel.Tavrin1 on the system bus");
  }
  start_side_tasks();

  // Enforcement starts from a thawed, unlocked machine.
  {
    const auto roster = ManagedRoster::from_system(read_text(paths.passwd), read_text(paths.group));
    thaw_all(*system_, roster, lock_);
    // A child frozen by an earlier daemon who has left the managed group
    // since: no pass would thaw them.
    thaw_unmanaged_slices(*system_, paths.cgroup_root, roster);
  }

  // Loop timing.
  timing_.emplace(config_.tick_secs);
  charge_.emplace(config_.tick_secs);
  return {};
}

void Daemon::refresh_inventory(std::string_view passwd, const ManagedRoster& roster, std::uint64_t now,
                               bool at_startup) {
  const auto& paths = seams_.paths;
  app_inventory::Dirs dirs;
  dirs.system_apps = paths.apps_dir.string();
  dirs.flatpak_apps = paths.flatpak_apps_dir.string();
  dirs.command_dirs.clear();
  for (const auto& d : paths.program_dirs) dirs.command_dirs.push_back(d.string());
  auto homes = home_strings(managed_home_dirs(passwd, roster));
  const std::uint64_t kept = inventory_.fingerprint;
  const bool rescan_always = at_startup || inventory_.apps.empty();
  struct Answer {
    std::uint64_t fingerprint;
    std::optional<std::vector<tavrin::proto::AppRef>> apps;
  };
  auto answer = within<Answer>(kInventoryWait, [homes, dirs, kept, rescan_always] {
    Answer a{app_inventory::dirs_fingerprint(homes, dirs), std::nullopt};
    if (rescan_always || a.fingerprint != kept) a.apps = app_inventory::scan(homes, dirs);
    return a;
  });
  if (!answer) {
    inventory_.retry_at = now + kInventoryRetrySecs;
    if (at_startup)
      log_line(fmt::format("tavrind: app inventory did not answer within {}s at startup — carrying on without it; "
                           "will retry",
                           kInventoryWait.count()));
    else
      log_line(fmt::format("tavrind: app inventory did not answer within {}s — keeping the previous list, retrying "
                           "in {}s",
                           kInventoryWait.count(), kInventoryRetrySecs));
    return;
  }
  inventory_.fingerprint = answer->fingerprint;
  if (answer->apps) inventory_.apps = std::move(*answer->apps);
  inventory_.known = true;
}

bool Daemon::act_on_release() {
  if (!release_.load()) return false;
  log_line("tavrind: guardian RELEASE applied — this device is no longer managed; restarting unpaired");
  sys::process::Command cmd;
  cmd.program = "systemctl";
  cmd.args = {"try-restart", "tavrind.service"};
  cmd.out = sys::process::Stdio::Null;
  cmd.err = sys::process::Stdio::Null;
  (void)seams_.runner->run(cmd);
  return true;
}

void Daemon::start_guardian_job(std::vector<StatusSend> statuses, bool act) {
  if (!worker_) return;
  GuardianJob job;
  job.broker = broker_;
  job.status = loop_facade_.get();
  job.statuses = std::move(statuses);
  job.act_on_release = act;
  // Grants given while their time could be used are settled; while it
  // cannot, they wait with the rest.
  const bool settle = !applied_grants_.empty() && !hold_->get();
  if (settle) {
    job.settled = applied_grants_;
    job.settled_at = system_->clock().now_utc();
  }
  if (worker_->try_start([this, job = std::move(job)] { run_guardian_job(job, release_); }) && settle)
    applied_grants_.clear();
}

std::optional<std::string> Daemon::grant_hold(std::optional<std::uint32_t> uid, const ManagedRoster& roster,
                                              std::int64_t now) {
  if (uid) {
    const auto r = enforcers_.remaining(*uid, now);
    if (r && r->locked && r->reason == tavrin::schedule::LockReason::Malformed) return std::string(kKeptUnreadable);
    return std::nullopt;
  }
  // The pairing's child is in a file that cannot be read, as far as can be
  // told: a managed child's file that cannot.
  for (const auto& file : limits_files_.unreadable()) {
    const auto u = users_.uid_for_user(file.stem);
    if (u && roster.is_lockable(*u)) return std::string(kKeptUnreadable);
  }
  return std::string(kKeptNoChild);
}

void Daemon::feed(const LoadedLimits& limits, std::string_view passwd, const ManagedRoster& roster, std::int64_t now) {
  auto& store = system_->child_clause_store();
  bucket_policies_.clear();
  ask_first_.clear();
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    if (!uid || !roster.is_lockable(*uid) || !config.subject) continue;
    if (auto text = child_clause(*system_, *config.subject, "buckets"))
      if (auto b = parse_buckets(*text)) bucket_policies_.insert_or_assign(*uid, std::move(*b));
    if (auto text = child_clause(*system_, *config.subject, "apps")) {
      auto apps = apps_policy::ask_first_apps_from_apps(*text, inventory_.apps, now);
      if (!apps.empty()) {
        std::vector<dto::AskFirstAppView> views;
        for (auto& a : apps) views.push_back({std::move(a.pkg), std::move(a.label)});
        ask_first_.insert_or_assign(*uid, std::move(views));
      }
    }
  }
  for (const auto& [uid, policy] : children_) {
    auto it = bucket_policies_.find(uid);
    if (it == bucket_policies_.end())
      enforcers_.set_buckets_policy(uid, std::nullopt, std::nullopt);
    else
      enforcers_.set_buckets_policy(uid, it->second.tz, it->second.week_start);
  }
  const auto now_u = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    if (!uid || !config.subject) continue;
    enforcers_.set_consolidated(*uid, spine::usage_pool::load_consolidated(store, *config.subject));
    enforcers_.set_stand_down(*uid, spine::standdown::stand_down_now(store, *config.subject, now_u));
  }
  if (pairing_) {
    const auto uid = inbox_uid(limits, subject_hex_, passwd);
    if (uid) {
      auto pending = std::exchange(held_, {});
      if (!pending.empty()) {
        std::error_code ec;
        fs::remove(held_file(), ec);
      }
      for (auto& p : inbox_->take_all()) pending.push_back(std::move(p));
      apply_pending(enforcers_, *uid, pending);
      // The grant is enacted and its request will not come again: its time
      // is saved now rather than at the next full pass.
      if (const auto* e = enforcers_.find(*uid); e && !pending.empty())
        ledger_files_.save_extension(*uid, e->extension().snapshot());
      for (const auto& p : pending)
        if (applied_grants_.size() < kMaxUnsettled) applied_grants_.push_back(p.grant_id);
    } else if (auto fresh = inbox_->take_all(); !fresh.empty()) {
      // No child to give them to: kept, on disk too, for when there is.
      for (auto& p : fresh) held_.push_back(std::move(p));
      if (auto saved = sys::fsutil::atomic_write(held_file(), held_to_json(held_), {.mode = 0600}); !saved)
        log_line(fmt::format("tavrind: can't keep {} ({}); the time granted waits in memory only",
                             held_file().string(), saved.error().to_string()));
    }
    hold_->set(grant_hold(uid, roster, now));
  }
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    if (!uid || !config.subject) continue;
    auto text = child_clause(*system_, *config.subject, "gift");
    if (!text) continue;
    auto it = bucket_policies_.find(*uid);
    if (auto line = feed_gift(enforcers_, *uid, *text, now, it == bucket_policies_.end() ? nullptr : &it->second))
      log_line(*line);
  }
  adjust_records_.clear();
  for (const auto& [uid, policy] : children_) {
    const auto& record = adjust_records_[uid] =
        local_adjust::AdjustRecord::load_file(seams_.paths.adjust_dir / fmt::format("{}.json", uid));
    if (record.entries.empty()) continue;
    if (auto n = local_adjust::apply_to(enforcers_, uid, now, record); n != 0)
      log_line(fmt::format("tavrind: local adjustment — {:+}m for uid {}", n, uid));
  }
}

void Daemon::lock_unreadable(const ManagedRoster& roster) {
  std::map<std::string, std::string> logged;
  for (const auto& file : limits_files_.unreadable()) {
    const auto uid = users_.uid_for_user(file.stem);
    if (!uid || !roster.is_lockable(*uid)) continue;
    if (std::any_of(children_.begin(), children_.end(), [&](const auto& c) { return c.first == *uid; })) continue;
    // The agreed limits are unknown: the child is locked as for a zone that
    // does not read, rather than freed.
    children_.emplace_back(*uid, spine::child_policy::unreadable_limits());
    auto last = unreadable_logged_.find(file.stem);
    if (last == unreadable_logged_.end() || last->second != file.message)
      log_line(fmt::format("tavrind: can't read {} ({}) — uid {} locked until the file is fixed", file.path.string(),
                           file.message, *uid));
    logged.emplace(file.stem, file.message);
  }
  unreadable_logged_ = std::move(logged);
}

std::optional<std::uint32_t> Daemon::uid_of(std::string_view user) const {
  auto it = limits_uids_.find(user);
  return it == limits_uids_.end() ? std::nullopt : it->second;
}

void Daemon::publish_views(const LoadedLimits& limits,
                           const std::vector<spine::ChildDecision>& decisions, std::int64_t now) {
  const std::string state_dir = seams_.paths.state_dir.string();
  std::optional<bool> state_dir_ready;  // looked at for the first file of the pass
  snapshots_->with([&](std::map<std::uint32_t, dto::TimeLeftView>& map) {
    map.clear();
    for (const auto& [uid, policy] : children_) {
      // The tick has just evaluated each child at `now`.
      auto decided = std::find_if(decisions.begin(), decisions.end(), [&](const auto& d) { return d.uid == uid; });
      const auto* evaluated = decided == decisions.end() ? nullptr : spine::evaluation_of(*decided);
      auto remaining = evaluated ? std::optional(*evaluated) : enforcers_.remaining(uid, now);
      if (!remaining) continue;
      auto view = dbus_service::remaining_to_view(*remaining, now);
      if (policy.learning && !policy.learning->paused.value_or(false))
        view.learning_today_seconds = enforcers_.learning_today(uid, now);
      view.used_today_seconds = enforcers_.used_today(uid, now);
      if (auto it = bucket_policies_.find(uid); it != bucket_policies_.end())
        for (const auto& b : it->second.buckets)
          view.buckets.push_back(bucket_view(b, it->second.is_paused(),
                                             enforcers_.app_bucket_today(uid, b.id, now).value_or(0),
                                             enforcers_.app_bucket_week(uid, b.id, now).value_or(0),
                                             enforcers_.bucket_extra(uid, b.id, now).value_or(0)));
      if (auto it = ask_first_.find(uid); it != ask_first_.end()) view.ask_first = it->second;
      // An ask goes nowhere without a guardian: the trays offer none.
      view.paired = broker_ != nullptr;
      if (const auto& user = users_.user_for_uid(uid)) {
        state_file::PublishedState st;
        st.user = *user;
        st.at = now;
        st.time_left = view;
        auto fed = adjust_records_.find(uid);
        st.local_adjust_minutes = local_adjust::net_minutes_today(
            enforcers_, uid, now,
            fed != adjust_records_.end()
                ? fed->second
                : local_adjust::AdjustRecord::load_file(seams_.paths.adjust_dir / fmt::format("{}.json", uid)));
        st.paired = std::any_of(limits.begin(), limits.end(),
                                [&](const auto& l) { return l.first == *user && l.second.subject.has_value(); });
        if (!state_dir_ready) state_dir_ready = state_file::prepare_dir(state_dir);
        if (*state_dir_ready) state_file::publish_prepared(st, state_dir);
      }
      map.insert_or_assign(uid, std::move(view));
    }
  });
}

std::map<std::uint32_t, std::vector<std::string>> Daemon::blocked_apps(const LoadedLimits& limits,
                                                                       const ManagedRoster& roster, std::int64_t now) {
  std::vector<std::string> ids;
  for (const auto& a : inventory_.apps) ids.push_back(a.pkg);
  BlockedMap out;
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    if (!uid || !roster.is_lockable(*uid) || !config.subject) continue;
    auto rules = child_clause(*system_, *config.subject, "apprules");
    auto apps = child_clause(*system_, *config.subject, "apps");
    auto it = bucket_policies_.find(*uid);
    auto blocked = blocked_apps_for_child(rules ? std::optional<std::string_view>(*rules) : std::nullopt,
                                          apps ? std::optional<std::string_view>(*apps) : std::nullopt, ids,
                                          it == bucket_policies_.end() ? nullptr : &it->second,
                                          tavrin::schedule::BucketContext{enforcers_, *uid, now});
    if (!blocked.empty()) out[*uid] = std::move(blocked);
  }
  return out;
}

std::vector<StatusSend> Daemon::due_statuses(const LoadedLimits& limits, std::int64_t now) {
  std::vector<StatusSend> out;
  if (!loop_facade_) return out;
  for (const auto& [uid, policy] : children_) {
    std::optional<PubKey> subject;
    for (const auto& [user, config] : limits) {
      if (uid_of(user) != uid || !config.subject) continue;
      if (auto k = PubKey::from_hex(*config.subject)) subject = *k;
      break;
    }
    if (!subject) continue;
    StatusInputs in;
    in.subject = *subject;
    in.machine = loop_facade_->machine_pubkey();
    in.now = now;
    in.uid = uid;
    in.policy = &policy;
    auto b = bucket_policies_.find(uid);
    in.buckets = b == bucket_policies_.end() ? nullptr : &b->second;
    in.site_runtime_missing = site_learning_.contains(uid) && !learning_runtime_;
    in.inventory = &inventory_.apps;
    in.version_code = version::version_code();
    auto payload = build_child_status(enforcers_, in);
    if (!payload) continue;
    auto cached = status_cache_.find(uid);
    if (status_unchanged(cached == status_cache_.end() ? nullptr : &cached->second, *payload, now)) continue;
    out.push_back({uid, payload->to_json(), payload->ts});
    status_cache_.insert_or_assign(uid, std::move(*payload));
  }
  return out;
}

void Daemon::start_side_tasks() {
  if (pair_listener_due_) pair_listener_due_ = !spawn_pair_listener(secret_.bytes, config_.limits_dir);
  // The notices wait in the channel until the signal task takes them.
  if (bus_ && broker_ && updates_) {
    auto rx = std::make_shared<dbus_service::IdReceiver>(std::move(*updates_));
    updates_.reset();
    auto pump = tavrin::sys::threads::start_detached("request-update signals", [bus = bus_, broker = broker_, rx] {
      try {
        dbus_service::signal_pump(*bus, broker, std::move(*rx));
      } catch (const std::exception& e) {
        log_line(fmt::format("tavrind: request-update signals stopped ({})", e.what()));
      } catch (...) {
        log_line("tavrind: request-update signals stopped (unknown failure)");
      }
    });
    if (!pump) updates_.emplace(std::move(*rx));
  }
}

void Daemon::full_pass_steps(std::string_view passwd, const ManagedRoster& roster, std::int64_t now) {
  start_side_tasks();
  const auto now_u = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  // The ledgers, each file only when its text changed.
  for (const auto& snap : enforcers_.snapshots()) {
    ledger_files_.save_usage(snap.uid, snap.usage);
    ledger_files_.save_extension(snap.uid, snap.extension);
  }
  // The inventory, once its retry time has come.
  if (now_u >= inventory_.retry_at) refresh_inventory(passwd, roster, now_u, /*at_startup=*/false);
}

bool Daemon::pass() {
  const auto& paths = seams_.paths;
  const bool full = timing_->begin_pass();
  x_scan_.forget();
  auto& clock = system_->clock();
  const std::uint64_t now_u = clock.now_utc();
  const std::uint64_t awake = charge_->observe(now_u, clock.suspended_secs());
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_u, INT64_MAX));
  // A release the guardian worker applied on an earlier pass.
  if (act_on_release()) return true;

  const std::string passwd = passwd_file_.read(paths.passwd).value_or(std::string());
  const std::string group = group_file_.read(paths.group).value_or(std::string());
  if (text::trim(passwd).empty() || text::trim(group).empty()) {
    log_line("tavrind: /etc/passwd or /etc/group unreadable this tick — preserving enforcement state");
    return false;
  }
  users_.refresh(passwd, group);
  const ManagedRoster& roster = users_.roster();

  if (path_exists(paths.pause_flag)) {
    thaw_all(*system_, roster, lock_);
    // The guardian is still heard while paused; a release is not acted on.
    if (full) start_guardian_job({}, /*act=*/false);
    return false;
  }

  // Enforcers in step with the limits files.
  const LoadedLimits& limits = limits_files_.load(config_.limits_dir);
  limits_uids_.clear();
  for (const auto& [user, config] : limits) limits_uids_.emplace(user, users_.uid_for_user(user));
  children_.clear();
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    if (!uid) continue;
    std::vector<std::pair<std::uint16_t, std::string>> clauses;
    if (config.subject)
      if (auto listed = system_->child_clause_store().clauses_for(*config.subject)) clauses = std::move(*listed);
    auto policy = spine::child_policy::resolve_effective(clauses, config.limits, config.learning);
    if (!roster.is_lockable(*uid)) {
      if (unmanaged_warned_.insert(*uid).second) log_line(unmanaged_line(passwd, group, user, *uid));
      continue;
    }
    children_.emplace_back(*uid, std::move(policy));
  }
  lock_unreadable(roster);
  enforcers_.sync(children_, now, usage_loader(paths.children_dir()), extension_loader(paths.children_dir()));

  // Each child's bucket policy, other devices' usage, stand-down, gifts and
  // local adjustments; the extension inbox into the paired child.
  feed(limits, passwd, roster, now);

  // The active child and what governs its windows.
  const auto active = active_session_uid(*seams_.runner);
  std::vector<tavrin::proto::LearningApp> learning;
  tavrin::schedule::GrantBuckets bucket_clause;
  std::vector<std::string> rule_apps, clause_apps;
  bool named = false;
  if (active) {
    learning = enforcers_.learning_apps(*active);
    if (auto it = bucket_policies_.find(*active); it != bucket_policies_.end()) bucket_clause = it->second;
    for (const auto& [user, config] : limits) {
      if (uid_of(user) != *active) continue;
      if (config.subject) {
        rule_apps = app_rules::rule_pkgs(child_clause(*system_, *config.subject, "apprules"));
        if (auto text = child_clause(*system_, *config.subject, "apps"))
          if (auto value = tavrin::primitives::json::parse_value(*text))
            if (auto apps = tavrin::proto::GrantApps::from_value(*value); apps && !apps->paused.value_or(false)) {
              clause_apps = apps->blocked;
              clause_apps.insert(clause_apps.end(), apps->allowed.begin(), apps->allowed.end());
            }
      }
      break;
    }
    for (const auto& [uid, policy] : children_)
      if (uid == *active && policy.budget && policy.budget->model == tavrin::schedule::TimeModel::Named) named = true;
  }
  // The focused window, looked up only when something governs it. Both
  // probes' lookups share one pass's lookup time.
  const focus::ProbeEnv probe{.runner = *seams_.runner,
                              .binaries = binaries_,
                              .proc = paths.proc,
                              .lookups_until = tavrin::sys::real_steady_clock().now() + focus::kPassLookupTime};
  const SessionPaths session_paths{paths.proc, paths.tty0_active, &x_scan_, &display_notes_};
  // A window the probes could not read, or no focused window at all, counts as
  // the bucket apps the child runs.
  const focus::UnreachedBuckets running = [&]() -> std::vector<std::string> {
    if (!active) return {};
    return running_bucket_ids(*active, bucket_clause,
                              RunningScanEnv{.proc = paths.proc, .snapshot = &x_scan_.snapshot(paths.proc)});
  };
  auto tell_lookup_failure = [&](const std::optional<std::string>& why) {
    if (why)
      log_line(fmt::format("tavrind: a window lookup failed ({}); such windows are asked again on later passes, and "
                           "until then the buckets of the apps the child runs are charged",
                           *why));
  };
  focus::FocusedTick focused;
  if (!learning.empty() || !rule_apps.empty() || !clause_apps.empty() || !bucket_clause.buckets.empty()) {
    if (auto x = active_session_x(*seams_.runner, session_paths)) {
      const auto user_installed = user_installed_for_classify(inventory_.known, inventory_.apps);
      const auto governed = focus::governed_pkgs(learning, bucket_clause, rule_apps, clause_apps);
      focused = focus::attribute_tick(x->display, x->auth, learning, bucket_clause, user_installed, governed, probe,
                                      running, window_pids_.failure_told);
      tell_lookup_failure(focused.lookup_failure);
    } else {
      // No display is known to be the session's (logind records none, or
      // no server of the daemon's own serves it): no window can be read.
      focused.unread = running();
    }
  }
  const auto& attribution = focused.attribution;
  // The charge: a "named" budget counts every open window's bucket, and the
  // windows a pass could not look up as the bucket apps the child runs. A
  // child whose session stayed frozen since the last pass is not charged.
  const bool charge = !(active && lock_.frozen.contains(*active));
  std::vector<spine::ChildDecision> decisions;
  if (named) {
    std::vector<std::string> open;
    if (auto x = active_session_x(*seams_.runner, session_paths)) {
      auto found =
          focus::open_bucket_ids_tick(x->display, x->auth, bucket_clause, std::move(window_pids_), probe, running);
      window_pids_ = std::move(found.cache);
      tell_lookup_failure(found.lookup_failure);
      open = std::move(found.bucket_ids);
    } else {
      open = running();
    }
    decisions =
        enforcers_.tick_open(active, now, awake, attribution.learning, open, attribution.unrecognised, charge);
  } else {
    decisions = enforcers_.tick_open(active, now, awake, attribution.learning, focus::charged_buckets(focused),
                                     attribution.unrecognised, charge);
  }

  // Snapshots and state files.
  publish_views(limits, decisions, now);

  // Each child's learning sites, which the sweep spares.
  site_learning_.clear();
  {
    learning_apps::LearnPaths lp;
    lp.applications = paths.apps_dir;
    lp.manifests = paths.learn_dir();
    learning_runtime_ = learning_apps::RealLearnFs(lp, *seams_.runner).runtime_path().has_value();
  }
  for (const auto& [uid, policy] : children_) {
    std::vector<tavrin::proto::LearningApp> sites;
    for (auto& app : enforcers_.learning_apps(uid))
      if (app.kind == tavrin::proto::LearningAppKind::Site) sites.push_back(std::move(app));
    if (!sites.empty()) site_learning_[uid] = std::move(sites);
  }

  // Blocked apps and decisions: reported in observe mode, acted on otherwise.
  const auto blocked = blocked_apps(limits, roster, now);
  if (mode_ == spine::EnforceMode::Observe) {
    for (const auto& line : spine::enforce_mode::observe_lines(decisions, passwd)) log_line(line);
    for (const auto& line : observe_lines(blocked)) log_line(line);
  } else {
    DecisionPass dp;
    dp.passwd = passwd;
    dp.decisions = &decisions;
    dp.roster = &roster;
    dp.mode = mode_;
    dp.has_broker = broker_ != nullptr;
    dp.conversation_key = conversation_key_;
    dp.children = &children_;
    dp.enforcers = &enforcers_;
    dp.now = now;
    dp.thaw_every_unlocked = full;
    apply_child_decisions(*system_, *acting_, dp, lock_);
    // Run with both maps empty too, which costs nothing and clears the history.
    if (!open_watch_) open_watch_ = std::make_unique<script_opens::RealOpenWatch>(paths.proc);
    const auto ended = terminate_blocked_processes(
        blocked, site_learning_,
        SweepEnv{.signaller = signaller_,
                 .binaries = binaries_,
                 .proc = paths.proc,
                 .budget = kSweepBudget,
                 .cursor = &sweep_cursor_,
                 .history = &signal_history_,
                 .snapshot = &x_scan_.snapshot(paths.proc),
                 .opens = &script_opens_,
                 .open_watch = open_watch_.get()});
    if (const auto note = open_watch_->note()) log_line(*note);
    for (const auto& line : sweep_lines(ended, signal_history_)) log_line(line);
  }

  if (!full) return false;
  full_pass_steps(passwd, roster, now);
  // The guardian poll and the status events, on the worker.
  if (broker_ && !worker_->busy()) start_guardian_job(due_statuses(limits, now), /*act=*/true);
  // Learning launchers in step with every child's learning apps.
  {
    std::vector<tavrin::proto::LearningApp> desired;
    std::set<std::string> taken;
    for (auto uid : enforcers_.uids())
      for (auto& app : enforcers_.learning_apps(uid))
        if (taken.insert(app.id).second) desired.push_back(std::move(app));
    learning_apps::LearnPaths lp;
    lp.applications = paths.apps_dir;
    lp.manifests = paths.learn_dir();
    for (const auto& action : learning_apps::reconcile(desired, learning_apps::RealLearnFs(lp, *seams_.runner)))
      log_line("tavrind: learning launcher " + action.debug_text());
  }
  // Web content.
  web_.on_full_pass(*system_, mode_);
  return false;
}

std::expected<void, std::string> Daemon::loop() {
  for (;;) {
    if (pass()) return {};
    if (seams_.keep_going && !seams_.keep_going(timing_->passes())) return {};
    seams_.sleeper->sleep(timing_->nap());
  }
}

}  // namespace

std::optional<tavrin::transport::Pairing> load_pairing(sys::SystemLayer& system) {
  auto text = system.pairing_store().load();
  if (!text || !*text) return std::nullopt;
  auto p = tavrin::transport::Pairing::from_text(**text);
  if (!p) return std::nullopt;
  return std::move(*p);
}

std::expected<void, std::string> run(DaemonConfig config, RunSeams seams) {
  Daemon d(std::move(config), std::move(seams));
  if (auto s = d.start(); !s) return s;
  return d.loop();
}

}  // namespace tavrind::runtime
