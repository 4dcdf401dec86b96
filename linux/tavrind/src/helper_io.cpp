/*
 * Works out which account other than root a zenity dialog belongs to and runs zenity as that
 * account. dialog_user takes the uid from PKEXEC_UID, or else from the owner of the XAUTHORITY
 * file, and looks up its group and home in the passwd text. Dialogs keeps that user and a small
 * fixed environment, and run refuses to start anything when no user was found. for_invoker builds
 * both from the process environment and a passwd file, and zenity returns the trimmed answer only
 * when the dialog exits with success.
 */
#include "tavrind/helper_io.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tavrin/primitives/text.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::helper_io {

namespace text = tavrin::primitives::text;
namespace process = tavrin::sys::process;
namespace local_limits = tavrin::spine::local_limits;

// getenv runs each time the returned lookup is called, so a later change to the environment is
// seen.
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
      // A PKEXEC_UID of 0 or one that does not parse falls through to XAUTHORITY, so root is never
      // picked here.
      if (auto parsed = parse_uid(*raw); parsed && *parsed != 0) return *parsed;
    }
    if (auto authority = env("XAUTHORITY")) {
      struct stat st {};
      // lstat does not follow a link, so an authority path that is a symlink gives no uid.
      if (!authority->empty() && ::lstat(authority->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_uid;
    }
    return 0;
  }();
  if (uid == 0) return std::nullopt;
  auto gid = local_limits::gid_for_uid(passwd, uid);
  auto home = local_limits::home_for_uid(passwd, uid);
  if (!gid || !home) return std::nullopt;
  // An empty home field becomes "/", so HOME is never set to an empty value.
  return DialogUser{uid, *gid, home->empty() ? std::string("/") : *home};
}

Dialogs::Dialogs(const process::ProcessRunner& runner, std::optional<DialogUser> user, const EnvLookup& env)
    : runner_(runner), user_(std::move(user)) {
  // Only PATH, HOME and these three variables reach the dialog; a variable the lookup does not
  // find is left out rather than set empty.
  env_.push_back("PATH=" + std::string(kDialogPath));
  if (user_) env_.push_back("HOME=" + user_->home);
  for (std::string_view name : {"DISPLAY", "XAUTHORITY", "LANG"})
    if (auto v = env(name)) env_.push_back(std::string(name) + "=" + *v);
}

Dialogs Dialogs::for_invoker(const process::ProcessRunner& runner, const std::string& passwd_path) {
  auto env = process_env();
  auto passwd = tavrin::sys::fsutil::read_file(passwd_path).value_or(std::string());
  return Dialogs(runner, dialog_user(env, passwd), env);
}

process::RunResult<process::Output> Dialogs::run(std::vector<std::string> args, process::Stdio out) const {
  // With no user, nothing is spawned; the caller sees a Spawn error carrying EPERM.
  if (!user_) return std::unexpected(process::RunError{process::RunError::Step::Spawn, EPERM});
  process::Command cmd;
  cmd.program = "zenity";
  cmd.args = std::move(args);
  cmd.out = out;
  cmd.err = process::Stdio::Null;
  cmd.env = env_;
  cmd.as_account = process::Account{user_->uid, user_->gid};
  // The dialog is the user's process: its answer is small, whatever it writes.
  cmd.max_output = kDialogOutputMax;
  return runner_.run(cmd);
}

std::optional<std::string> zenity(const Dialogs& dialogs, std::vector<std::string> args) {
  auto out = dialogs.run(std::move(args));
  // A runner error and any exit other than success both give none, so a caller cannot tell them
  // apart.
  if (!out || !out->status.success()) return std::nullopt;
  return std::string(text::trim(text::from_utf8_lossy(out->out)));
}

std::string no_dialog_line(std::string_view program) {
  return std::string(program) +
         ": no dialog: cannot tell whose display this is, and dialogs never run as root "
         "(start it from the desktop, through pkexec)\n";
}

std::optional<std::uint32_t> parse_uid(std::string_view s) {
  // Only one leading '+' is dropped: "+1000" gives 1000, and "++1000" is left for parse_u32 to
  // judge.
  if (s.starts_with('+')) s.remove_prefix(1);
  return text::parse_u32(s);
}

}  // namespace tavrind::helper_io
