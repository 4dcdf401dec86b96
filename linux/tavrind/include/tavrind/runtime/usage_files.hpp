#pragma once
// Each child's ledgers survive a restart through two files per child:
// "{dir}/{uid}.usage.json" (the time counted) and "{dir}/{uid}.extension.json"
// (the time granted and taken away today). Only the main loop writes these
// files and only the enforcers it drives read them; no lock is taken.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/spine/multi_child.hpp"
#include "tavrin/sys/error.hpp"

namespace tavrind::runtime {

inline constexpr std::string_view kChildrenDir = "/var/lib/tavrin/children";

std::filesystem::path usage_path(std::uint32_t uid,
                                 const std::filesystem::path& dir = std::filesystem::path(kChildrenDir));
std::filesystem::path extension_path(std::uint32_t uid,
                                     const std::filesystem::path& dir = std::filesystem::path(kChildrenDir));

// The saves of one daemon, which alone writes these files. Each save
// replaces the child's file with the text through a temporary file and a
// rename, mode 0600 from creation; the directory is created when missing. A
// failure leaves the previous file whole. A ledger whose text is what this
// saver last wrote to its file is not written again; a failed write is
// tried again at the next save, with the ledger as it is then, so nothing
// counted meanwhile is lost while the daemon runs. A file's first failed
// save is logged, with what failed, and so is its first save after that.
class LedgerFiles {
 public:
  explicit LedgerFiles(std::filesystem::path dir = std::filesystem::path(kChildrenDir)) : dir_(std::move(dir)) {}
  void save_usage(std::uint32_t uid, std::string_view text);
  void save_extension(std::uint32_t uid, std::string_view text);
  // Why the child's ledgers cannot be saved now, in plain words ("the disk
  // is full"): none while the last save of each file succeeded.
  std::optional<std::string> unsaved(std::uint32_t uid) const;
  // The loaders MultiChildEnforcer::sync takes: a ledger whose last save
  // failed comes back as it was given then, not as its older file says, so
  // a child given a fresh enforcer meanwhile loses nothing. They read this
  // saver, which must outlive them.
  tavrin::spine::LedgerLoader usage_loader() const;
  tavrin::spine::LedgerLoader extension_loader() const;

 private:
  enum class Kind { Usage, Extension };
  void save(Kind kind, std::uint32_t uid, std::string_view text);
  std::filesystem::path dir_;
  std::map<std::pair<Kind, std::uint32_t>, std::string> written_;  // the text last written
  std::map<std::pair<Kind, std::uint32_t>, std::string> failing_;  // why the last save failed
  std::map<std::pair<Kind, std::uint32_t>, std::string> unsaved_;  // the text that save was given
};

// What failed in a ledger's save, in plain words: the disk full, out of
// quota, read-only or failing, else that the file could not be written;
// then which step failed.
std::string plain_save_failure(const tavrin::sys::SysError& error);

// The file's whole content; none when it is missing or cannot be read as
// UTF-8 text. Parsing is the caller's business.
std::optional<std::string> load_child_usage(std::uint32_t uid,
                                            const std::filesystem::path& dir = std::filesystem::path(kChildrenDir));
std::optional<std::string> load_child_extension(std::uint32_t uid,
                                                const std::filesystem::path& dir = std::filesystem::path(kChildrenDir));

// load_child_usage and load_child_extension over `dir`, in the form
// MultiChildEnforcer::sync takes.
tavrin::spine::LedgerLoader usage_loader(std::filesystem::path dir = std::filesystem::path(kChildrenDir));
tavrin::spine::LedgerLoader extension_loader(std::filesystem::path dir = std::filesystem::path(kChildrenDir));

// Start-up: removes the temporary files the writes above leave behind when
// the process is killed mid-write ("{uid}.usage.json.tmp",
// "{uid}.extension.json.tmp"); every other entry of `dir` stays.
void remove_leftover_ledger_tmps(const std::filesystem::path& dir = std::filesystem::path(kChildrenDir));

}  // namespace tavrind::runtime
