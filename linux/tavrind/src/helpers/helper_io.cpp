/*
 * Finds the account other than root whose display a zenity dialog belongs on, and runs zenity as
 * that account with a small fixed environment and a locale that uses UTF-8. dialog_user takes the
 * uid from PKEXEC_UID or from the owner of the XAUTHORITY file, and the group and home from passwd
 * text. Dialogs builds the environment once, with LANG taken from dialog_locale. run captures
 * stderr so that dialog_failure can turn an outcome into a reason, and failure_ keeps the first
 * reason any run yields. zenity returns the trimmed answer only when the dialog exits with
 * success.
 */
#include "tavrind/helpers/helper_io.hpp"

#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::helpers::helper_io {

namespace text = tavrin::primitives::text;
namespace process = tavrin::sys::process;
namespace local_limits = tavrin::spine::local_limits;

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
}

std::optional<DialogUser> dialog_user(const EnvLookup& env, std::string_view passwd) {
  // The pkexec caller, else the owner of the display's authority file; 0
  // when neither names an account other than root.
  const std::uint32_t uid = [&]() -> std::uint32_t {
    if (auto raw = env("PKEXEC_UID")) {
      // A PKEXEC_UID of 0, or one that does not parse, falls through to XAUTHORITY.
      if (auto parsed = parse_uid(*raw); parsed && *parsed != 0) return *parsed;
    }
    if (auto authority = env("XAUTHORITY")) {
      struct stat st {};
      // lstat does not follow a link, so only a regular file's owner is taken.
      if (!authority->empty() && ::lstat(authority->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_uid;
    }
    return 0;
  }();
  if (uid == 0) return std::nullopt;
  auto gid = local_limits::gid_for_uid(passwd, uid);
  auto home = local_limits::home_for_uid(passwd, uid);
  if (!gid || !home) return std::nullopt;
  // An empty home field becomes "/", so HOME is never empty.
  return DialogUser{uid, *gid, home->empty() ? std::string("/") : *home};
}

bool installed_utf8_locale(std::string_view name) {
  // An empty name would make newlocale read the environment; a name with a
  // "/" is a file, not an installed locale.
  if (name.empty() || name.find('/') != std::string_view::npos) return false;
  const std::string n(name);
  // Only LC_CTYPE is loaded, because only the codeset is checked. A locale that is not installed
  // gives 0.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, n.c_str(), static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  // The codeset is compared before freelocale, because the string belongs to loc.
  const bool utf8 = std::string_view(::nl_langinfo_l(CODESET, loc)) == "UTF-8";
  ::freelocale(loc);
  return utf8;
}

std::string dialog_locale(const EnvLookup& env, const LocaleCheck& usable) {
  // As the C library takes them: an empty value does not count, and the
  // first set one decides, usable or not.
  for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    // For example, with LC_ALL unset, LC_CTYPE="" and LANG="de_DE" (a codeset other than UTF-8),
    // LANG decides and the loop stops, so the result is C.UTF-8.
    if (usable(*v)) return *v;
    break;
  }
  return "C.UTF-8";
}

std::vector<std::string> with_dialog_locale(std::vector<std::string> env, const LocaleCheck& usable) {
  // A match needs "NAME=" at the start of an entry, and the first such entry wins. "LANG=" yields
  // an empty value, which dialog_locale skips.
  const EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    for (const auto& e : env)
      if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
    return std::nullopt;
  };
  const std::string locale = dialog_locale(lookup, usable);
  // All three are dropped so that the single LANG added below decides; an LC_ALL left behind would
  // override it.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("LC_ALL=") || e.starts_with("LC_CTYPE=") || e.starts_with("LANG=");
  });
  env.push_back("LANG=" + locale);
  return env;
}

