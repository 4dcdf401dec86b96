#include "tavrind/policy/device_limits.hpp"

#include <algorithm>
#include <system_error>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::policy::device_limits {

namespace fsutil = tavrin::sys::fsutil;
namespace json = tavrin::primitives::json;
namespace text = tavrin::primitives::text;
using tavrin::spine::ChildConfig;
using tavrin::sys::SysError;
using tavrin::sys::SysResult;

namespace {

// The directory's limits files as (stem, path), in listing order; none when
// it cannot be listed.
std::vector<std::pair<std::string, fs::path>> list_limits_files(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension().native() != ".json") continue;
    std::string stem = path.stem().native();
    if (!text::is_valid_utf8(stem)) continue;
    out.emplace_back(std::move(stem), path);
  }
  return out;
}

// What one limits file gives: its config (none when it holds nothing, or
// nothing readable), and why it cannot be read when it cannot. `read`
// tells whether the bytes could be read at all, so that a cache keeps only
// what follows from the file's bytes.
struct FileRead {
  bool read = false;
  std::optional<ChildConfig> config;
  std::optional<std::string> problem;
};

FileRead read_limits_file(const fs::path& path) {
  auto content = read_limits_text(path);
  if (!content) {
    // A file removed between the listing and the read is not a broken one.
    if (content.error().missing()) return {};
    // The parent reads this (the settings form, the console): no error
    // numbers.
    return {false, std::nullopt, text::plain_os_words(content.error().to_string())};
  }
  auto config = tavrin::spine::local_limits::read_child_config(*content);
  if (!config) return {true, std::nullopt, std::move(config.error())};
  if (!config->subject && !config->limits && !config->learning) return {true, std::nullopt, std::nullopt};
  return {true, std::move(*config), std::nullopt};
}

void sort_by_stem(std::vector<std::pair<std::string, ChildConfig>>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

std::expected<std::string, fsutil::ReadError> read_limits_text(const fs::path& file) {
  fsutil::ReadOptions options;
  options.regular_file = true;
  return fsutil::read_file(file, options);
}

std::vector<std::pair<std::string, ChildConfig>> load_child_configs(const fs::path& dir) {
  std::vector<std::pair<std::string, ChildConfig>> out;
  for (const auto& [stem, path] : list_limits_files(dir))
    if (auto file = read_limits_file(path); file.config) out.emplace_back(stem, std::move(*file.config));
  sort_by_stem(out);
  return out;
}

std::optional<std::string> unreadable_reason(const fs::path& file) { return read_limits_file(file).problem; }

std::vector<UnreadableFile> unreadable_child_files(const fs::path& dir) {
  std::vector<UnreadableFile> out;
  for (const auto& [stem, path] : list_limits_files(dir))
    if (auto file = read_limits_file(path); file.problem) out.push_back({stem, path, std::move(*file.problem)});
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.stem < b.stem; });
  return out;
}

const std::vector<std::pair<std::string, ChildConfig>>& ChildConfigCache::load(const fs::path& dir) {
  // Each stamp is taken before what it vouches for is read.
  auto dir_now = fsutil::file_stamp(dir);
  if (dir != dir_ || !fsutil::still_holds(dir_stamp_, dir_now)) {
    if (dir != dir_) entries_.clear();
    dir_ = dir;
    dir_stamp_ = dir_now;
    names_ = list_limits_files(dir);
  }
  bool changed = false;
  std::map<std::string, Entry> kept;
  for (const auto& [stem, path] : names_) {
    auto now = fsutil::file_stamp(path);
    auto old = entries_.find(stem);
    if (old != entries_.end() && fsutil::still_holds(old->second.stamp, now)) {
      kept.insert_or_assign(stem, std::move(old->second));
      continue;
    }
    changed = true;
    auto file = read_limits_file(path);
    kept.insert_or_assign(stem, Entry{file.read ? now : std::nullopt, std::move(file.config), std::move(file.problem)});
  }
  if (kept.size() != entries_.size()) changed = true;
  entries_ = std::move(kept);
  if (changed) {
    list_.clear();
    unreadable_.clear();
    for (const auto& [stem, path] : names_) {
      const auto& entry = entries_[stem];
      if (entry.config) list_.emplace_back(stem, *entry.config);
      if (entry.problem) unreadable_.push_back({stem, path, *entry.problem});
    }
    sort_by_stem(list_);
    std::stable_sort(unreadable_.begin(), unreadable_.end(),
                     [](const auto& a, const auto& b) { return a.stem < b.stem; });
  }
  return list_;
}

