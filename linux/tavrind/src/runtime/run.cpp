/*
 * Runs the daemon's main loop, one pass at a time. Each pass reads accounts and limits, rebuilds
 * the child list and enforcers, feeds in clauses, grants, gifts and local adjustments, charges the
 * focused or open windows, then publishes views and acts on the resulting decisions. The order
 * matters: sync_enforcers fills children_ and limits_uids_, which feed, publish_views and act
 * read. charge fills PassState.decisions, which publish_views and act use. Guardian grants move
 * through held_, applied_grants_, lapsed_grants_ and the settling lists, and keep_held mirrors
 * them to a file so they survive a restart. The loop ends when a guardian release is acted on or
 * keep_going says stop.
 */
#include "tavrind/runtime/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sys/stat.h>

#include "daemon.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/standdown.hpp"
#include "tavrin/spine/usage_pool.hpp"
#include "tavrind/policy/app_rules.hpp"
#include "tavrind/policy/apps_policy.hpp"
#include "tavrind/dbus_service/views.hpp"
#include "tavrind/policy/learning_apps.hpp"
#include "tavrind/policy/state_file.hpp"
#include "tavrind/proc/exe_memory.hpp"
#include "tavrind/version.hpp"

namespace tavrind::runtime {

namespace text = tavrin::primitives::text;
using tavrin::primitives::PubKey;

namespace {

// Why a guardian's "more time" cannot be used yet, as the request's detail
// says it (read by the guardian's side and the child's tray alike).
constexpr std::string_view kKeptUnreadable =
    "The time is kept for later: this account's limits can't be read, so it stays locked until they're fixed, and "
    "the time is added then.";
constexpr std::string_view kKeptNoChild =
    "The time is kept for later: no account on this computer is linked to this guardian yet, and the time is added "
    "once one is.";
constexpr std::string_view kKeptNotManaged =
    "The time is kept for later: this account isn't a managed child on this computer now, and the time is added "
    "if it is again today.";
constexpr std::string_view kKeptLapsed =
    "The time was not added: the guardian's yes ran out while it waited, before this account could use it.";
// Grants handed to the paired child whose requests are yet to be told so;
// each guardian job takes them all.
constexpr std::size_t kMaxUnsettled = 1024;

// What is said once of an account that has limits and is not managed: why,
// and what makes it a child when anything can.
std::string unmanaged_line(std::string_view passwd, std::string_view group, std::string_view user,
                           std::uint32_t uid) {
  namespace mg = helpers::managed_guard;
  // The account name is escaped before it goes into a log line, so control characters in it cannot
  // affect the terminal.
  const std::string name = text::escaped_for_terminal(user);
  // Two cases: accounts that can never be managed get the uid-range message, and every other
  // unmanaged account gets the join-group hint.
  if (mg::standing_of(passwd, group, user, uid) == mg::Standing::NeverManaged)
    return fmt::format("tavrind: uid {} ({}) has limits but is an administrator account or outside the uids {}–{}, "
                       "which Tavrin never limits — NOT enforced",
                       uid, name, mg::kFirstManagedUid, mg::kLastManagedUid);
  return fmt::format("tavrind: uid {} ({}) has limits but isn't in the {} group — NOT enforced. {}", uid, name,
                     mg::kManagedGroup, mg::join_group_hint(name));
}

bool path_exists(const fs::path& p) {
  struct stat st{};
  // lstat, so a dangling symlink at the path still counts as present.
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<std::string> child_clause(sys::SystemLayer& system, const std::string& subject, std::string_view kind) {
  // An unknown clause kind, a store error and a missing record all give nullopt, so callers see
  // "no clause" alike.
  const auto code = sys::clause_store_code(kind);
  if (!code) return std::nullopt;
  auto rec = system.child_clause_store().get_child_clause(subject, *code);
  if (!rec || !*rec) return std::nullopt;
  return (*rec)->json;
}

void tell_lookup_failure(const std::optional<std::string>& why) {
  // Nothing is logged when there is no reason, so passes whose lookups succeed stay quiet.
  if (why)
    log_line(fmt::format("tavrind: a window lookup failed ({}); such windows are asked again on later passes, and "
                         "until then the buckets of the apps the child runs are charged",
                         *why));
}

}  // namespace


bool Daemon::act_on_release() {
  // release_ is set by the guardian job on an earlier pass. Returning true makes pass() report it,
  // and loop() then returns.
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
  // With no worker there is no job: grants stay queued and no statuses are sent.
  if (!worker_) return;
  GuardianJob job;
  job.broker = broker_;
  job.status = loop_facade_.get();
  job.statuses = std::move(statuses);
  job.act_on_release = act;
  // Grants given while their time could be used are settled; while it
  // cannot, they wait with the rest.
  const bool settle = !applied_grants_.empty() && !hold_->get();
  if (settle) job.settled = applied_grants_;
  // A lapse is final whatever holds the rest.
  job.lapsed = lapsed_grants_;
  job.lapsed_why = std::string(kKeptLapsed);
  job.settled_at = system_->clock().now_utc();
  // Copied before job is moved into the lambda, because the lists are needed after the move.
  std::vector<std::string> given = job.settled, lapsed = job.lapsed;
  // The queues change only when the worker accepts the job; a refused start leaves them all for
  // the next full pass.
  if (worker_->try_start([this, job = std::move(job)] { run_guardian_job(job, release_); })) {
    // The job before this one has ended: what it told is off the file.
    const bool told = !settling_given_.empty() || !settling_lapsed_.empty();
    settling_given_ = std::move(given);
    settling_lapsed_ = std::move(lapsed);
    if (settle) applied_grants_.clear();
    lapsed_grants_.clear();
    if (told) keep_held();
  }
}

void Daemon::keep_held() {
  // The file holds the union of held grants, the settling lists and the still-queued given and
  // lapsed ids.
  HeldGrants grants{held_, settling_given_, settling_lapsed_};
  grants.given.insert(grants.given.end(), applied_grants_.begin(), applied_grants_.end());
  grants.lapsed.insert(grants.lapsed.end(), lapsed_grants_.begin(), lapsed_grants_.end());
  // With nothing to keep, the file is removed (errors ignored), so an empty set never leaves a
  // stale file behind.
  if (grants.held.empty() && grants.given.empty() && grants.lapsed.empty()) {
    std::error_code ec;
    fs::remove(held_file(), ec);
    return;
  }
  if (auto saved = sys::fsutil::atomic_write(held_file(), held_grants_to_json(grants), {.mode = 0600}); !saved)
    log_line(fmt::format("tavrind: can't keep {} ({}); the time granted waits in memory only", held_file().string(),
                         saved.error().to_string()));
}

std::optional<std::string> Daemon::grant_hold(std::optional<std::uint32_t> uid, const ManagedRoster& roster,
                                              std::int64_t now) {
  if (uid) {
    // Out of the managed group (or never in it): there is no day to give
    // the time to until it is back in.
    if (enforcers_.find(*uid) == nullptr) return std::string(kKeptNotManaged);
    const auto r = enforcers_.remaining(*uid, now);
    if (r && r->locked && r->reason == tavrin::schedule::LockReason::Malformed) return std::string(kKeptUnreadable);
    return std::nullopt;
  }
  // The pairing's child is in a file that cannot be read, as far as can be
  // told: a managed child's file that cannot.
  for (const auto& file : limits_files_.unreadable()) {
    // file.stem is taken as the account name, so "kid.json" maps to the uid of user "kid".
    const auto u = users_.uid_for_user(file.stem);
    if (u && roster.is_lockable(*u)) return std::string(kKeptUnreadable);
  }
  return std::string(kKeptNoChild);
}

void Daemon::feed(const LoadedLimits& limits, std::string_view passwd, const ManagedRoster& roster, std::int64_t now) {
  auto& store = system_->child_clause_store();
  // Both maps are rebuilt each pass, so clauses removed since the last pass stop applying.
  bucket_policies_.clear();
  ask_first_.clear();
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    // Only lockable children with a pairing subject get bucket and ask-first data.
    if (!uid || !roster.is_lockable(*uid) || !config.subject) continue;
    if (auto text = child_clause(*system_, *config.subject, "buckets"))
      if (auto b = parse_buckets(*text)) bucket_policies_.insert_or_assign(*uid, std::move(*b));
    if (auto text = child_clause(*system_, *config.subject, "apps")) {
      auto apps = policy::apps_policy::ask_first_apps_from_apps(*text, inventory_.apps, now);
      if (!apps.empty()) {
        std::vector<dto::AskFirstAppView> views;
        for (auto& a : apps) views.push_back({std::move(a.pkg), std::move(a.label)});
        ask_first_.insert_or_assign(*uid, std::move(views));
      }
    }
  }
  for (const auto& [uid, policy] : children_) {
    auto it = bucket_policies_.find(uid);
    // Every current child gets a call; children with no bucket clause are passed nullopt for both
    // settings.
    if (it == bucket_policies_.end())
      enforcers_.set_buckets_policy(uid, std::nullopt, std::nullopt);
    else
      enforcers_.set_buckets_policy(uid, it->second.tz, it->second.week_start);
  }
  // A negative time is clamped to 0 before it becomes unsigned, so stand-down checks never see a
  // wrapped value.
  const auto now_u = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    // Unlike the bucket loop, this one has no lockable check: every limits user with a uid and
    // subject gets consolidated usage and stand-down.
    if (!uid || !config.subject) continue;
    enforcers_.set_consolidated(*uid, spine::usage_pool::load_consolidated(store, *config.subject));
    enforcers_.set_stand_down(*uid, spine::standdown::stand_down_now(store, *config.subject, now_u));
  }
  if (pairing_) {
    const auto uid = inbox_uid(limits, subject_hex_, passwd);
    // A child locked for limits that cannot be read has no day to give the
    // time to: it waits with the rest, and is given to the day the lock
    // lifts on.
    const auto r = uid ? enforcers_.remaining(*uid, now) : std::nullopt;
    const bool unreadable = r && r->locked && r->reason == tavrin::schedule::LockReason::Malformed;
    // A linked account that is not a managed child now has no day to give
    // the time to either: it waits for the account to be one again.
    if (r && !unreadable) {
      // held_ is emptied into pending and the inbox's new grants are added, so kept and fresh
      // grants are offered to the child together.
      auto pending = std::exchange(held_, {});
      for (auto& p : inbox_->take_all()) pending.push_back(std::move(p));
      auto outcome = apply_pending(enforcers_, *uid, now, pending);
      // The grant is enacted and its request will not come again: its time
      // is saved now rather than at the next full pass.
      if (const auto* e = enforcers_.find(*uid); e && !outcome.given.empty())
        ledger_files_.save_extension(*uid, e->extension().snapshot());
      // Ids beyond kMaxUnsettled are not queued for settling, though their time has already been
      // applied.
      for (auto& id : outcome.given)
        if (applied_grants_.size() < kMaxUnsettled) applied_grants_.push_back(std::move(id));
      for (auto& id : outcome.lapsed) {
        log_line(fmt::format("tavrind: the guardian's grant {} ran out while it was kept for later; its time is not "
                             "given to uid {}",
                             id, *uid));
        if (lapsed_grants_.size() < kMaxUnsettled) lapsed_grants_.push_back(std::move(id));
      }
      // What was kept is given or lapsed; its requests wait on disk to be told.
      if (!pending.empty()) keep_held();
    } else if (auto fresh = inbox_->take_all(); !fresh.empty()) {
      // No child to give them to: kept, on disk too, for when there is.
      for (auto& p : fresh) held_.push_back(std::move(p));
      keep_held();
    }
    // Set on every paired pass; start_guardian_job reads it to decide whether applied grants may
    // settle.
    hold_->set(grant_hold(uid, roster, now));
  }
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    if (!uid || !config.subject) continue;
    auto text = child_clause(*system_, *config.subject, "gift");
    if (!text) continue;
    // A gift for a child with no bucket clause is fed with a null bucket policy.
    auto it = bucket_policies_.find(*uid);
    if (auto line = feed_gift(enforcers_, *uid, *text, now, it == bucket_policies_.end() ? nullptr : &it->second))
      log_line(*line);
  }
  // Rebuilt for every child each pass; publish_views reuses these records instead of loading the
  // files again.
  adjust_records_.clear();
  for (const auto& [uid, policy] : children_) {
    const auto& record = adjust_records_[uid] =
        policy::local_adjust::AdjustRecord::load_file(seams_.paths.adjust_dir / fmt::format("{}.json", uid));
    if (record.entries.empty()) continue;
    // n is in minutes and logged with its sign, e.g. "+15m" or "-10m".
    if (auto n = policy::local_adjust::apply_to(enforcers_, uid, now, record); n != 0)
      log_line(fmt::format("tavrind: local adjustment — {:+}m for uid {}", n, uid));
  }
}