std::optional<std::string> dialog_failure(const process::Output& out) {
  const auto lines = out.err_lines();
  const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !text::trim(l).empty(); });
  // GTK says so with a warning ("cannot open display: NAME") and zenity
  // then ends as if cancelled.
  constexpr std::string_view kNoDisplay = "cannot open display";
  for (const auto& l : lines) {
    const auto at = l.find(kNoDisplay);
    if (at == std::string::npos) continue;
    // For example, "cannot open display: :0" leaves ": :0", the colon and spaces are stripped to
    // ":0", and the result is "cannot open display :0". An empty name gives "no display is set".
    std::string_view name = text::trim(std::string_view(l).substr(at + kNoDisplay.size()));
    if (name.starts_with(':')) name = text::trim(name.substr(1));
    return name.empty() ? std::string("no display is set") : "cannot open display " + std::string(name);
  }
  // Exit codes 0, 1 and 5 give no reason. With no exit code at all, such as a death by signal, the
  // code continues below.
  if (auto code = out.status.code(); code && (*code == 0 || *code == 1 || *code == 5)) return std::nullopt;
  // Otherwise the first non-blank stderr line is the reason, and without one the exit status is.
  if (first != lines.end()) return std::string(text::trim(*first));
  return "zenity ended with " + out.status.to_string();
}

std::string dialog_failure(const process::RunError& error) { return error.to_string(); }

std::string failed_dialog_line(std::string_view program, std::string_view why) {
  return std::string(program) + ": zenity is required for the dialog: " + std::string(why) + "\n";
}

Dialogs::Dialogs(const process::ProcessRunner& runner, std::optional<DialogUser> user, const EnvLookup& env,
                 const LocaleCheck& usable)
    : runner_(runner), user_(std::move(user)) {
  env_.push_back("PATH=" + std::string(kDialogPath));
  if (user_) env_.push_back("HOME=" + user_->home);
  for (std::string_view name : {"DISPLAY", "XAUTHORITY"})
    if (auto v = env(name)) env_.push_back(std::string(name) + "=" + *v);
  // LANG is always present, either as the checked locale or as C.UTF-8, while LC_ALL and LC_CTYPE
  // are never passed on.
  env_.push_back("LANG=" + dialog_locale(env, usable));
}

Dialogs Dialogs::for_invoker(const process::ProcessRunner& runner, const std::string& passwd_path) {
  auto env = process_env();
  auto passwd = tavrin::sys::fsutil::read_file(passwd_path).value_or(std::string());
  return Dialogs(runner, dialog_user(env, passwd), env);
}

process::RunResult<process::Output> Dialogs::run(std::vector<std::string> args, process::Stdio out) const {
  if (!user_) return std::unexpected(process::RunError{process::RunError::Step::Spawn, EPERM});
  process::Command cmd;
  cmd.program = "zenity";
  cmd.args = std::move(args);
  cmd.out = out;
  // Stderr is captured rather than discarded because dialog_failure reads its lines.
  cmd.err = process::Stdio::Capture;
  cmd.env = env_;
  cmd.as_account = process::Account{user_->uid, user_->gid};
  // The dialog is the user's process: its answer is small, whatever it writes.
  cmd.max_output = kDialogOutputMax;
  auto ran = runner_.run(cmd);
  // Once a reason is stored, later runs leave it alone. A run that gives none, such as exit 0,
  // leaves the slot free for a later run.
  if (!failure_) failure_ = ran ? dialog_failure(*ran) : std::optional<std::string>(dialog_failure(ran.error()));
  return ran;
}

std::optional<std::string> zenity(const Dialogs& dialogs, std::vector<std::string> args) {
  auto out = dialogs.run(std::move(args));
  // A runner error and any exit other than success both give none.
  if (!out || !out->status.success()) return std::nullopt;
  return std::string(text::trim(text::from_utf8_lossy(out->out)));
}

std::string no_dialog_line(std::string_view program) {
  return std::string(program) +
         ": no dialog: cannot tell whose display this is, and dialogs never run as root "
         "(start it from the desktop, through pkexec)\n";
}

std::optional<std::uint32_t> parse_uid(std::string_view s) {
  // Only one leading '+' is dropped, so "+1000" gives 1000.
  if (s.starts_with('+')) s.remove_prefix(1);
  return text::parse_u32(s);
}

}  // namespace tavrind::helpers::helper_io
