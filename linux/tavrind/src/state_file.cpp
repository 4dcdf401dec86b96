/*
 * Publishes one user's state as a JSON file named after that user in a state directory. The
 * directory comes from TAVRIN_STATE_DIR when it is set, non-empty and valid UTF-8, and from the
 * default otherwise. prepare_dir must succeed before publish_prepared, which serializes the record
 * and replaces the file with mode 0644.
 */
#include "tavrind/state_file.hpp"

#include <cstdlib>
#include <system_error>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrind::state_file {

namespace fs = std::filesystem;
namespace fsutil = tavrin::sys::fsutil;
namespace json = tavrin::primitives::json;

json::Ordered PublishedState::write_json() const {
  json::ObjectWriter w;
  w.field("v", v)
      .field("user", user)
      .field("at", at)
      .raw("timeLeft", time_left.write_json())
      .field("localAdjustMinutes", local_adjust_minutes)
      .field("paired", paired);
  return w.take();
}

std::string state_dir() {
  const char* env = std::getenv("TAVRIN_STATE_DIR");
  if (env && *env && tavrin::primitives::text::is_valid_utf8(env)) return env;
  return std::string(kDefaultDir);
}

void publish(const PublishedState& state, const std::string& dir) {
  if (prepare_dir(dir)) publish_prepared(state, dir);
}

bool prepare_dir(const std::string& dir) {
  // The directory is 0755 whatever the umask, as every directory the
  // daemon makes.
  if (!fsutil::create_dirs(fs::path(dir))) return false;
  std::error_code ec;
  // A path that exists but is not a directory fails here.
  return fs::is_directory(fs::path(dir), ec);
}

void publish_prepared(const PublishedState& state, const std::string& dir) {
  const json::Ordered record = state.write_json();
  // A record holding any non-UTF-8 string is not written at all, so the previous file stays in
  // place.
  if (!fsutil::detail::all_strings_utf8(record)) return;
  fsutil::ReplaceOptions options;
  options.mode = 0644;
  options.remove_tmp_on_failure = true;
  // Tells replace_file that the directory already exists, as prepare_dir ensures.
  options.parent_ready = true;
  (void)fsutil::replace_file(fs::path(dir + "/" + state.user + ".json"), json::dump(record), options);
}

}  // namespace tavrind::state_file
