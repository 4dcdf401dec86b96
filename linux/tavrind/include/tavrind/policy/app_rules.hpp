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
#include <map>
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

// Where a needle scan of one long command line stopped, to go on from
// there on a later sweep: the offset in the line, the needles found before
// it (by their index among the scan's needles), and the last bytes a needle
// could straddle, as the scan keeps them (so a needle across the stop is
// found as across any two pieces).
struct LineProgress {
  std::size_t at = 0;  // 0: not read past its head yet
  std::vector<bool> found;
  std::string tail;
  // For needles holding U+FFFD: the decoded window and the bytes of a
  // character cut at the stop.
  std::string decoded_pending, decoded_window;
  bool decoded_started = false, decoded_gap = false;
  friend bool operator==(const LineProgress&, const LineProgress&) = default;
};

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
  // allowance ends holds every needle, as a cut one, unless it may go on
  // (go_on).
  void set_allowance(std::size_t* left) { allowance_ = left; }
  // For the next line: where the allowance ends its scan it pauses, found()
  // holding only what was read, and progress() tells where to go on from;
  // `from` (none: the head's end) is where an earlier sweep stopped. Such a
  // line is read as far as kLineCap.
  void go_on(const LineProgress* from);
  // For the next line: what `found` holds (the needles found when it was
  // last read to its end) is added to what is read of it, until a reading
  // to its end tells again; with `resting`, nothing past its head is read.
  void carry(const std::vector<bool>* found, bool resting);
  bool take(std::string_view bytes) override;
  std::size_t resume_at() override;
  std::size_t line_cap() const override;
  // A line cut before its end counts as holding every needle not found in
  // what was read: a bound on reading never clears a process.
  void end(bool rest_unread) override;
  // found()[i]: needles[i] occurs.
  const std::vector<bool>& found() const { return found_; }
  // The line was cut: found() holds needles that were never seen.
  bool cut() const { return cut_; }
  // The needles found in what was read of the line, cut or not.
  const std::vector<bool>& found_in_read() const { return cut_ ? read_found_ : found_; }
  // The scan of a line that may go on stopped at the allowance: found()
  // holds what was read, and progress() where to go on.
  bool paused() const { return paused_; }
  LineProgress progress() const;
  // The needles found in this reading of the line alone, without what was
  // carried from its last reading to its end.
  const std::vector<bool>& found_now() const { return carry_ ? found_now_ : found_; }
  bool empty() const { return needles_.empty(); }
  const std::vector<std::string>& needles() const { return needles_; }

  // How long a line that goes on from sweep to sweep may be; past it, it
  // holds every needle. exec gives a process at most 6 MiB of arguments
  // and environment: only a process that pointed its command line at
  // memory of its own choosing (prctl PR_SET_MM_MAP) goes past it.
  static constexpr std::size_t kLineCap = std::size_t{256} << 20;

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
  std::size_t seen_ = 0;  // this line's bytes taken, or where it went on from
  bool spent_ = false;
  bool cut_ = false;
  bool goes_on_ = false;
  bool paused_ = false;
  const LineProgress* from_ = nullptr;
  const std::vector<bool>* carry_ = nullptr;
  bool resting_ = false;
  std::vector<bool> found_now_;
};

// Where each long command line's needle scan was left, kept from one sweep
// to the next (the sweep's cursor), by the account that ran the process
// (proc::payer_of), then pid, with the needles the marks were made for:
// marks made for others are dropped.
struct LineMark {
  std::optional<std::uint64_t> start_time;
  LineProgress progress;
  // The last of its owner's rounds it was read to its end in (0: none),
  // what that reading found, and how long the line was then.
  std::uint64_t done = 0;
  std::vector<bool> found_done;
  std::size_t span = 0;
  std::uint64_t born = 0;    // the sweep that made the mark
  std::uint32_t sweeps = 0;  // since it was last reached
  friend bool operator==(const LineMark&, const LineMark&) = default;
};
struct OwnerLines {
  std::map<std::uint32_t, LineMark> marks;
  std::uint64_t round = 1;
  friend bool operator==(const OwnerLines&, const OwnerLines&) = default;
};
struct LineMarks {
  std::vector<std::string> needles;
  std::map<std::uint32_t, OwnerLines> owners;
  std::uint64_t sweeps = 0;
};

