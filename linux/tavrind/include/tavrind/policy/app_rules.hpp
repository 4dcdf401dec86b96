#pragma once
// Which running process an app id names, and the app ids that the per-app
// rules block at a moment.
//
// App ids take five forms, told apart in this order: "cmdline:" and a needle
// of at least 8 bytes and no NUL; "site:" and a learning-site id; a flatpak application
// id (a "." and no "/"); a path (a "/"); any other text, a command name. The
// matching rule never looks at ancestors: callers combine it with the
// ancestor walk.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrind/proc/facts.hpp"

namespace tavrind::policy::app_rules {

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
// (proc::read_cmdline), however long: a needle is found when it occurs
// in the text matches_pkg searches, the non-empty words joined with single
// spaces, also across two pieces; a space of the needle stands for a space
// or for the NULs between two words. The bytes are searched as they came
// (memmem), never decoded: a needle is valid UTF-8, and its bytes occur in
// the line exactly where its text occurs in the decoded line, unless it
// holds U+FFFD, which the decoded line shows for an invalid byte; the few
// needles that do are looked for in the decoded line as well. It holds the
// last bytes a needle could straddle, never the line.
class CmdlineNeedles final : public proc::CmdlineScan {
 public:
  // The needles of "cmdline:" ids (clause::cmdline_needle).
  explicit CmdlineNeedles(std::vector<std::string> needles);
  // Ready for the next command line.
  void reset();
  // The bytes every line scanned from now on draws on past its first
  // proc::kCmdlineCap + 1 (none: no bound). A line whose scan the
  // allowance ends holds every needle, as a cut one.
  void set_allowance(std::size_t* left) { allowance_ = left; }
  bool take(std::string_view bytes) override;
  // A line cut before its end counts as holding every needle not found in
  // what was read: a bound on reading never clears a process.
  void end(bool rest_unread) override;
  // found()[i]: needles[i] occurs.
  const std::vector<bool>& found() const { return found_; }
  // The line was cut: found() holds needles that were never seen.
  bool cut() const { return cut_; }
  // The needles found in what was read of the line, cut or not.
  const std::vector<bool>& found_in_read() const { return cut_ ? read_found_ : found_; }
  bool empty() const { return needles_.empty(); }

 private:
  class Decoded;
  void search(std::string_view bytes);
  void keep_tail(std::string_view bytes);
  void mark(std::size_t i);
  std::shared_ptr<Decoded> decoded_;  // none when no needle holds U+FFFD
  std::vector<std::string> needles_;
  std::vector<bool> found_;
  std::vector<bool> read_found_;  // found_ as the read left it, for a cut line
  std::size_t left_ = 0;
  std::size_t keep_ = 0;  // the longest needle less one byte
  // The line's last keep_ bytes so far with each run of NULs as one NUL,
  // then (while searching) the start of the next piece so treated.
  std::string tail_;
  static constexpr std::size_t kFree = proc::kCmdlineCap + 1;
  std::size_t* allowance_ = nullptr;
  std::size_t seen_ = 0;  // this line's bytes taken
  bool spent_ = false;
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

}  // namespace tavrind::policy::app_rules
