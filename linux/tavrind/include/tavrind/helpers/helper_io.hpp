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
//
// zenity refuses its arguments ("This option is not available") unless the
// character locale is UTF-8, and the helpers' titles are not ASCII; so every
// dialog gets a UTF-8 locale whatever the caller's is. A dialog that cannot
// be shown is never taken for a cancel: cancel, close, "No" and a time-out
// are zenity's statuses 1 and 5; any other status, a signal, a zenity that
// cannot start or cannot open the display is a failure that the helper
// reports with exit status 1.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/process.hpp"

namespace tavrind::helpers::helper_io {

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

// Whether a locale name is installed here with UTF-8 as its character set.
using LocaleCheck = std::function<bool(std::string_view name)>;
// The real check: the locale loads (newlocale) and its codeset is UTF-8.
bool installed_utf8_locale(std::string_view name);

// The locale a dialog gets as LANG: the caller's character locale (the
// first of LC_ALL, LC_CTYPE and LANG that is set and not empty) when it is
// an installed UTF-8 locale, else "C.UTF-8".
std::string dialog_locale(const EnvLookup& env, const LocaleCheck& usable = installed_utf8_locale);
// An environment ("NAME=value" entries) for a dialog started in the
// caller's own session: LC_ALL, LC_CTYPE and LANG give way to LANG set to
// dialog_locale of that environment; the rest stays.
std::vector<std::string> with_dialog_locale(std::vector<std::string> env,
                                            const LocaleCheck& usable = installed_utf8_locale);

// Why a zenity run is neither an answer (status 0) nor a cancel (1 or 5):
// "cannot open display NAME" ("no display is set" without a name) when GTK
// could not open it, whatever the status; else zenity's first error line,
// else how it ended. None for an answer or a cancel.
std::optional<std::string> dialog_failure(const tavrin::sys::process::Output& out);
// The same for a run that could not be made (zenity missing, say).
std::string dialog_failure(const tavrin::sys::process::RunError& error);
// "{program}: zenity is required for the dialog: {why}" and a line break.
std::string failed_dialog_line(std::string_view program, std::string_view why);

// The search path every dialog gets.
inline constexpr std::string_view kDialogPath = "/usr/local/bin:/usr/bin:/bin";
// The most of a dialog's answer that is read (a form line, a choice).
inline constexpr std::size_t kDialogOutputMax = 64 * 1024;

// Starts a helper's dialogs as the account at the display. Copies of the
// display variables are taken when it is made. Used from one thread.
class Dialogs {
 public:
  Dialogs(const tavrin::sys::process::ProcessRunner& runner, std::optional<DialogUser> user, const EnvLookup& env,
          const LocaleCheck& usable = installed_utf8_locale);
  // DISPLAY, XAUTHORITY and the user from this process.
  static Dialogs for_invoker(const tavrin::sys::process::ProcessRunner& runner, const std::string& passwd_path = "/etc/passwd");

  // Whether dialogs can be shown at all.
  bool available() const { return user_.has_value(); }
  const std::optional<DialogUser>& user() const { return user_; }

  // "zenity" with `args` as the dialog user, standard error captured and
  // standard output captured unless `out` says otherwise. Without a dialog
  // user nothing starts: the error is EPERM. A run that fails (see
  // dialog_failure) is also kept as failure().
  tavrin::sys::process::RunResult<tavrin::sys::process::Output> run(
      std::vector<std::string> args, tavrin::sys::process::Stdio out = tavrin::sys::process::Stdio::Capture) const;

  // Why the first dialog that failed could not be shown; none while every
  // dialog was answered or cancelled. A helper treats such a dialog as
  // cancelled (it does nothing further) and reports this at its end.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  const tavrin::sys::process::ProcessRunner& runner_;
  std::optional<DialogUser> user_;
  std::vector<std::string> env_;
  mutable std::optional<std::string> failure_;
};

// zenity's answer: its output (lossy UTF-8, trimmed) when it exited with 0;
// none when it could not start or exited otherwise.
std::optional<std::string> zenity(const Dialogs& dialogs, std::vector<std::string> args);

// The line a helper prints when it has a dialog to show and nobody to show
// it to: "{program}: ..." with its line break.
std::string no_dialog_line(std::string_view program);

// What makes the device key exist, for a helper that needs it: the daemon
// writes it when it starts.
inline constexpr std::string_view kNoDeviceKeyHint =
    "tavrind writes it the first time it starts: start tavrind as root, then try again";
// What gives a computer its first child: limits for the child's account.
inline constexpr std::string_view kFirstChildHint =
    "give your child's account limits first, as root: tavrin-settings --set NAME --wake 07:00 --bedtime 20:00 "
    "--daily 120 (or The rules in Tavrin's console)";

// An unsigned 32-bit decimal number with one optional leading "+".
std::optional<std::uint32_t> parse_uid(std::string_view text);

}  // namespace tavrind::helpers::helper_io
