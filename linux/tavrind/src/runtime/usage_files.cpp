/*
 * Stores each child's usage and extension ledgers as per-uid JSON files in a directory and reads
 * them back. LedgerFiles::save replaces a file through the write helper and skips text identical
 * to the last written copy. On failure it keeps the text in memory, and its loaders return that
 * memory copy ahead of the disk one, so a reader never gets an older file. Failures are logged
 * once per file until a later save succeeds, and plain_save_failure turns the helper's error
 * message into plain words. remove_leftover_ledger_tmps deletes .tmp files named for a uid.
 */
#include "tavrind/runtime/usage_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/runtime/log.hpp"

namespace tavrind::runtime {

namespace fs = std::filesystem;
namespace fsutil = tavrin::sys::fsutil;

namespace {

tavrin::sys::SysResult<void> write(const fs::path& target, std::string_view text) {
  fsutil::ReplaceOptions options;
  options.mode = 0600;
  options.remove_tmp_on_failure = true;
  return fsutil::replace_file(target, text, options);
}

std::optional<std::string> load(const fs::path& source) {
  auto text = fsutil::read_opt(source);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

fs::path usage_path(std::uint32_t uid, const fs::path& dir) { return dir / (std::to_string(uid) + ".usage.json"); }

fs::path extension_path(std::uint32_t uid, const fs::path& dir) {
  return dir / (std::to_string(uid) + ".extension.json");
}

// Disk errors are recognised by finding strerror's text anywhere in the message, taking the first
// match in table order; any other error keeps the generic words. For example, a message starting
// "rename:" that contains strerror(ENOSPC)'s text becomes "the disk is full (putting the new file
// in place failed)".
std::string plain_save_failure(const tavrin::sys::SysError& error) {
  const std::string& m = error.message();
  struct Known {
    int code;
    std::string_view words;
  };
  static constexpr Known kKnown[] = {{ENOSPC, "the disk is full"},
                                     {EDQUOT, "the disk space allowed for it is used up"},
                                     {EROFS, "the disk is read-only"},
                                     {EIO, "the disk reports a read or write error"}};
  std::string words = "the file couldn't be written";
  for (const auto& k : kKnown)
    if (m.find(std::strerror(k.code)) != std::string::npos) {
      words = std::string(k.words);
      break;
    }
  // The failing step, as the write helper labels it.
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"create_dir_all", "creating its directory"},       {"create tmp", "creating its temporary file"},
      {"chmod tmp", "setting its temporary file's mode"}, {"write tmp", "writing its temporary file"},
      {"rename", "putting the new file in place"}};
  for (const auto& [label, step] : kSteps)
    if (m.starts_with(std::string(label) + ":")) return words + " (" + std::string(step) + " failed)";
  return words;
}

void LedgerFiles::save(Kind kind, std::uint32_t uid, std::string_view text) {
  const auto key = std::pair(kind, uid);
  auto it = written_.find(key);
  // Text unchanged since the last successful write is not written again.
  if (it != written_.end() && it->second == text) return;
  const fs::path target = kind == Kind::Usage ? usage_path(uid, dir_) : extension_path(uid, dir_);
  const std::string_view what = kind == Kind::Usage ? "time counted" : "time given and taken";
  auto saved = write(target, text);
  if (saved) {
    written_.insert_or_assign(key, std::string(text));
    unsaved_.erase(key);
    if (failing_.erase(key) != 0)
      log_line(fmt::format("tavrind: the {} for uid {} is saved again in {}", what, uid, target.string()));
    return;
  }
  // Forgetting the written copy makes a retry with the same text write again instead of being
  // skipped as unchanged.
  if (it != written_.end()) written_.erase(it);
  unsaved_.insert_or_assign(key, std::string(text));
  const std::string why = plain_save_failure(saved.error());
  // emplace keeps the first failure's reason and logs only then; later failures of the same file
  // stay silent until a success clears the entry.
  if (failing_.emplace(key, why).second)
    log_line(fmt::format("tavrind: can't save the {} for uid {} in {}: {} — it is kept in memory and saved once "
                         "the disk takes it, but lost if tavrind stops before then",
                         what, uid, target.string(), why));
}

void LedgerFiles::save_usage(std::uint32_t uid, std::string_view text) { save(Kind::Usage, uid, text); }

void LedgerFiles::save_extension(std::uint32_t uid, std::string_view text) { save(Kind::Extension, uid, text); }

tavrin::spine::LedgerLoader LedgerFiles::usage_loader() const {
  // The lambda holds this, so the LedgerFiles must outlive every loader it hands out. Unsaved text
  // wins over the file, which may hold older text.
  return [this](std::uint32_t uid) -> std::optional<std::string> {
    if (auto it = unsaved_.find({Kind::Usage, uid}); it != unsaved_.end()) return it->second;
    return load_child_usage(uid, dir_);
  };
}

tavrin::spine::LedgerLoader LedgerFiles::extension_loader() const {
  return [this](std::uint32_t uid) -> std::optional<std::string> {
    if (auto it = unsaved_.find({Kind::Extension, uid}); it != unsaved_.end()) return it->second;
    return load_child_extension(uid, dir_);
  };
}

std::optional<std::string> LedgerFiles::unsaved(std::uint32_t uid) const {
  // Returns the reason kept from the first failure, checking usage before extension, or nothing
  // when neither file is failing.
  for (const auto kind : {Kind::Usage, Kind::Extension})
    if (auto it = failing_.find({kind, uid}); it != failing_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> load_child_usage(std::uint32_t uid, const fs::path& dir) {
  return load(usage_path(uid, dir));
}

std::optional<std::string> load_child_extension(std::uint32_t uid, const fs::path& dir) {
  return load(extension_path(uid, dir));
}

// Unlike the LedgerFiles loaders, this one reads only from disk and owns its own copy of dir.
tavrin::spine::LedgerLoader usage_loader(fs::path dir) {
  return [dir = std::move(dir)](std::uint32_t uid) { return load_child_usage(uid, dir); };
}

tavrin::spine::LedgerLoader extension_loader(fs::path dir) {
  return [dir = std::move(dir)](std::uint32_t uid) { return load_child_extension(uid, dir); };
}

void remove_leftover_ledger_tmps(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A directory that can't be opened or read ends the scan without a report; errors from removing
  // a file are ignored too.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<uid>.usage.json.tmp" and "<uid>.extension.json.tmp", as save() names them.
    for (std::string_view kind : {".usage.json.tmp", ".extension.json.tmp"}) {
      if (!name.ends_with(kind)) continue;
      const std::string_view stem = std::string_view(name).substr(0, name.size() - kind.size());
      const auto uid = tavrin::primitives::text::parse_u32(stem);
      // Only a stem that is the uid in its plain decimal form counts, so "007.usage.json.tmp" is
      // kept.
      if (!uid || stem != std::to_string(*uid)) continue;
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace tavrind::runtime
