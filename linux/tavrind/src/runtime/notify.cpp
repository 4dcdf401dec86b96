/*
 * Sends a critical desktop notification into a child's session by running notify-send as that
 * child through runuser, with DISPLAY and the child's per-uid session bus address set. notify_argv
 * builds the command line; notify_child resolves the account name and starts the command detached,
 * discarding its output.
 */
#include "tavrind/runtime/notify.hpp"

#include "tavrin/spine/local_limits.hpp"

namespace tavrind::runtime {

namespace process = tavrin::sys::process;

std::vector<std::string> notify_argv(std::string_view user, std::uint32_t uid, std::string_view display,
                                     std::string_view title, std::string_view body) {
  // For uid 1001 the bus address is "unix:path=/run/user/1001/bus"; the app name passed to
  // notify-send is always "Tavrin".
  return {"runuser",
          "-u",
          std::string(user),
          "--",
          "env",
          "DISPLAY=" + std::string(display),
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + std::to_string(uid) + "/bus",
          "notify-send",
          "-u",
          "critical",
          "-a",
          "Tavrin",
          std::string(title),
          std::string(body)};
}

void notify_child(std::string_view passwd, std::uint32_t uid, std::string_view display, std::string_view title,
                  std::string_view body, const process::ProcessRunner& runner) {
  auto user = tavrin::spine::local_limits::user_for_uid(passwd, uid);
  // A uid that passwd does not name gets no notification at all.
  if (!user) return;
  auto argv = notify_argv(*user, uid, display, title, body);
  process::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  // runuser becomes the child: what runs there never gets our terminal.
  cmd.out = process::Stdio::Null;
  cmd.err = process::Stdio::Null;
  cmd.own_session = true;
  (void)runner.spawn_reaped(cmd);
}

}  // namespace tavrind::runtime
