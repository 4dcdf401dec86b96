#include "tavrind/runtime/usage_files.hpp"

#include <string>

#include "tavrin/sys/fsutil.hpp"

namespace tavrind::runtime {

namespace fs = std::filesystem;
namespace fsutil = tavrin::sys::fsutil;

fs::path usage_path(std::uint32_t uid, const fs::path& dir) { return dir / (std::to_string(uid) + ".usage.json"); }

void save_child_usage(std::uint32_t uid, std::string_view text, const fs::path& dir) {
  fsutil::ReplaceOptions options;
  options.mode = 0600;
  options.remove_tmp_on_failure = true;
  (void)fsutil::replace_file(usage_path(uid, dir), text, options);
}

std::optional<std::string> load_child_usage(std::uint32_t uid, const fs::path& dir) {
  auto text = fsutil::read_opt(usage_path(uid, dir));
  if (!text) return std::nullopt;
  return std::move(*text);
}

tavrin::spine::UsageLoader usage_loader(fs::path dir) {
  return [dir = std::move(dir)](std::uint32_t uid) { return load_child_usage(uid, dir); };
}

}  // namespace tavrind::runtime
