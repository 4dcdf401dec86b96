#pragma once
// The per-user state files: what the daemon knows of one child right now,
// for programs without access to the system bus. Only the main loop writes
// them, one after another; the daemon never reads them back. Each file is
// replaced by a rename, so a reader sees the old or the new content.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tavrin/ipc/dto.hpp"

namespace tavrind::policy::state_file {

inline constexpr std::string_view kDefaultDir = "/run/tavrin/state";

struct PublishedState {
  std::uint32_t v = 1;
  std::string user;  // the login name, as in the user database
  std::int64_t at = 0;  // Unix seconds of the pass
  tavrin::ipc::dto::TimeLeftView time_left;
  std::int32_t local_adjust_minutes = 0;  // net minutes adjusted in the last 86400 s
  bool paired = false;                    // the child's limits file carries a subject

  // v, user, at, timeLeft, localAdjustMinutes, paired: compact, none left out.
  template <class W>
  void write_fields(W& w) const;  // the fields, for either writer
  tavrin::primitives::json::Ordered write_json() const;
  // The compact text of write_json(), written without building it; false
  // in `all_utf8` when a string in it is not UTF-8.
  std::string text(bool* all_utf8 = nullptr) const;
};

// TAVRIN_STATE_DIR when it is set, not empty and valid UTF-8, as it stands;
// else "/run/tavrin/state". Read on every call.
std::string state_dir();

// Writes "{dir}/{user}.json" (mode 0644, through "{file}.tmp" and a rename),
// creating the directory when missing. Never reports failure: any failure
// leaves the previous file in place and prints nothing.
void publish(const PublishedState& state, const std::string& dir = state_dir());

// publish in two halves, for a caller writing several files at once: the
// directory made and looked at once, then each file written into it.
bool prepare_dir(const std::string& dir);
void publish_prepared(const PublishedState& state, const std::string& dir);

}  // namespace tavrind::policy::state_file