SysResult<void> save_child_config(const fs::path& file, const ChildConfig& config) {
  if (config.limits) {
    if (auto msg = config.limits->validate()) return std::unexpected(SysError::io(*msg));
  }
  if (!json::all_strings_utf8(config.write_json()))
    return std::unexpected(SysError::io("invalid UTF-8 in a string"));
  fsutil::ReplaceOptions options;
  options.unique_tmp = true;
  return fsutil::replace_file(file, config.serialize(), options);
}

bool valid_username(std::string_view user) {
  if (user.empty() || user.size() > 32) return false;
  if (!text::is_ascii_lower(user[0]) && user[0] != '_') return false;
  return std::all_of(user.begin() + 1, user.end(), [](char c) {
    return text::is_ascii_lower(c) || text::is_ascii_digit(c) || c == '_' || c == '-';
  });
}

SysResult<fs::path> child_file(const fs::path& dir, std::string_view user) {
  if (!valid_username(user))
    return std::unexpected(
        SysError::io("invalid username: " + text::debug_quote(user) + " (expected a POSIX login name)"));
  return dir / (std::string(user) + ".json");
}

SysResult<ChildConfig> load_for_update(const fs::path& file) {
  auto found = read_limits_file(file);
  if (found.problem)
    return std::unexpected(SysError::io(file.string() + " is not a readable limits file (" + *found.problem + ")"));
  return std::move(found.config).value_or(ChildConfig{});
}

SysResult<void> set_child_subject(const fs::path& dir, std::string_view user,
                                  std::optional<std::string_view> subject) {
  auto file = child_file(dir, user);
  if (!file) return std::unexpected(file.error());
  if (subject && !tavrin::spine::local_limits::valid_subject_hex(*subject))
    return std::unexpected(SysError::io("subject must be 64 hex chars"));
  auto config = load_for_update(*file);
  if (!config) return std::unexpected(config.error());
  if (subject)
    config->subject = text::ascii_lower(*subject);
  else
    config->subject.reset();
  return save_child_config(*file, *config);
}

namespace {

// Loads the child's file for a change, applies `change` and writes it back.
template <class Change>
SysResult<void> update_child(const fs::path& dir, std::string_view user, Change&& change) {
  auto file = child_file(dir, user);
  if (!file) return std::unexpected(file.error());
  auto config = load_for_update(*file);
  if (!config) return std::unexpected(config.error());
  change(*config);
  return save_child_config(*file, *config);
}

}  // namespace

SysResult<std::optional<std::string>> set_child_limits(const fs::path& dir, std::string_view user,
                                                       const tavrin::spine::DeviceLimits& limits) {
  auto file = child_file(dir, user);
  if (!file) return std::unexpected(file.error());
  if (auto msg = limits.validate()) return std::unexpected(SysError::io(*msg));
  // A file the daemon cannot read locks the child until it is replaced:
  // new limits are what repairs it. What still reads of it is kept.
  ChildConfig config;
  std::optional<std::string> replaced;
  if (auto found = read_limits_file(*file); found.problem) {
    replaced = std::move(found.problem);
    if (auto content = read_limits_text(*file))
      config = tavrin::spine::local_limits::parse_child_config(*content).value_or(ChildConfig{});
    // An empty directory in the file's place is taken away; anything more
    // is left for the administrator, and the save says why it failed.
    std::error_code ec;
    if (fs::is_directory(*file, ec)) fs::remove(*file, ec);
  } else if (found.config) {
    config = std::move(*found.config);
  }
  config.limits = limits;
  if (auto saved = save_child_config(*file, config); !saved) return std::unexpected(saved.error());
  return replaced;
}

SysResult<void> set_child_learning(const fs::path& dir, std::string_view user,
                                   const std::optional<tavrin::proto::GrantLearning>& learning) {
  return update_child(dir, user, [&](ChildConfig& c) { c.learning = learning; });
}

std::vector<std::pair<std::string, tavrin::spine::DeviceLimits>> load_child_limits_dir(const fs::path& dir) {
  std::vector<std::pair<std::string, tavrin::spine::DeviceLimits>> out;
  for (auto& [user, config] : load_child_configs(dir))
    if (config.limits) out.emplace_back(std::move(user), std::move(*config.limits));
  return out;
}

std::string detect_tz(const fs::path& timezone_file) {
  auto content = fsutil::read_file(timezone_file);
  if (!content) return "UTC";
  std::string tz(text::trim(*content));
  // Limits written with a zone the daemon cannot load would lock the child.
  if (tz.empty() || tavrin::spine::local_limits::unknown_zone(tz)) return "UTC";
  return tz;
}

}  // namespace tavrind::policy::device_limits
