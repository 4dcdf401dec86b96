/*
 * Gives a managed child minutes, or takes them off their day, by adding an entry to the adjustment
 * record kept for the child's uid. run checks the arguments, then the user name, a limits file for
 * that name, the passwd uid and the account's roster standing. It also checks that the limits file
 * is readable and that the published state shows some limit. It then loads the record, prunes old
 * entries, appends one and replaces the file. Each refusal returns an Outcome with a status and an
 * error message: 2 for usage, 4 for an unknown user, 5 for unreadable limits, 6 for no limit, and
 * 1 otherwise.
 */
#include "tavrind/helpers/time_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/policy/device_limits.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/helpers/managed_guard.hpp"
#include "tavrind/helpers/settings.hpp"
#include "tavrind/policy/state_file.hpp"

namespace tavrind::helpers::time_tool {

namespace json = tavrin::primitives::json;
namespace text = tavrin::primitives::text;
namespace fsutil = tavrin::sys::fsutil;
using tavrin::ipc::dto::TimeLeftView;
using tavrin::spine::local_limits::user_for_uid;

namespace {

// Said to a parent: an operating system's failure is told in plain words.
Outcome fail(int status, std::string_view message) {
  // The Outcome carries the status, empty normal output and the message as error text, prefixed
  // and newline-terminated.
  return {status, {}, fmt::format("tavrin-time: {}\n", text::plain_os_words(message))};
}

// The value right after the first occurrence of `name`.
std::optional<std::string> option_value(std::span<const std::string> args, std::string_view name) {
  // Whatever word follows is returned, even another option: with {"--user", "--minutes"}, the
  // value for "--user" is "--minutes". A name given as the last argument yields none.
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

// Optional sign, then decimal digits only, within 32 bits.
std::optional<std::int32_t> parse_minutes(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto magnitude = text::parse_u64(s);
  if (!magnitude) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  // A negative value may reach one past the positive limit. "-2147483648" has magnitude 2147483648
  // = kMax+1 and passes, while "+2147483648" is refused.
  if (*magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  auto value = static_cast<std::int64_t>(*magnitude);
  // Negating in 64 bits keeps -2147483648 from overflowing before it is narrowed back to 32 bits.
  return static_cast<std::int32_t>(negative ? -value : value);
}

// The uid of the first passwd line naming `user` whose third field reads as
// a uid (an optional "+" allowed); lines with an unreadable uid are skipped.
std::optional<std::uint32_t> account_uid(std::string_view passwd, std::string_view user) {
  while (!passwd.empty()) {
    auto end = passwd.find('\n');
    std::string_view entry = passwd.substr(0, end);
    // When the last line has no newline, find gives npos and the rest becomes empty, so that line
    // is still read and the loop ends.
    passwd = end == std::string_view::npos ? std::string_view() : passwd.substr(end + 1);
    auto name_end = entry.find(':');
    // Lines with another name, or without a colon, are skipped, so a later line for the same user
    // can still supply the uid.
    if (name_end == std::string_view::npos || entry.substr(0, name_end) != user) continue;
    auto rest = entry.substr(name_end + 1);
    auto pw_end = rest.find(':');
    if (pw_end == std::string_view::npos) continue;
    auto field = rest.substr(pw_end + 1);
    // This takes the third colon field. For "alice:x:1000:1000::/home/alice:/bin/sh", the part
    // after the name is "x:1000:...", the part after the password is "1000:1000:...", and it is
    // cut at the next colon to "1000".
    field = field.substr(0, field.find(':'));
    if (auto uid = helpers::helper_io::parse_uid(field)) return uid;
  }
  return std::nullopt;
}

// The administrator behind the change: PKEXEC_UID's login name, else
// SUDO_USER as it stands, else nobody.
std::optional<std::string> changed_by(const Paths& paths, const EnvLookup& env) {
  // PKEXEC_UID comes first. If it does not parse, or passwd cannot be read or has no name for it,
  // the function falls back to SUDO_USER.
  if (auto raw = env("PKEXEC_UID")) {
    if (auto uid = helpers::helper_io::parse_uid(*raw)) {
      auto passwd = fsutil::read_file(paths.passwd);
      if (passwd)
        if (auto name = user_for_uid(*passwd, *uid)) return name;
    }
  }
  return env("SUDO_USER");
}

}  // namespace

Paths Paths::production() {
  Paths p;
  p.state_dir = policy::state_file::state_dir();
  // Only the directory matters: the parent of adjust_path(0) is taken as the directory that holds
  // the per-uid files.
  p.adjust_dir = fs::path(policy::local_adjust::adjust_path(0)).parent_path();
  return p;
}

Paths Paths::under(const fs::path& root) {
  // Every location is a fixed relative path under root, unlike production(), which asks the policy
  // code.
  return Paths{root / "etc/tavrin/limits.d", root / "etc/passwd", root / "run/tavrin/state",
               root / "var/lib/tavrin/adjust", root / "etc/group"};
}

std::optional<TimeLeftView> read_published_time_left(std::string_view body) {
  struct Published {
    TimeLeftView time_left;
    // Every listed field must read with its type, even though only timeLeft is kept. A bad "user"
    // or "paired" makes the whole body unreadable. localAdjustMinutes may be absent and then
    // counts as 0.
    static json::Result<Published> read_json(const json::Value& v, const json::Ctx& ctx) {
      auto r = json::RecordReader::open(v, ctx, "PublishedState",
                                        {"v", "user", "at", "timeLeft", "localAdjustMinutes", "paired"});
      if (!r) return std::unexpected(r.error());
      if (auto x = r->req<std::uint32_t>("v"); !x) return std::unexpected(x.error());
      if (auto x = r->req<std::string>("user"); !x) return std::unexpected(x.error());
      if (auto x = r->req<std::int64_t>("at"); !x) return std::unexpected(x.error());
      auto view = r->req<TimeLeftView>("timeLeft");
      if (!view) return std::unexpected(view.error());
      if (auto x = r->def<std::int32_t>("localAdjustMinutes", 0); !x) return std::unexpected(x.error());
      if (auto x = r->req<bool>("paired"); !x) return std::unexpected(x.error());
      return Published{std::move(*view)};
    }
  };
  auto state = json::from_text<Published>(body);
  // Any parse failure gives none. run then treats the state as unknown and does not refuse on it.
  if (!state) return std::nullopt;
  return std::move(state->time_left);
}

Outcome run(std::span<const std::string> args, const Paths& paths, const EnvLookup& env,
            const tavrin::sys::Clock& clock, std::int64_t pid) {
  auto user = option_value(args, "--user");
  auto minutes_text = option_value(args, "--minutes");
  if (!user || !minutes_text) return fail(2, text::trim(kUsage));

  // This runs only after both options were found; a missing one gives the trimmed usage text with
  // status 2.
  auto minutes = parse_minutes(*minutes_text);
  if (!minutes) return fail(2, "--minutes must be a whole number, positive or negative");
  if (*minutes == 0) return fail(2, "--minutes must not be zero");
  // The bound is symmetric: any magnitude above kMaxMinutes is refused, in either direction.
  if (*minutes < -kMaxMinutes || *minutes > kMaxMinutes)
    return fail(2, fmt::format("--minutes must be between -{} and {}", kMaxMinutes, kMaxMinutes));

  // A name that is not a login name never becomes part of a path.
  const auto not_set_up =
      fmt::format("'{}' isn't set up with Tavrin on this computer", text::escaped_for_terminal(*user));
  // The name is checked as a login name before it is joined into any path below.
  if (!policy::device_limits::valid_username(*user)) return fail(4, not_set_up);
  std::error_code ec;
  (void)fs::symlink_status(paths.limits_dir / (*user + ".json"), ec);
  if (ec) return fail(4, not_set_up);

  auto passwd = fsutil::read_file(paths.passwd);
  // An unreadable passwd and a missing account both give the same "no local account" message.
  auto uid = passwd ? account_uid(*passwd, *user) : std::nullopt;
  if (!uid) return fail(4, fmt::format("no local account called '{}'", *user));

  // The daemon enforces nothing for an account outside the roster: a change
  // saved for it would be reported as given and never be.
  auto group = fsutil::read_file(paths.group);
  if (!group) return fail(1, fmt::format("couldn't read {}, so nothing was given", paths.group.string()));
  // *passwd is safe here because a uid is found only when passwd was read.
  switch (helpers::managed_guard::standing_of(*passwd, *group, *user, *uid)) {
    case helpers::managed_guard::Standing::Managed: break;
    case helpers::managed_guard::Standing::NotInGroup:
      return fail(1, fmt::format("'{}' isn't in the {} group, so nothing was given. {}", *user,
                                 helpers::managed_guard::kManagedGroup, helpers::managed_guard::join_group_hint(*user)));
    case helpers::managed_guard::Standing::NeverManaged:
      return fail(1, fmt::format("'{}' is an administrator account or outside the uids {}–{}, which Tavrin never "
                                 "limits, so nothing was given",
                                 *user, helpers::managed_guard::kFirstManagedUid, helpers::managed_guard::kLastManagedUid));
  }

  // The daemon locks a child whose limits file it cannot read, whatever time
  // is given: only new limits free the child.
  if (auto why = policy::device_limits::unreadable_reason(paths.limits_dir / (*user + ".json")))
    return fail(5, fmt::format("'{}' is locked until their limits file can be read ({}), so nothing was given. "
                               "New limits fix it: {}",
                               *user, *why, helpers::settings::repair_command(*user, paths.limits_dir)));

  // The change is refused only when the published view has both schedule_seconds and
  // budget_seconds negative. A missing or unreadable state file lets it go ahead.
  if (auto state = fsutil::read_file(paths.state_dir / (*user + ".json")))
    if (auto view = read_published_time_left(*state); view && view->schedule_seconds < 0 && view->budget_seconds < 0)
      return fail(6, fmt::format("{} has no daily limit or bedtime set, so there's no time to give or take. "
                                 "Set their limits first.",
                                 *user));

  // A clock reading above the int64 maximum is clamped, so the signed time never wraps negative.
  const auto now = static_cast<std::int64_t>(std::min<std::uint64_t>(
      clock.now_utc(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  const fs::path file = paths.adjust_dir / fmt::format("{}.json", *uid);
  // Old entries are pruned before the new one is counted, so the index in the id below is the
  // count after pruning.
  auto record = policy::local_adjust::AdjustRecord::load_file(file).pruned(now, kPruneAfterSecs);
  record.entries.push_back(policy::local_adjust::AdjustEntry{
      fmt::format("{}-{}-{}", now, pid, record.entries.size()), *minutes, now, changed_by(paths, env)});

  // The directory is created only after every check has passed, so a refused change writes
  // nothing.
  if (!fsutil::create_dirs(paths.adjust_dir)) return fail(1, "couldn't create Tavrin's state directory");
  // The encoded record must hold only valid UTF-8 strings; for example, a changed_by name read
  // from the environment could break this.
  if (!tavrin::primitives::json::all_strings_utf8(record.write_json())) return fail(1, "couldn't encode the change");
  // The file is written through replace_file, which is asked to remove its temporary file if the
  // save fails.
  if (auto saved = fsutil::replace_file(file, json::dump(record.write_json()), {.remove_tmp_on_failure = true});
      !saved)
    return fail(1, "couldn't save the change: " + saved.error().message());

  // The size is widened before negating, so the magnitude is taken in 64 bits. For example, -1
  // gives size 1 and the text "Took 1 minute off alice's day."
  const std::int64_t size = *minutes > 0 ? *minutes : -static_cast<std::int64_t>(*minutes);
  const std::string_view unit = size == 1 ? "minute" : "minutes";
  if (*minutes > 0) return {0, fmt::format("Gave {} {} more {} today.\n", *user, size, unit), {}};
  return {0, fmt::format("Took {} {} off {}'s day.\n", size, unit, *user), {}};
}

}  // namespace tavrind::helpers::time_tool