void Daemon::lock_unreadable(const ManagedRoster& roster) {
  std::map<std::string, std::string> logged;
  for (const auto& file : limits_files_.unreadable()) {
    const auto uid = users_.uid_for_user(file.stem);
    // Only lockable accounts are locked, and one that already has a readable entry in children_
    // keeps it.
    if (!uid || !roster.is_lockable(*uid)) continue;
    if (std::any_of(children_.begin(), children_.end(), [&](const auto& c) { return c.first == *uid; })) continue;
    // The agreed limits are unknown: the child is locked as for a zone that
    // does not read, rather than freed.
    children_.emplace_back(*uid, spine::child_policy::unreadable_limits());
    auto last = unreadable_logged_.find(file.stem);
    // Logged only when the file is new to the set or its error text changed. The set is replaced
    // each pass, so a file that is fixed and later breaks again is logged again.
    if (last == unreadable_logged_.end() || last->second != file.message)
      log_line(fmt::format("tavrind: can't read {} ({}) — uid {} locked until the file is fixed", file.path.string(),
                           file.message, *uid));
    logged.emplace(file.stem, file.message);
  }
  unreadable_logged_ = std::move(logged);
}

std::optional<std::uint32_t> Daemon::uid_of(std::string_view user) const {
  // Gives nullopt both for a user missing from the limits and for one whose uid could not be
  // resolved, since the map stores optional values.
  auto it = limits_uids_.find(user);
  return it == limits_uids_.end() ? std::nullopt : it->second;
}

