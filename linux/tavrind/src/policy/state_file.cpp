/*
 * Writes a user's published state as JSON to <dir>/<user>.json. write_fields serves both the tree
 * writer and the direct text writer and is instantiated for each. publish prepares the directory,
 * then replaces the file with mode 0644; it writes nothing if the text is not all valid UTF-8.
 */
#include "tavrind/policy/state_file.hpp"

#include <cstdlib>
#include <system_error>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::policy::state_file {

namespace fs = std::filesystem;
namespace fsutil = tavrin::sys::fsutil;
namespace json = tavrin::primitives::json;

template <class W>
void PublishedState::write_fields(W& w) const {
  w.field("v", v)
      .field("user", user)
      .field("at", at)
      .field("timeLeft", time_left)
      .field("localAdjustMinutes", local_adjust_minutes)
      .field("paired", paired);
}

template void PublishedState::write_fields(json::ObjectWriter&) const;
template void PublishedState::write_fields(json::TextWriter&) const;

json::Ordered PublishedState::write_json() const { return json::tree_of(*this); }

std::string PublishedState::text(bool* all_utf8) const { return json::to_text_direct(*this, all_utf8); }

std::string state_dir() {
  const char* env = std::getenv("TAVRIN_STATE_DIR");
  // The override is used only when it is non-empty and valid UTF-8.
  if (env && *env && tavrin::primitives::text::is_valid_utf8(env)) return env;
  return std::string(kDefaultDir);
}

void publish(const PublishedState& state, const std::string& dir) {
  // An empty directory name, or one that cannot be made, means nothing is written.
  if (prepare_dir(dir)) publish_prepared(state, dir);
}

bool prepare_dir(const std::string& dir) {
  // The directory is 0755 whatever the umask, as every directory the
  // daemon makes.
  // Made, or found to be a directory.
  return !dir.empty() && fsutil::create_dirs(fs::path(dir)).has_value();
}

void publish_prepared(const PublishedState& state, const std::string& dir) {
  bool utf8 = true;
  const std::string content = state.text(&utf8);
  // Text that is not all valid UTF-8 is not written, and any earlier file stays in place.
  if (!utf8) return;
  fsutil::ReplaceOptions options;
  options.mode = 0644;
  options.remove_tmp_on_failure = true;
  // The directory was already prepared, so the parent is not created again. A failed replace is
  // ignored.
  options.parent_ready = true;
  (void)fsutil::replace_file(fs::path(dir + "/" + state.user + ".json"), content, options);
}

}  // namespace tavrind::policy::state_file
