/*
 * Refreshes the daemon's list of installed apps by running a directory fingerprint, and when
 * needed a full scan, inside `within` with a five-second limit. The fingerprint covers the system,
 * flatpak and command directories and the managed users' homes. A failed attempt keeps the
 * previous list and sets `retry_at`: 15s after a scan that never started, 300s after any other
 * failure.
 */
#include "daemon.hpp"

#include <fmt/format.h>

#include "tavrind/policy/app_inventory.hpp"

namespace tavrind::runtime {

namespace {

constexpr std::chrono::seconds kInventoryWait{5};
// A scan that ran out of time may still be running: the next waits long.
constexpr std::uint64_t kInventoryRetrySecs = 300;
// A scan that never started (the machine's tasks ran out) costs nothing:
// tried again soon, at a full pass, never in a loop of its own.
constexpr std::uint64_t kInventoryStartRetrySecs = 15;

std::vector<std::string> home_strings(const std::vector<fs::path>& homes) {
  std::vector<std::string> out;
  for (const auto& h : homes) out.push_back(h.string());
  return out;
}

}  // namespace

void Daemon::refresh_inventory(std::string_view passwd, const ManagedRoster& roster, std::uint64_t now,
                               bool at_startup) {
  const auto& paths = seams_.paths;
  policy::app_inventory::Dirs dirs;
  dirs.system_apps = paths.apps_dir.string();
  dirs.flatpak_apps = paths.flatpak_apps_dir.string();
  dirs.command_dirs.clear();
  for (const auto& d : paths.program_dirs) dirs.command_dirs.push_back(d.string());
  auto homes = home_strings(managed_home_dirs(passwd, roster));
  const std::uint64_t kept = inventory_.fingerprint;
  // Even with an unchanged fingerprint, a scan runs at startup or while the list is empty, so a
  // matching fingerprint alone never leaves an empty list unscanned.
  const bool rescan_always = at_startup || inventory_.apps.empty();
  struct Answer {
    std::uint64_t fingerprint;
    std::optional<std::vector<tavrin::proto::AppRef>> apps;
  };
  // Captured by copy, so a scan that outlives the wait never reads this frame's locals.
  auto answer = within<Answer>(kInventoryWait, [homes, dirs, kept, rescan_always] {
    Answer a{policy::app_inventory::dirs_fingerprint(homes, dirs), std::nullopt};
    // A matching fingerprint leaves `apps` empty, and the existing list is then kept as it is.
    if (rescan_always || a.fingerprint != kept) a.apps = policy::app_inventory::scan(homes, dirs);
    return a;
  });
  if (!answer && answer.error() == NoAnswer::NotStarted) {
    inventory_.retry_at = now + kInventoryStartRetrySecs;
    // The exchange logs only the first failure in a row; the line after the early return logs the
    // recovery once.
    if (!std::exchange(inventory_.not_started, true))
      log_line(fmt::format("tavrind: app inventory could not start its scan (no thread could be started) — {}; "
                           "retrying every {}s",
                           at_startup ? "carrying on without it" : "keeping the previous list",
                           kInventoryStartRetrySecs));
    return;
  }
  if (std::exchange(inventory_.not_started, false))
    log_line("tavrind: app inventory started its scan again");
  // Any other error is reported as a timeout and waits the longer retry.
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
  // Set after every answered attempt, whether or not a scan ran.
  inventory_.known = true;
}

}  // namespace tavrind::runtime