void Daemon::publish_views(const LoadedLimits& limits,
                           const std::vector<spine::ChildDecision>& decisions, std::int64_t now) {
  const std::string state_dir = seams_.paths.state_dir.string();
  std::optional<bool> state_dir_ready;  // looked at for the first file of the pass
  // The snapshot map is cleared and rebuilt inside with(), so a child without a view this pass
  // disappears from it.
  snapshots_->with([&](std::map<std::uint32_t, dto::TimeLeftView>& map) {
    map.clear();
    for (const auto& [uid, policy] : children_) {
      // The tick has just evaluated each child at `now`.
      auto decided = std::find_if(decisions.begin(), decisions.end(), [&](const auto& d) { return d.uid == uid; });
      const auto* evaluated = decided == decisions.end() ? nullptr : spine::evaluation_of(*decided);
      // The decision's own evaluation is preferred; enforcers_.remaining is asked only for
      // children without one.
      auto remaining = evaluated ? std::optional(*evaluated) : enforcers_.remaining(uid, now);
      // With no remaining figure, a child gets neither a snapshot nor a state file this pass.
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
      view.unsaved = ledger_files_.unsaved(uid);
      if (const auto& user = users_.user_for_uid(uid)) {
        policy::state_file::PublishedState st;
        st.user = *user;
        st.at = now;
        st.time_left = view;
        auto fed = adjust_records_.find(uid);
        // Uses the record feed loaded this pass, and loads the file only for a child feed did not
        // reach.
        st.local_adjust_minutes = policy::local_adjust::net_minutes_today(
            enforcers_, uid, now,
            fed != adjust_records_.end()
                ? fed->second
                : policy::local_adjust::AdjustRecord::load_file(seams_.paths.adjust_dir / fmt::format("{}.json", uid)));
        st.paired = std::any_of(limits.begin(), limits.end(),
                                [&](const auto& l) { return l.first == *user && l.second.subject.has_value(); });
        // The directory is prepared once per pass, for the first child with an account; if that
        // fails, no state file is written this pass.
        if (!state_dir_ready) state_dir_ready = policy::state_file::prepare_dir(state_dir);
        if (*state_dir_ready) policy::state_file::publish_prepared(st, state_dir);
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
  // Without the loop facade there is no machine key, so no statuses are built.
  if (!loop_facade_) return out;
  for (const auto& [uid, policy] : children_) {
    std::optional<PubKey> subject;
    // The subject comes from the first limits entry for this uid that has one; a subject that is
    // not valid hex leaves the child without a status.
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
    // Only changed statuses are sent; the cache is updated just for those, so an unchanged one is
    // compared against the last one sent.
    if (status_unchanged(cached == status_cache_.end() ? nullptr : &cached->second, *payload, now)) continue;
    out.push_back({uid, payload->to_json(), payload->ts});
    status_cache_.insert_or_assign(uid, std::move(*payload));
  }
  return out;
}

bool Daemon::pass() {
  // Returns true only after acting on a release, which ends loop(); every other exit, including
  // skipped passes, returns false.
  PassState p = begin_pass();
  // A release the guardian worker applied on an earlier pass.
  if (act_on_release()) return true;
  if (!read_accounts(p)) return false;
  if (hold_while_paused(p)) return false;
  sync_enforcers(p);
  // Each child's bucket policy, other devices' usage, stand-down, gifts and
  // local adjustments; the extension inbox into the paired child.
  feed(*p.limits, p.passwd, *p.roster, p.now);
  ActiveWindows windows = active_child_windows(p);
  charge(p, windows);
  // Snapshots and state files.
  publish_views(*p.limits, p.decisions, p.now);
  collect_learning_sites();
  act(p);
  if (p.full) full_pass_work(p);
  return false;
}

PassState Daemon::begin_pass() {
  PassState p;
  // timing_ decides whether this is a full pass; full passes also save the ledgers, poll the
  // guardian and re-assert thaws.
  p.full = timing_->begin_pass();
  // The X scan cache is cleared so each pass reads the X servers afresh.
  x_scan_.forget();
  auto& clock = system_->clock();
  const std::uint64_t now_u = clock.now_utc();
  p.awake = charge_->observe(now_u, clock.suspended_secs());
  // The unsigned time is clamped to INT64_MAX before the cast, so it never turns negative.
  p.now = static_cast<std::int64_t>(std::min<std::uint64_t>(now_u, INT64_MAX));
  return p;
}

bool Daemon::read_accounts(PassState& p) {
  const auto& paths = seams_.paths;
  p.passwd = passwd_file_.read(paths.passwd).value_or(std::string());
  p.group = group_file_.read(paths.group).value_or(std::string());
  // An empty or blank file makes the pass end here with freezes and the panel left as they were,
  // rather than treating every child as unmanaged.
  if (text::trim(p.passwd).empty() || text::trim(p.group).empty()) {
    log_line("tavrind: /etc/passwd or /etc/group unreadable this tick — preserving enforcement state");
    return false;
  }
  users_.refresh(p.passwd, p.group);
  p.roster = &users_.roster();
  return true;
}

bool Daemon::hold_while_paused(const PassState& p) {
  // The pause flag thaws everything and skips the rest of the pass, including charging.
  if (!path_exists(seams_.paths.pause_flag)) return false;
  thaw_all(*system_, *p.roster, lock_);
  // The guardian is still heard while paused; a release is not acted on.
  if (p.full) start_guardian_job({}, /*act=*/false);
  return true;
}

void Daemon::sync_enforcers(PassState& p) {
  const LoadedLimits& limits = limits_files_.load(config_.limits_dir);
  p.limits = &limits;
  limits_uids_.clear();
  // Every limits user gets an entry, resolved or not, so uid_of can tell "not in limits" apart
  // from "unresolved" only through this map.
  for (const auto& [user, config] : limits) limits_uids_.emplace(user, users_.uid_for_user(user));
  children_.clear();
  for (const auto& [user, config] : limits) {
    auto uid = uid_of(user);
    if (!uid) continue;
    std::vector<std::pair<std::uint16_t, std::string>> clauses;
    if (config.subject)
      if (auto listed = system_->child_clause_store().clauses_for(*config.subject)) clauses = std::move(*listed);
    // The policy is resolved before the lockable check, but only lockable accounts keep it.
    auto policy = spine::child_policy::resolve_effective(clauses, config.limits, config.learning);
    if (!p.roster->is_lockable(*uid)) {
      // Each unmanaged uid is warned about once per daemon run, via unmanaged_warned_.
      if (unmanaged_warned_.insert(*uid).second) log_line(unmanaged_line(p.passwd, p.group, user, *uid));
      continue;
    }
    children_.emplace_back(*uid, std::move(policy));
  }
  // Runs after the readable entries are in place, so unreadable files add only children that have
  // no entry yet; enforcers_ are then synced with the full list.
  lock_unreadable(*p.roster);
  enforcers_.sync(children_, p.now, ledger_files_.usage_loader(), ledger_files_.extension_loader());
}

ActiveWindows Daemon::active_child_windows(const PassState& p) {
  const auto& paths = seams_.paths;
  ActiveWindows w;
  w.uid = active_session_uid(*seams_.runner);
  if (w.uid) {
    const std::uint32_t active = *w.uid;
    w.learning = enforcers_.learning_apps(active);
    if (auto it = bucket_policies_.find(active); it != bucket_policies_.end()) w.bucket_clause = it->second;
    for (const auto& [user, config] : *p.limits) {
      if (uid_of(user) != active) continue;
      if (config.subject) {
        w.rule_apps = policy::app_rules::rule_pkgs(child_clause(*system_, *config.subject, "apprules"));
        if (auto text = child_clause(*system_, *config.subject, "apps"))
          if (auto value = tavrin::primitives::json::parse_value(*text))
            if (auto apps = tavrin::proto::GrantApps::from_value(*value); apps && !apps->paused.value_or(false)) {
              w.clause_apps = apps->blocked;
              w.clause_apps.insert(w.clause_apps.end(), apps->allowed.begin(), apps->allowed.end());
            }
      }
      break;
    }
    for (const auto& [uid, policy] : children_)
      if (uid == active && policy.budget && policy.budget->model == tavrin::schedule::TimeModel::Named) w.named = true;
  }
  // The focused window, looked up only when something governs it.
  w.probe.emplace(policy::focus::ProbeEnv{.runner = *seams_.runner,
                                  .binaries = binaries_,
                                  .proc = paths.proc,
                                  .lookups_until =
                                      tavrin::sys::real_steady_clock().now() + policy::focus::kPassLookupTime});
  w.session = SessionPaths{paths.proc, paths.tty0_active, &x_scan_, &display_notes_};
  // Windows are looked up only when some learning app, app rule, app clause or bucket governs the
  // active child.
  if (!w.learning.empty() || !w.rule_apps.empty() || !w.clause_apps.empty() || !w.bucket_clause.buckets.empty()) {
    if (auto x = active_session_x(*seams_.runner, w.session)) {
      const auto user_installed = user_installed_for_classify(inventory_.known, inventory_.apps);
      const auto governed = policy::focus::governed_pkgs(w.learning, w.bucket_clause, w.rule_apps, w.clause_apps);
      w.focused = policy::focus::attribute_tick(x->display, x->auth, w.learning, w.bucket_clause, user_installed, governed,
                                        *w.probe, [&] { return running_buckets(w); }, window_pids_.failure_told);
      tell_lookup_failure(w.focused.lookup_failure);
    } else {
      // No display is known to be the session's (logind records none, or
      // no server of the daemon's own serves it): no window can be read.
      w.focused.unread = running_buckets(w);
    }
  }
  return w;
}

std::vector<std::string> Daemon::running_buckets(const ActiveWindows& w) {
  // A window the probes could not read, or no focused window at all, counts
  // as the bucket apps the child runs.
  if (!w.uid) return {};
  const auto& proc = seams_.paths.proc;
  return running_bucket_ids(*w.uid, w.bucket_clause, RunningScanEnv{.proc = proc, .snapshot = &x_scan_.snapshot(proc)});
}

void Daemon::charge(PassState& p, ActiveWindows& w) {
  const auto& attribution = w.focused.attribution;
  // A "named" budget counts every open window's bucket, and the windows a
  // pass could not look up as the bucket apps the child runs. A child whose
  // session stayed frozen since the last pass is not charged.
  const bool charge = !(w.uid && lock_.frozen.contains(*w.uid));
  if (w.named) {
    std::vector<std::string> open;
    if (auto x = active_session_x(*seams_.runner, w.session)) {
      // window_pids_ is moved into the lookup and its refreshed cache moved back, so the pid cache
      // carries over from pass to pass.
      auto found = policy::focus::open_bucket_ids_tick(x->display, x->auth, w.bucket_clause, std::move(window_pids_), *w.probe,
                                               [&] { return running_buckets(w); });
      window_pids_ = std::move(found.cache);
      tell_lookup_failure(found.lookup_failure);
      open = std::move(found.bucket_ids);
    } else {
      open = running_buckets(w);
    }
    p.decisions =
        enforcers_.tick_open(w.uid, p.now, p.awake, attribution.learning, open, attribution.unrecognised, charge);
  } else {
    p.decisions = enforcers_.tick_open(w.uid, p.now, p.awake, attribution.learning, policy::focus::charged_buckets(w.focused),
                                       attribution.unrecognised, charge);
  }
}

void Daemon::collect_learning_sites() {
  site_learning_.clear();
  {
    policy::learning_apps::LearnPaths lp;
    lp.applications = seams_.paths.apps_dir;
    lp.manifests = seams_.paths.learn_dir();
    // Records whether the learning runtime is installed; due_statuses reports it missing for
    // children with site learning apps.
    learning_runtime_ = policy::learning_apps::RealLearnFs(lp, *seams_.runner).runtime_path().has_value();
  }
  for (const auto& [uid, policy] : children_) {
    std::vector<tavrin::proto::LearningApp> sites;
    for (auto& app : enforcers_.learning_apps(uid))
      if (app.kind == tavrin::proto::LearningAppKind::Site) sites.push_back(std::move(app));
    // Only children with at least one site-kind learning app get an entry; act passes the map to
    // the process sweep.
    if (!sites.empty()) site_learning_[uid] = std::move(sites);
  }
}

void Daemon::act(const PassState& p) {
  const auto& paths = seams_.paths;
  const auto blocked = blocked_apps(*p.limits, *p.roster, p.now);
  // Observe mode only logs what would be locked and blocked: no freezes, panel or process sweep.
  if (mode_ == spine::EnforceMode::Observe) {
    for (const auto& line : spine::enforce_mode::observe_lines(p.decisions, p.passwd)) log_line(line);
    for (const auto& line : observe_lines(blocked)) log_line(line);
    return;
  }
  DecisionPass dp;
  dp.passwd = p.passwd;
  dp.decisions = &p.decisions;
  dp.roster = p.roster;
  dp.mode = mode_;
  dp.has_broker = broker_ != nullptr;
  dp.conversation_key = conversation_key_;
  dp.children = &children_;
  dp.enforcers = &enforcers_;
  dp.now = p.now;
  // Unlocked children are thawed only on full passes; see apply_child_decisions.
  dp.thaw_every_unlocked = p.full;
  apply_child_decisions(*system_, *acting_, dp, lock_);
  // Run with both maps empty too, which costs nothing and clears the history.
  if (!open_watch_) open_watch_ = std::make_unique<proc::RealOpenWatch>(paths.proc);
  const auto ended = terminate_blocked_processes(blocked, site_learning_,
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
  // ExeMemory notes are logged only when the real /proc is in use.
  if (paths.proc == proc::kProcRoot)
    for (const auto& line : proc::ExeMemory::shared().notes()) log_line(line);
  for (const auto& line : sweep_lines(ended, signal_history_)) log_line(line);
}

void Daemon::full_pass_work(const PassState& p) {
  start_side_tasks();
  // Negative time is clamped to 0 for the inventory retry check.
  const auto now_u = static_cast<std::uint64_t>(std::max<std::int64_t>(p.now, 0));
  // The ledgers, each file only when its text changed.
  for (const auto& snap : enforcers_.snapshots()) {
    ledger_files_.save_usage(snap.uid, snap.usage);
    ledger_files_.save_extension(snap.uid, snap.extension);
  }
  // The inventory, once its retry time has come.
  if (now_u >= inventory_.retry_at) refresh_inventory(p.passwd, *p.roster, now_u, /*at_startup=*/false);
  // The guardian poll and the status events, on the worker.
  if (broker_ && !worker_->busy()) start_guardian_job(due_statuses(*p.limits, p.now), /*act=*/true);
  reconcile_learning_launchers();
  web_.on_full_pass(*system_, mode_);
}

void Daemon::reconcile_learning_launchers() {
  std::vector<tavrin::proto::LearningApp> desired;
  std::set<std::string> taken;
  // Learning apps are merged across children by id, keeping the first seen, so a shared app gets
  // one launcher.
  for (auto uid : enforcers_.uids())
    for (auto& app : enforcers_.learning_apps(uid))
      if (taken.insert(app.id).second) desired.push_back(std::move(app));
  policy::learning_apps::LearnPaths lp;
  lp.applications = seams_.paths.apps_dir;
  lp.manifests = seams_.paths.learn_dir();
  for (const auto& action : policy::learning_apps::reconcile(desired, policy::learning_apps::RealLearnFs(lp, *seams_.runner)))
    log_line("tavrind: learning launcher " + action.debug_text());
}

std::expected<void, std::string> Daemon::loop() {
  for (;;) {
    if (pass()) return {};
    // keep_going gets the pass count and can stop the loop between passes; with none set, the loop
    // runs until a release.
    if (seams_.keep_going && !seams_.keep_going(timing_->passes())) return {};
    seams_.sleeper->sleep(timing_->nap());
  }
}

std::expected<void, std::string> run(DaemonConfig config, RunSeams seams) {
  Daemon d(std::move(config), std::move(seams));
  // If start fails, its error is returned and the loop never runs.
  if (auto s = d.start(); !s) return s;
  return d.loop();
}

}  // namespace tavrind::runtime
