#pragma once
// What the administrator helpers share: zenity runs, the environment and
// the caller's uid as pkexec gives it.
//
// The helpers run as root on someone's X display, and whoever owns that
// display can make GTK load code of their choosing (an XSETTINGS
// Gtk/Modules entry names any shared object). So no dialog of a helper ever
// runs as root: each runs as the account at the display, with a fixed PATH
// and nothing of the helper's environment but the display, its authority
// file, that account's home and the language. The helper reads the answer
// and does the privileged work itself. Where that account cannot be told,
// no dialog is shown at all.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/process.hpp"

namespace tavrind::helper_io {

// Looks up one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// This process's environment.
EnvLookup process_env();

// The account a helper's dialogs run as.
struct DialogUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string home;
  friend bool operator==(const DialogUser&, const DialogUser&) = default;
};

// Who is at the display: the account in PKEXEC_UID when pkexec started the
// helper for one, else (started by hand, or for root) the owner of the file
// XAUTHORITY names, a regular file reached without a symbolic link. None
// when that is root too, or when the account has no line in `passwd` (whose
// fourth and sixth fields give its group and home).
std::optional<DialogUser> dialog_user(const EnvLookup& env, std::string_view passwd);

// The search path every dialog gets.
inline constexpr std::string_view kDialogPath = "/usr/local/bin:/usr/bin:/bin";
// The most of a dialog's answer that is read (a form line, a choice).
inline constexpr std::size_t kDialogOutputMax = 64 * 1024;

// Starts a helper's dialogs as the account at the display. Copies of the
// display variables are taken when it is made.
class Dialogs {
 public:
  Dialogs(const tavrin::sys::process::ProcessRunner& runner, std::optional<DialogUser> user, const EnvLookup& env);
  // DISPLAY, XAUTHORITY and the user from this process.
  static Dialogs for_invoker(const tavrin::sys::process::ProcessRunner& runner, const std::string& passwd_path = "/etc/passwd");

  // Whether dialogs can be shown at all.
  bool available() const { return user_.has_value(); }
  const std::optional<DialogUser>& user() const { return user_; }

  // "zenity" with `args` as the dialog user, standard error discarded and
  // standard output captured unless `out` says otherwise. Without a dialog
  // user nothing starts: the error is EPERM.
  tavrin::sys::process::RunResult<tavrin::sys::process::Output> run(
      std::vector<std::string> args, tavrin::sys::process::Stdio out = tavrin::sys::process::Stdio::Capture) const;

 private:
  const tavrin::sys::process::ProcessRunner& runner_;
  std::optional<DialogUser> user_;
  std::vector<std::string> env_;
};

// zenity's answer: its output (lossy UTF-8, trimmed) when it exited with 0;
// none when it could not start or exited otherwise.
std::optional<std::string> zenity(const Dialogs& dialogs, std::vector<std::string> args);

// The line a helper prints when it has a dialog to show and nobody to show
// it to: "{program}: ..." with its line break.
std::string no_dialog_line(std::string_view program);

// An unsigned 32-bit decimal number with one optional leading "+".
std::optional<std::uint32_t> parse_uid(std::string_view text);

}  // namespace tavrind::helper_io
