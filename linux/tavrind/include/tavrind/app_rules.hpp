#pragma once
// Which running process an app id names, and the app ids that the per-app
// rules block at a moment.
//
// App ids take five forms, told apart in this order: "cmdline:" and a needle
// of at least 8 bytes; "site:" and a learning-site id; a flatpak application
// id (a "." and no "/"); a path (a "/"); any other text, a command name. The
// matching rule never looks at ancestors: callers combine it with the
// ancestor walk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrind/ancestry.hpp"

namespace tavrind::app_rules {

// The whole command line: the words joined with single spaces.
std::string command_line(std::span<const std::string> argv);

// The text after the last "/", or the whole text without one.
std::string_view last_component(std::string_view path);

// Whether `pkg` names the process described by the other arguments. In
// exe-only mode only a path or command name can match, and only by being
// equal to a known `exe`.
bool matches_pkg(std::string_view pkg, std::optional<std::string_view> exe,
                 std::optional<std::string_view> first_word, std::span<const std::string> argv,
                 std::string_view cmdline, std::optional<std::string_view> cgroup, bool exe_only);

// The "cmdline:" rule over a whole command line read piece by piece
// (ancestry::read_cmdline), however long: a needle is found when it occurs
// in the text matches_pkg searches, the non-empty words decoded lossily and
// joined with single spaces, also across two pieces. It holds the last
// bytes a needle could straddle and one piece, never the line.
class CmdlineNeedles final : public ancestry::CmdlineScan {
 public:
  // The needles of "cmdline:" ids (clause::cmdline_needle).
  explicit CmdlineNeedles(std::vector<std::string> needles);
  // Ready for the next command line.
  void reset();
  bool take(std::string_view bytes) override;
  // A line cut before its end counts as holding every needle not found in
  // what was read: a bound on reading never clears a process.
  void end(bool rest_unread) override;
  // found()[i]: needles[i] occurs.
  const std::vector<bool>& found() const { return found_; }
  // The line was cut: found() holds needles that were never seen.
  bool cut() const { return cut_; }
  bool empty() const { return needles_.empty(); }

 private:
  void emit(std::string_view decoded);
  std::vector<std::string> needles_;
  std::vector<bool> found_;
  std::size_t left_ = 0;
  std::size_t keep_ = 0;   // the longest needle less one byte
  std::string pending_;    // the start of a UTF-8 sequence a piece cut
  std::string raw_;        // pending_ and the next piece
  std::string window_;     // the last keep_ bytes of text, then the new text
  bool started_ = false;   // a word has begun
  bool gap_ = false;       // NULs since the last word's bytes
  bool cut_ = false;
};

// The `pkg` of every rule that blocks at `now`, in rule order, duplicates
// kept. No body, or one that does not read as an app-rules clause, blocks
// nothing.
std::vector<std::string> blocked_pkgs_now(std::optional<std::string_view> body, std::int64_t now);

// The `pkg` of every rule of a stored app-rules clause, in rule order,
// whatever it allows now: the apps the rules govern. Read as
// blocked_pkgs_now reads the clause.
std::vector<std::string> rule_pkgs(std::optional<std::string_view> body);

}  // namespace tavrind::app_rules
