#include "tavrind/helpers/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "tavrin/primitives/json.hpp"
#include "tavrin/primitives/json_words.hpp"
#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/policy/device_limits.hpp"
#include "tavrind/helpers/helper_io.hpp"
#include "tavrind/helpers/managed_guard.hpp"

namespace tavrind::helpers::settings {

namespace json = tavrin::primitives::json;
namespace text = tavrin::primitives::text;
namespace process = tavrin::sys::process;
using helpers::helper_io::Dialogs;
using helpers::helper_io::zenity;
using tavrin::spine::DeviceLimits;

namespace {

bool has(std::span<const std::string> args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// The value after the first occurrence of `name`.
std::optional<std::string> value_of(std::span<const std::string> args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

Outcome line(int status, std::string text) { return {status, std::move(text) + "\n"}; }

// The values as the command line and the form name them.
constexpr tavrin::spine::local_limits::FieldNames kOptionNames{"--wake", "--bedtime", "--daily", "", ""};
constexpr tavrin::spine::local_limits::FieldNames kFormNames{"“Allowed from”", "“Allowed until”", "“Daily minutes”",
                                                             "“Weekend from”", "“Weekend until”"};

// The account's uid in the user database; none without one.
std::optional<std::uint32_t> account_uid(const std::string& user, const Paths& paths) {
  auto passwd = tavrin::sys::fsutil::read_file(paths.passwd);
  if (!passwd) return std::nullopt;
  return tavrin::spine::local_limits::uid_for_user(*passwd, user);
}

// Root, under any name, is never a child: the daemon would freeze and lock
// the administrator's own sessions and the console would list root as one.
Outcome refused_root() { return line(2, "tavrin-settings: root cannot be a managed child"); }

// A child named on the command line: a login name with an account other
// than root's, so that a mistyped name never becomes a limits file the
// console lists as a child.
std::optional<Outcome> refuse_user(const std::string& user, const Paths& paths) {
  if (!policy::device_limits::valid_username(user))
    return line(2, "tavrin-settings: invalid username: " + text::debug_quote(user) + " (expected a POSIX login name)");
  const auto uid = account_uid(user, paths);
  if (!uid) return line(2, "tavrin-settings: no such user: " + user);
  if (*uid == 0) return refused_root();
  return std::nullopt;
}

// What to add when limits saved for `user` will not apply: the daemon
// enforces nothing for an account outside the managed roster. Empty for a
// managed child.
std::string unenforced_note(const std::string& user, const Paths& paths) {
  namespace mg = helpers::managed_guard;
  auto passwd = tavrin::sys::fsutil::read_file(paths.passwd);
  auto group = tavrin::sys::fsutil::read_file(paths.group);
  const auto uid = passwd ? tavrin::spine::local_limits::uid_for_user(*passwd, user) : std::nullopt;
  if (!passwd || !group || !uid)
    return fmt::format("couldn't read {} or {}, so it is not known whether they apply.", paths.passwd.string(),
                       paths.group.string());
  switch (mg::standing_of(*passwd, *group, user, *uid)) {
    case mg::Standing::Managed: return {};
    case mg::Standing::NotInGroup:
      return fmt::format("they will apply once {} is in the {} group. {}", user, mg::kManagedGroup,
                         mg::join_group_hint(user));
    case mg::Standing::NeverManaged:
      return fmt::format("they will never apply: {} is an administrator account or outside the uids {}–{}.", user,
                         mg::kFirstManagedUid, mg::kLastManagedUid);
  }
  return {};
}

// The limits of a child that has none yet.
constexpr std::string_view kDefaultWake = "07:00", kDefaultBedtime = "20:00";
constexpr std::uint32_t kDefaultDaily = 120;

DeviceLimits defaults(const Paths& paths) {
  return DeviceLimits{policy::device_limits::detect_tz(paths.timezone), std::string(kDefaultWake),
                      std::string(kDefaultBedtime), kDefaultDaily, std::nullopt};
}

// The limits the child's file holds while they read and validate, whatever
// their zone.
std::optional<DeviceLimits> file_limits(std::string_view user, const fs::path& limits_dir) {
  if (!policy::device_limits::valid_username(user)) return std::nullopt;
  auto content = policy::device_limits::read_limits_text(limits_dir / (std::string(user) + ".json"));
  if (!content) return std::nullopt;
  auto config = tavrin::spine::local_limits::parse_child_config(*content);
  if (!config) return std::nullopt;
  return std::move(config->limits);
}

// The limits a change for `user` starts from: those of the child's file
// while they still read, else the defaults. A zone the computer does not
// know (the daemon refuses the file and locks the child) gives way to the
// computer's own; `unknown_zone` is the one the file had.
struct Current {
  DeviceLimits limits;
  std::optional<std::string> unknown_zone;
  FormStart start = FormStart::FromFile;
};

Current current_limits(const std::string& user, const Paths& paths) {
  auto from_file = file_limits(user, paths.limits_dir);
  const auto start = from_file ? FormStart::FromFile
                     : policy::device_limits::unreadable_reason(paths.limits_dir / (user + ".json"))
                         ? FormStart::Unreadable
                         : FormStart::NoLimitsYet;
  Current c{from_file ? std::move(*from_file) : defaults(paths), std::nullopt, start};
  if (tavrin::spine::local_limits::unknown_zone(c.limits.tz)) {
    c.unknown_zone = std::exchange(c.limits.tz, policy::device_limits::detect_tz(paths.timezone));
  }
  return c;
}

// What a save of `user`'s limits says: on standard error, a line for the
// unreadable file it replaced (unless its zone was all that was wrong), and
// a "saved" line for a zone it replaced or limits that will not apply; in
// the form's notice, the same in one sentence.
struct SavedWords {
  std::string err;
  std::string notice;
  bool warn = false;
};

SavedWords saved_words(const std::string& user, const Paths& paths, const std::optional<std::string>& replaced,
                       const Current& current) {
  SavedWords w;
  const std::string file = (paths.limits_dir / (user + ".json")).string();
  const auto note = unenforced_note(user, paths);
  const std::string zone =
      current.unknown_zone ? fmt::format(" with this computer's time zone, {}, in place of {}, which isn't one it knows",
                                         text::debug_quote(current.limits.tz), text::debug_quote(*current.unknown_zone))
                           : std::string();
  const bool file_named = replaced && !current.unknown_zone;
  if (file_named) w.err += fmt::format("tavrin-settings: replaced {}, which couldn't be read ({})\n", file, *replaced);
  if (!note.empty())
    w.err += fmt::format("tavrin-settings: saved {}'s limits{}; {}\n", user, zone, note);
  else if (!zone.empty())
    w.err += fmt::format("tavrin-settings: saved {}'s limits{}.\n", user, zone);
  w.notice = fmt::format("Saved {}'s limits{}", user, zone);
  if (file_named) w.notice += fmt::format(", replacing {}, which couldn't be read", file);
  w.notice += note.empty() ? ". Tavrin applies them within a few seconds." : "; " + note;
  w.warn = !note.empty() || !zone.empty();
  return w;
}

Outcome save_outcome(const tavrin::sys::SysResult<void>& saved) {
  if (saved) return {};
  return line(1, "tavrin-settings: could not save: " + text::plain_os_words(saved.error().to_string()));
}

constexpr std::string_view kTitle = "--title=Tavrin — Screen Time";

void notify(const Dialogs& runner, std::string_view kind, std::string_view message) {
  (void)runner.run({std::string(kind), std::string(kTitle), fmt::format("--text={}", message)}, process::Stdio::Null);
}

constexpr std::string_view kSetUsage = "usage: tavrin-settings --set <user> --wake HH:MM --bedtime HH:MM --daily N";

Outcome headless_set(std::span<const std::string> args, const Paths& paths) {
  auto user = value_of(args, "--set");
  auto wake = value_of(args, "--wake");
  auto bedtime = value_of(args, "--bedtime");
  auto daily = value_of(args, "--daily");
  if (!user) return line(2, std::string(kSetUsage));
  // Each value left out is named, so that the line says what to add.
  std::vector<std::string_view> missing;
  if (!wake) missing.push_back("--wake HH:MM");
  if (!bedtime) missing.push_back("--bedtime HH:MM");
  if (!daily) missing.push_back("--daily N");
  if (!missing.empty())
    return line(2, fmt::format("tavrin-settings: --set needs {} too ({})", fmt::join(missing, " and "), kSetUsage));
  std::string_view digits = *daily;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  auto minutes = text::parse_u32(digits);
  if (!minutes) return line(2, "tavrin-settings: --daily must be a number of minutes");

  DeviceLimits limits{policy::device_limits::detect_tz(paths.timezone), *wake, *bedtime, *minutes, std::nullopt};
  if (auto msg = tavrin::spine::local_limits::check_entered(limits, kOptionNames))
    return line(2, "tavrin-settings: " + *msg);
  if (auto refused = refuse_user(*user, paths)) return *refused;
  const auto current = current_limits(*user, paths);
  limits.tz = current.limits.tz;
  limits.weekend = current.limits.weekend;
  auto saved = policy::device_limits::set_child_limits(paths.limits_dir, *user, limits);
  if (!saved) return line(1, "tavrin-settings: could not save: " + text::plain_os_words(saved.error().to_string()));
  return {0, saved_words(*user, paths, *saved, current).err};
}

Outcome headless_set_learning(std::span<const std::string> args, const Paths& paths, const ReadInput& read_input) {
  if (auto user = value_of(args, "--clear-learning")) {
    if (auto refused = refuse_user(*user, paths)) return *refused;
    return save_outcome(policy::device_limits::set_child_learning(paths.limits_dir, *user, std::nullopt));
  }
  auto user = value_of(args, "--set-learning");
  if (!user) return line(2, "usage: tavrin-settings --set-learning <user>  (GrantLearning JSON on stdin)");
  if (auto refused = refuse_user(*user, paths)) return *refused;
  auto input = read_input();
  auto body = input ? text::trim(*input) : std::string_view();
  if (body.empty()) return line(2, "tavrin-settings: expected GrantLearning JSON on stdin");
  auto value = json::parse_value(body);
  if (!value)
    return line(2, "tavrin-settings: the learning settings on standard input can't be read: " +
                       json::plain_problem(value.error().message));
  auto grant = tavrin::proto::GrantLearning::from_value(*value);
  if (!grant)
    return line(2, "tavrin-settings: the learning settings on standard input can't be used: " +
                       (grant.error().kind() == tavrin::proto::ProtoError::Kind::BadVersion
                            ? fmt::format("their \"v\" is {}, and only 1 is read", grant.error().version())
                            : json::plain_problem(grant.error().message())));
  return save_outcome(policy::device_limits::set_child_learning(paths.limits_dir, *user, *grant));
}

Outcome dialog(const Paths& paths, const Dialogs& runner) {
  if (!runner.available()) return {1, helpers::helper_io::no_dialog_line("tavrin-settings")};
  auto children = policy::device_limits::load_child_limits_dir(paths.limits_dir);
  // Root is never offered, not even from a file an earlier version wrote; a
  // child whose file cannot be read is offered too: new limits repair it.
  const auto offered = [&paths](const std::string& name) {
    const auto uid = account_uid(name, paths);
    return uid && *uid != 0u;
  };
  std::vector<std::string> names;
  for (const auto& [name, _] : children)
    if (account_uid(name, paths) != 0u) names.push_back(name);
  for (const auto& file : policy::device_limits::unreadable_child_files(paths.limits_dir))
    if (policy::device_limits::valid_username(file.stem) && offered(file.stem)) names.push_back(file.stem);
  if (names.empty()) {
    notify(runner, "--error",
           "No child has limits on this computer yet. Give your child's account limits first, as root: "
           "tavrin-settings --set NAME --wake 07:00 --bedtime 20:00 --daily 120 — or use The rules in Tavrin's "
           "console.");
    return {1, {}};
  }
  std::string user = names.front();
  if (names.size() > 1) {
    std::vector<std::string> list = {"--list", std::string(kTitle),
                                     "--text=Whose screen-time limits do you want to set?", "--column=Child"};
    list.insert(list.end(), names.begin(), names.end());
    auto chosen = zenity(runner, std::move(list));
    if (!chosen || chosen->empty()) return {};
    user = *chosen;
  }
  if (account_uid(user, paths) == 0u) {
    notify(runner, "--error", "Root cannot be a managed child.");
    return refused_root();
  }
  const auto current = current_limits(user, paths);

  auto form = runner.run(form_args(user, current.limits, current.start));
  if (!form || !form->status.success()) return {};
  std::string answer = text::from_utf8_lossy(form->out);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  std::vector<std::string> answers;
  for (std::size_t start = 0;;) {
    auto bar = answer.find('|', start);
    answers.push_back(answer.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  auto next = tavrin::spine::local_limits::parse_form_fields_over(answers, current.limits, kFormNames);
  if (!next) {
    notify(runner, "--error", next.error());
    return {2, {}};
  }
  auto saved = policy::device_limits::set_child_limits(paths.limits_dir, user, *next);
  if (!saved) {
    notify(runner, "--error", "Could not save: " + text::plain_os_words(saved.error().to_string()));
    return {1, {}};
  }
  auto words = saved_words(user, paths, *saved, current);
  notify(runner, words.warn ? "--warning" : "--info", words.notice);
  return {0, std::move(words.err)};
}

}  // namespace

std::vector<std::string> form_args(std::string_view user, const DeviceLimits& current, FormStart start) {
  std::string weekend =
      current.weekend ? fmt::format("; weekend {}–{}", current.weekend->wake, current.weekend->bedtime) : "";
  const std::string values = fmt::format("allowed {}–{}, {} {}/day{}", current.wake, current.bedtime,
                                         current.daily_minutes, current.daily_minutes == 1 ? "minute" : "minutes",
                                         weekend);
  // Values the file did not give are never offered as kept: the parent is
  // told they are starting values, and what a blank field then saves.
  if (start != FormStart::FromFile) {
    const std::string why =
        start == FormStart::Unreadable
            ? fmt::format("Tavrin can't read {0}'s limits file, so nothing here comes from it: these are starting "
                          "values, not what was set.", user)
            : fmt::format("{} has no limits yet: these are starting values.", user);
    return {"--forms",
            fmt::format("--title=Tavrin — {}", user),
            fmt::format("--text=Screen-time limits for {}.\n\n{} Starting values: {}.\n\nSaving replaces the file "
                        "— a field left blank takes its starting value.",
                        user, why, values),
            fmt::format("--add-entry=Allowed from — starting value {} (blank = use it)", current.wake),
            fmt::format("--add-entry=Allowed until — starting value {} (blank = use it)", current.bedtime),
            fmt::format("--add-entry=Daily minutes — starting value {} (blank = use it)", current.daily_minutes),
            "--add-entry=Weekend from (optional)",
            "--add-entry=Weekend until (optional)",
            "--separator=|"};
  }
  return {"--forms",
          fmt::format("--title=Tavrin — {}", user),
          fmt::format("--text=Screen-time limits for {}.\n\nCurrent: {}\n\nEdit only what you want to change — "
                      "leave a field blank to keep it.",
                      user, values),
          fmt::format("--add-entry=Allowed from — now {} (blank = keep)", current.wake),
          fmt::format("--add-entry=Allowed until — now {} (blank = keep)", current.bedtime),
          fmt::format("--add-entry=Daily minutes — now {} (blank = keep)", current.daily_minutes),
          "--add-entry=Weekend from (optional)",
          "--add-entry=Weekend until (optional)",
          "--separator=|"};
}

std::string repair_command(std::string_view user, const fs::path& limits_dir) {
  const DeviceLimits fallback{{}, std::string(kDefaultWake), std::string(kDefaultBedtime), kDefaultDaily, {}};
  auto limits = file_limits(user, limits_dir).value_or(fallback);
  // Values that --set itself would refuse make no command that works.
  if (tavrin::spine::local_limits::check_entered(limits, kOptionNames)) limits = fallback;
  return fmt::format("sudo tavrin-settings --set {} --wake {} --bedtime {} --daily {}", user, limits.wake,
                     limits.bedtime, limits.daily_minutes);
}

std::string proto_error_debug(const tavrin::proto::ProtoError& e) {
  using Kind = tavrin::proto::ProtoError::Kind;
  switch (e.kind()) {
    case Kind::Json: return "Json(" + text::debug_quote(e.message()) + ")";
    case Kind::BadVersion: return fmt::format("BadVersion({})", e.version());
    case Kind::BadParams: return "BadParams(" + text::debug_quote(e.message()) + ")";
  }
  return {};
}

// One command line does one thing: asked for two, it does neither, so
// that nothing asked is dropped while the status says all went well.
std::optional<Outcome> refuse_two(std::span<const std::string> args) {
  std::vector<std::string_view> given;
  for (std::string_view option : {"--set", "--set-learning", "--clear-learning"})
    if (has(args, option)) given.push_back(option);
  if (given.size() < 2) return std::nullopt;
  return line(2, fmt::format("tavrin-settings: {} are separate changes: run each on its own (nothing was changed)",
                             fmt::join(given, " and ")));
}

Outcome run(std::span<const std::string> args, const Paths& paths, const Dialogs& runner,
            const ReadInput& read_input) {
  if (auto refused = refuse_two(args)) return *refused;
  if (has(args, "--set-learning") || has(args, "--clear-learning")) return headless_set_learning(args, paths, read_input);
  if (has(args, "--set")) return headless_set(args, paths);
  Outcome out = dialog(paths, runner);
  if (const auto& why = runner.failure()) return {1, out.err + helpers::helper_io::failed_dialog_line("tavrin-settings", *why)};
  return out;
}

}  // namespace tavrind::helpers::settings
