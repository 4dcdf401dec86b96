/*
 * Builds the list of launchable apps from desktop entry files in the system and flatpak
 * directories and in each home's local directories. scan lists each directory and reads small
 * UTF-8 regular files. It parses their [Desktop Entry] group and resolves the id to an executable
 * path, a flatpak ref, or a program found in a command directory. It then drops repeated ids,
 * keeping the first, and sorts by lowercased label. dirs_fingerprint sums the directories'
 * modification times, and refresh rescans only when forced or when that sum changes.
 */
#include "tavrind/policy/app_inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tavrin/primitives/text.hpp"
#include "tavrin/proto/flatpak_ref.hpp"

namespace tavrind::policy::app_inventory {

namespace text = tavrin::primitives::text;
using tavrin::proto::AppRef;

namespace {

bool small_regular(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxFileBytes;
}

// The file's text, when it is a regular file of at most kMaxFileBytes
// holding valid UTF-8. Opened without blocking so a FIFO answers at once;
// the opened file is checked again, since the path may have changed between
// the two looks.
std::optional<std::string> read_small_text(const std::string& path) {
  struct stat st{};
  // The first stat rejects early; the same test is repeated on the opened descriptor below.
  if (::stat(path.c_str(), &st) != 0 || !small_regular(st)) return std::nullopt;
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } const f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  const int fd = f.fd;
  if (fd < 0) return std::nullopt;
  if (::fstat(fd, &st) != 0 || !small_regular(st)) return std::nullopt;
  // At most kMaxFileBytes are read, even if the file grew after fstat; the buffer is then shrunk
  // to the bytes read.
  std::string out(kMaxFileBytes, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// A program: a regular file (links followed) that someone may execute.
bool is_program(const std::string& path) {
  struct stat st{};
  // Any one of the three execute bits is enough.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The id as the matching rule understands it, or none to skip the entry.
// A child writes these files: an id that names no program (a directory, an
// empty or dotted name that no flatpak could have, or one that a NUL would
// cut short when the system reads it) never enters the inventory.
std::optional<std::string> resolve_id(const std::string& id, const Dirs& dirs) {
  if (id.empty() || id.find('\0') != std::string::npos) return std::nullopt;
  // An absolute id is kept as it stands, but only if it is a program.
  if (id.starts_with('/')) return is_program(id) ? std::optional(id) : std::nullopt;
  // A dotted id without a slash that parses as a flatpak ref, such as "org.example.App", is kept
  // unchanged.
  if (id.find('.') != std::string::npos && id.find('/') == std::string::npos && tavrin::proto::FlatpakRef::parse(id))
    return id;
  // The first command directory holding a program of that name wins: "foo" with command_dirs
  // {"/usr/bin"} gives "/usr/bin/foo".
  for (const auto& d : dirs.command_dirs) {
    std::string full = d + "/" + id;
    if (is_program(full)) return full;
  }
  return std::nullopt;
}

// Up to kMaxEntriesPerDir entry names, in listing order.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  // Entries past kMaxEntriesPerDir are never looked at.
  while (names.size() < kMaxEntriesPerDir) {
    const dirent* e = ::readdir(d.get());
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// The caller has already checked that line starts with key; the text after the key is returned
// trimmed.
std::string_view rest_of(std::string_view line, std::string_view key) { return text::trim(line.substr(key.size())); }

}  // namespace

std::vector<ScanDir> all_scan_dirs(std::span<const std::string> homes, const Dirs& dirs) {
  // The two system directories come first with user set to false, so their entries win over home
  // copies of the same id.
  std::vector<ScanDir> out{{dirs.system_apps, false}, {dirs.flatpak_apps, false}};
  for (const auto& h : homes) {
    out.push_back({h + "/.local/share/applications", true});
    out.push_back({h + "/.local/share/flatpak/exports/share/applications", true});
  }
  return out;
}

std::uint64_t dirs_fingerprint(std::span<const std::string> homes, const Dirs& dirs) {
  std::uint64_t sum = 0;
  for (const auto& d : all_scan_dirs(homes, dirs)) {
    struct stat st{};
    // Missing directories and negative times add nothing to the sum.
    if (::stat(d.dir.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    sum += static_cast<std::uint64_t>(st.st_mtim.tv_sec);  // wraps, as a 64-bit sum does
  }
  return sum;
}

std::optional<AppRef> parse_desktop_entry(std::string_view file_name, std::string_view content) {
  // Tavrin's own entries are never listed.
  if (!file_name.ends_with(".desktop") || file_name.starts_with("tavrin-") || file_name == "tavrin.desktop")
    return std::nullopt;
  std::optional<std::string> label, command, flatpak;
  bool in_entry = false;
  std::size_t pos = 0;
  // Using <= lets a last line without a newline be read; pos then becomes size+1, which ends the
  // loop.
  while (pos <= content.size()) {
    const auto nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      // Only keys inside the [Desktop Entry] group count; any other group switches reading off
      // until that group returns.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    // Lines shorter than 5 characters cannot start with any of the keys below.
    if (!in_entry || line.size() < 5) continue;
    if (line.starts_with("NoDisplay=")) {
      // NoDisplay=true, or any Type other than Application, drops the whole entry, whatever was
      // read before.
      if (rest_of(line, "NoDisplay=") == "true") return std::nullopt;
    } else if (line.starts_with("Type=")) {
      if (rest_of(line, "Type=") != "Application") return std::nullopt;
    } else if (line.starts_with("Name=")) {
      // The first Name and first Exec win; "Name[xx]=" does not match "Name=" and is ignored.
      if (!label) label = std::string(rest_of(line, "Name="));
    } else if (line.starts_with("Exec=")) {
      if (!command) command = std::string(rest_of(line, "Exec="));
    } else if (line.starts_with("X-Flatpak=")) {
      // X-Flatpak is overwritten, so the last one wins.
      flatpak = std::string(rest_of(line, "X-Flatpak="));
    }
  }
  if (!label) return std::nullopt;
  // A non-empty X-Flatpak becomes the id instead of the command.
  if (flatpak && !flatpak->empty()) return AppRef{*flatpak, *label, std::nullopt};
  if (!command) return std::nullopt;
  // The first white-space-separated word; trim() has removed leading blanks.
  std::string_view word = *command;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // The first position where trimming the rest removes characters is the first blank, so "foo
    // --x %U" gives "foo".
    if (text::trim_start(word.substr(i)).size() != word.size() - i) {
      word = word.substr(0, i);
      break;
    }
  }
  // A command that starts with a field code such as "%U" has no program, so the entry is dropped.
  if (word.empty() || word.starts_with('%')) return std::nullopt;
  return AppRef{std::string(word), *label, std::nullopt};
}

std::vector<AppRef> scan(std::span<const std::string> homes, const Dirs& dirs) {
  std::vector<AppRef> out;
  for (const auto& sd : all_scan_dirs(homes, dirs)) {
    for (const auto& name : list_names(sd.dir)) {
      if (!text::is_valid_utf8(name)) continue;
      const auto content = read_small_text(sd.dir + "/" + name);
      if (!content) continue;
      auto entry = parse_desktop_entry(name, *content);
      if (!entry) continue;
      auto id = resolve_id(entry->pkg, dirs);
      if (!id) continue;
      entry->pkg = std::move(*id);
      // Only entries found in a home directory are marked user-installed.
      if (sd.user) entry->user_installed = true;
      // A repeated id is skipped, so the first directory's entry is kept.
      if (std::any_of(out.begin(), out.end(), [&](const AppRef& a) { return a.pkg == entry->pkg; })) continue;
      out.push_back(std::move(*entry));
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(text::unicode_lower(out[i].label), i);
  // The stable sort keeps scan order among equal lowercased labels.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AppRef> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

Refresh refresh(std::span<const std::string> homes, std::uint64_t stored_fingerprint, bool force, const Dirs& dirs) {
  Refresh r{dirs_fingerprint(homes, dirs), std::nullopt};
  // When neither forced nor changed, entries stays empty and only the new fingerprint is returned.
  if (force || r.fingerprint != stored_fingerprint) r.entries = scan(homes, dirs);
  return r;
}

}  // namespace tavrind::policy::app_inventory
