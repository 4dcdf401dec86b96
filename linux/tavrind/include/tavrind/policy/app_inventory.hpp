#pragma once
// The desktop-entry inventory: the applications installed on the machine
// and in the managed children's home directories, read from freedesktop
// desktop-entry files.
//
// Everything here reads the file system and nothing else; the main loop runs
// it on the blocking pool. Unreadable directories and files, oversized or
// non-text files, pipes and malformed entries are skipped without a word. A
// scan examines at most 4096 entries per directory and 65536 bytes per file
// and never blocks on a named pipe, so a hostile home directory cannot stall
// or swell it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/proto/status.hpp"

namespace tavrind::policy::app_inventory {

inline constexpr std::size_t kMaxEntriesPerDir = 4096;
inline constexpr std::size_t kMaxFileBytes = 65536;

// The system's fixed places; tests point them into a scratch tree.
struct Dirs {
  std::string system_apps = "/usr/share/applications";
  std::string flatpak_apps = "/var/lib/flatpak/exports/share/applications";
  // Where a bare command name of an Exec line is looked for, in order.
  std::vector<std::string> command_dirs{"/usr/bin", "/usr/games"};
};

struct ScanDir {
  std::string dir;
  bool user = false;  // entries found here are user-installed
  friend bool operator==(const ScanDir&, const ScanDir&) = default;
};

// The two system directories, then for each home directory in the given
// order its ".local/share/applications" and
// ".local/share/flatpak/exports/share/applications".
std::vector<ScanDir> all_scan_dirs(std::span<const std::string> homes, const Dirs& dirs = {});

// The sum of the scan directories' modification times in whole seconds
// (0 for a directory that is missing or dated before the epoch). Adding or
// removing a desktop file changes it; editing one in place does not.
std::uint64_t dirs_fingerprint(std::span<const std::string> homes, const Dirs& dirs = {});

// One desktop file: its [Desktop Entry] group's first Name and Exec, its
// last X-Flatpak id, NoDisplay and Type. The id is the flatpak id when that
// is not empty, else the Exec line's first word; `user_installed` is left
// absent.
std::optional<tavrin::proto::AppRef> parse_desktop_entry(std::string_view file_name, std::string_view content);

// Every usable entry of every scan directory, the first entry of an id
// winning, sorted stably by lower-cased label. An id is kept as a path when
// it names a regular file with an execute bit (links followed; bare command
// names are looked for in `command_dirs`), or as it is when it is a
// well-formed flatpak id; an id holding a NUL is never kept.
std::vector<tavrin::proto::AppRef> scan(std::span<const std::string> homes, const Dirs& dirs = {});

struct Refresh {
  std::uint64_t fingerprint = 0;
  std::optional<std::vector<tavrin::proto::AppRef>> entries;  // only when a scan ran
};

// The refresh of a full pass: the fingerprint, and a new scan only when it
// differs from the stored one or `force` is set (the stored list is empty).
Refresh refresh(std::span<const std::string> homes, std::uint64_t stored_fingerprint, bool force,
                const Dirs& dirs = {});

}  // namespace tavrind::policy::app_inventory