// The processes of one owner whose place in their lines is kept; past
// them a line the allowance ends holds every needle, as without marks.
inline constexpr std::size_t kLineMarksPerOwner = 32768;
// A mark not reached for this many sweeps ends (no rule of its owner's
// needs its needles now); while it lasts, its line goes on from it
// whenever it is reached.
inline constexpr std::uint32_t kLineMarkSweeps = 256;
// What a line whose rest is known to be shorter (from its last round) is
// kept at least, should it have grown.
inline constexpr std::size_t kLeastLineSlice = 64 * 1024;

// One sweep's needle scans of lines longer than their heads, on the
// allowance of the account that ran each process. A line the allowance
// ends is not taken to hold every needle: it goes on from there on the
// next sweeps, until it is read to its end, and only what was read of it
// counts. Each owner's lines are read in rounds: one read to its end in
// the owner's current round rests (its head is still read every sweep, and
// what its last reading found still counts) until every line of the
// owner's that the sweep reached has been read to its end too; then all
// start again, since a process may rewrite its line. Half the owner's share is kept for the
// lines known from the sweeps before that are still in the round, oldest
// mark first, each kept what its rest is known to need (from its last
// round) or all that is left; the other half, and what the kept part was
// not needed for, goes to whichever line is reached first. So a line is
// read further on every sweep that reaches it until it is done, and no
// line come since, however many, delays it: a line whose mark is older
// than those of B bytes still unread, with X bytes of its own left, is
// read to its end within about (B + X) / (share / 2) sweeps, and sooner
// while they rest. One owner's lines never draw on another's share.
//
// A mark is an offset in whatever the line is now: a process that
// rewrites its line (its own memory) or runs another program under the
// same pid and start time goes on being read from there, and a needle
// put behind the reader is found in the next round. Nothing a process
// changes starts its line over: that would let it keep the reader away
// from its needle for good.
class LineReads {
 public:
  LineReads(LineMarks* marks, const std::vector<std::string>& needles, std::size_t per_owner);
  LineReads(const LineReads&) = delete;
  LineReads& operator=(const LineReads&) = delete;
  // Sets `scan` up for the line of the process `pid` of `owner` (the
  // account that ran it) whose start time is `start_time`: it goes on
  // from its mark, or rests, or (without a mark to be had) reads on
  // `allowance` as a line that holds every needle where it is cut.
  // `long_line`: the line goes on past its head.
  void begin(CmdlineNeedles& scan, std::size_t& allowance, std::uint32_t owner, std::uint32_t pid,
             std::optional<std::uint64_t> start_time, bool long_line);
  // The scan begun is over; `same`: it read the process begun with.
  void end(const CmdlineNeedles& scan, bool same);
  // The sweep is over, having listed `pids` (ascending).
  void settle(std::span<const std::uint32_t> pids);
  // Whether marks are kept: a line's start time is needed to find its own.
  bool keeps() const { return marks_ != nullptr; }

 private:
  struct Owner {
    OwnerLines* kept = nullptr;
    std::map<std::uint32_t, std::size_t> kept_for;  // by pid, for the known lines not served yet
    std::size_t reserved = 0;                       // their sum
  };
  Owner& of(std::uint32_t owner);
  LineMarks* marks_;
  std::size_t per_owner_;
  std::map<std::uint32_t, Owner> owners_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> reached_;  // by owner
  // The line begun.
  std::size_t* allowance_ = nullptr;
  std::size_t budget_ = 0, budget_start_ = 0;
  Owner* owner_ = nullptr;
  LineMark* mark_ = nullptr;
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
