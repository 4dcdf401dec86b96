#include "tavrind/runtime/usage_files.hpp"

#include <string>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::runtime {

namespace fs = std::filesystem;
namespace fsutil = tavrin::sys::fsutil;

namespace {

bool save(const fs::path& target, std::string_view text) {
  fsutil::ReplaceOptions options;
  options.mode = 0600;
  options.remove_tmp_on_failure = true;
  return fsutil::replace_file(target, text, options).has_value();
}

void save_unless_written(std::map<std::uint32_t, std::string>& written, std::uint32_t uid, std::string_view text,
                         const fs::path& target) {
  auto it = written.find(uid);
  if (it != written.end() && it->second == text) return;
  if (save(target, text)) written.insert_or_assign(uid, std::string(text));
  else if (it != written.end()) written.erase(it);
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

void LedgerFiles::save_usage(std::uint32_t uid, std::string_view text) {
  save_unless_written(usage_, uid, text, usage_path(uid, dir_));
}

void LedgerFiles::save_extension(std::uint32_t uid, std::string_view text) {
  save_unless_written(extension_, uid, text, extension_path(uid, dir_));
}

std::optional<std::string> load_child_usage(std::uint32_t uid, const fs::path& dir) {
  return load(usage_path(uid, dir));
}

std::optional<std::string> load_child_extension(std::uint32_t uid, const fs::path& dir) {
  return load(extension_path(uid, dir));
}

tavrin::spine::LedgerLoader usage_loader(fs::path dir) {
  return [dir = std::move(dir)](std::uint32_t uid) { return load_child_usage(uid, dir); };
}

tavrin::spine::LedgerLoader extension_loader(fs::path dir) {
  return [dir = std::move(dir)](std::uint32_t uid) { return load_child_extension(uid, dir); };
}

void remove_leftover_ledger_tmps(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<uid>.usage.json.tmp" and "<uid>.extension.json.tmp", as save() names them.
    for (std::string_view kind : {".usage.json.tmp", ".extension.json.tmp"}) {
      if (!name.ends_with(kind)) continue;
      const std::string_view stem = std::string_view(name).substr(0, name.size() - kind.size());
      const auto uid = tavrin::primitives::text::parse_u32(stem);
      if (!uid || stem != std::to_string(*uid)) continue;
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
}

}  // namespace tavrind::runtime
