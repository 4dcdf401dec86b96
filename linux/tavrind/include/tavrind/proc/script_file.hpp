#pragma once
// Which file an interpreter runs: a script is not its process's executable
// (that is the interpreter's, for "#!" programs too), so a rule naming the
// script by its path is matched against what the interpreter was given.
//
// The kernel starts a "#!" program as its interpreter with the line's one
// optional argument, then the path the program was started by, then the
// rest of its arguments; an interpreter run by hand is given the script
// the same way ("sh link", "python3 -u game.py"). Two facts name the file,
// each read through the process's own view of the file system and never
// through the daemon's:
//  - that path word, resolved in the process's root (an absolute one) or
//    its working directory (a relative one), "/proc/self" and "/dev/fd"
//    read as the process's own, and no other magic link followed on the
//    way, so a link the child made to "/proc/self/..." reaches nothing
//    rather than the daemon's own descriptors;
//  - the files the process holds open, which a shell keeps its script
//    among however it changes its working directory or its command line.
// Which word names the file is the interpreter's own reading of its
// options (a shell's, Python's, Perl's, Ruby's, Node's): an option's value
// is never taken for the script, whether attached ("-Wignore", "-Ilib") or
// the next word ("-W ignore", "-I lib"), and code given with "-c" or "-e",
// a module given with "-m", and standard input name no file and stay
// outside. So does a renamed copy of an interpreter, known by no name.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrind/proc/facts.hpp"

namespace tavrind::proc {

// How an interpreter reads its options, told by its executable's name (a
// version suffix allowed: "python3.11", "perl5.36.0"): the Bourne shells
// (sh, dash, bash, ksh, zsh and kin, read as bash reads them, which
// accepts every option the others do), Python (and PyPy), Perl, Ruby,
// Node. The others (fish, csh, php, lua, tcl, awk, ...): the first
// argument, or the second when the first is an option.
enum class Grammar : std::uint8_t { Shell, Python, Perl, Ruby, Node, Other };
std::optional<Grammar> grammar_of(std::string_view exe);

// Whether an executable (its path) is a script interpreter: a shell, perl,
// python, ruby, node, php, lua, tcl, awk; a version suffix is allowed
// ("python3.11", "lua5.4").
bool is_interpreter(std::string_view exe);

// Which word of an interpreter's command line names the file it runs, read
// as the interpreter reads its options, from its own first word on, piece
// by piece as the line is read: a word ends at a NUL, empty words count.
// Each byte is looked at once and at most PATH_MAX of a word kept.
class ScriptArgs {
 public:
  // `own_word_read`: the line's first word (the interpreter's own name)
  // was read by someone else (the dynamic loader's reading).
  explicit ScriptArgs(Grammar grammar, bool own_word_read = false) : g_(grammar), index_(own_word_read ? 1 : 0) {}
  void take(std::string_view bytes);
  // The line is over: a last word without its NUL counts.
  void end();
  bool decided() const { return decided_; }
  // Once decided: the word naming the script; none when the line names
  // none (code, a module, standard input, no word left).
  const std::optional<std::string>& script() const { return script_; }

 private:
  void start_word(char c);
  void cluster(char c);
  void end_word();
  void end_option();
  void decide(std::optional<std::string> script);

  enum class Word : std::uint8_t { Own, Value, Operand, Option };
  enum class Sub : std::uint8_t { None, AfterD, WordChars, Octal, AfterZero, Hex, OneChar, AfterW };
  Grammar g_;
  bool decided_ = false;
  std::optional<std::string> script_;
  // Across words.
  std::size_t index_ = 0;
  std::size_t values_ = 0;      // words still to come that are option values
  bool value_unless_dash_ = false;  // the next word is a value unless it is an option
  bool print_pending_ = false;  // node's -p: code when the next word is no option
  bool code_ = false;           // code or standard input: no script
  bool options_over_ = false;
  bool long_phase_ = true;      // bash's long options come first
  std::size_t others_seen_ = 0;  // Other: the non-empty arguments so far
  // Within the current word.
  Word word_kind_ = Word::Own;
  std::string word_;  // its first bytes, at most kKeep
  std::size_t len_ = 0;
  bool in_word_ = false;
  bool rest_ = false;        // the rest of the word is an attached value
  bool want_value_ = false;  // the option just read takes a value: the rest, else the next word
  std::size_t word_values_ = 0;
  bool word_code_ = false;
  bool word_stop_ = false;  // options end here, and no file is named (Python's -c, -m)
  Sub sub_ = Sub::None;
  int sub_left_ = 0;
};

// The word the process's command line names as its interpreter's script.
// `unknown`: the line went on, past its kept words, further than the
// reader may read (kCmdlineScanCap, or `allowance`, which the bytes past
// kCmdlineCap are taken from), before its script word.
struct ScriptWord {
  std::optional<std::string> word;
  bool unknown = false;
};

// The words of a command line that may name the script, read whole (the
// first word is the interpreter's own name): none, or the one word
// ScriptArgs takes.
std::vector<std::string_view> script_words(std::span<const std::string> argv);

// The file `word` names as process `pid` sees it (see above); none when it
// cannot be followed. `via`: the live thread to look through when the main
// thread has exited (its working directory and descriptors are gone). The
// path is looked up by the root's PathLookups, for the process's owner: a
// look-up held (PathAnswer::held), with no answer known from before, sets
// `unknown`; one merely slow leaves the word unresolved this time, until
// its answer lands.
std::optional<proc::FileId> resolve_word(const proc::ProcRoot& root, std::uint32_t pid, std::string_view word,
                                             proc::Via via = 0, bool* unknown = nullptr);

// The first descriptors of each process, at most this many, are always
// checked; those past them are checked as the owner's DescriptorReads
// allow, one sweep after another, so that holding many descriptors
// neither hides a script nor counts for one.
inline constexpr std::size_t kOpenFilesChecked = 256;
// The descriptors past each process's first kOpenFilesChecked that one
// sweep checks of one owner's processes in all: a status of each, about
// 5 µs apiece on a loaded machine (bench/held_open_bench), so some 40 ms.
inline constexpr std::size_t kDescriptorsPerOwner = 8192;
// At most this many of an owner's processes are read past their first
// descriptors in one sweep, each given an equal slice of the share; with
// more, they take turns.
inline constexpr std::size_t kSlicesPerOwner = 128;
// The part of the share (1 / kNewShare) kept for processes not known from
// the sweep before, each read on a least slice, per_owner /
// kSlicesPerOwner.
inline constexpr std::size_t kNewShare = 8;
// Of the rest, half goes in slices and half, the bulk, to the owner's
// processes in pid order, going on from where it ran out, as one reader of
// all their descriptors in turn.
inline constexpr std::size_t kBulkShare = 2;
// The processes of one owner whose place is kept from sweep to sweep; the
// rest, should there be more, are read from their first descriptors past
// kOpenFilesChecked whenever they are reached.
inline constexpr std::size_t kMarksPerOwner = 32768;

// Where one process's descriptors past its first ones were left: the
// process's start time (its pid is the key), the lowest descriptor number
// not checked yet (0: its next read starts from the first past them), and
// the sweeps since it was last reached, which end the mark at kMarkSweeps
// (it no longer holds so many, or runs no interpreter), so that it takes
// no slice of its owner's share for long.
struct DescriptorMark {
  std::optional<std::uint64_t> start_time;
  std::uint32_t fd = 0;
  std::uint32_t sweeps = 0;
  // Checked of this round so far, and how many it held past the first at
  // its last round read to the end (0: not known yet), which tell what it
  // still needs of its slice.
  std::uint32_t round = 0;
  std::uint32_t span = 0;
  friend bool operator==(const DescriptorMark&, const DescriptorMark&) = default;
};
inline constexpr std::uint32_t kMarkSweeps = 16;
// An owner's processes holding more than kOpenFilesChecked descriptors,
// each with its mark, and the pid whose turn comes next when they are more
// than kSlicesPerOwner.
struct OwnerMarks {
  std::map<std::uint32_t, DescriptorMark> marks;
  std::uint32_t turn = 0;
  std::uint32_t bulk = 0;  // the pid the bulk of the share goes on from
  friend bool operator==(const OwnerMarks&, const OwnerMarks&) = default;
};
// By owner; kept from one sweep to the next (the sweep's cursor).
using DescriptorMarks = std::map<std::uint32_t, OwnerMarks>;

// One sweep's checks of descriptors past each process's first
// kOpenFilesChecked, `per_owner` at most per owner, in three parts.
//  - Slices: each of the K processes of the owner known from the sweep
//    before to hold more than those gets an equal slice of this part, but
//    no less than per_owner / kSlicesPerOwner, and goes on from its own
//    mark. A process whose rest is known (from its last round read to the
//    end) to be smaller than its slice is counted for that rest only, and
//    what the others need not, the process reached next may check on top
//    of its slice. When the slices do not all fit, they take turns by pid.
//  - The bulk: spent on the owner's processes in pid order, each from its
//    own mark, going on next sweep from the process where it ran out.
//  - Newcomers: a process not known from before is read on a least slice
//    of this part (1 / kNewShare) and what the known leave.
// A process holding N past its first ones is then read whole within the
// sooner of two bounds, whatever the other processes hold: ceil(N / slice)
// of its turns, and about two rounds of the bulk over the T descriptors
// the owner's processes hold past their first ones together. With the
// default share (8,192: 3,584 in slices of at least 64, 3,584 of bulk,
// 1,024 for newcomers): within ceil(N * K / 3584) sweeps while K is at
// most 56, ceil(N / 64) * ceil(K / 56) beyond, and within about
// 2 * T / 3584 sweeps; one sweep more for a process come since when more
// than 16 came with it. A script just past the first descriptors
// (N <= 64) is so found in its first sweep or the next behind 50 decoys
// of any size; behind 1,000, within some 20. The slices' delay grows with
// how many of the owner's processes hold more than the first descriptors,
// as they divide the share, never with what they hold; the bulk's with
// what they hold, never with how many they are. Without marks every sweep
// starts afresh.
class DescriptorReads {
 public:
  explicit DescriptorReads(DescriptorMarks* marks = nullptr, std::size_t per_owner = kDescriptorsPerOwner)
      : marks_(marks), per_owner_(per_owner) {}
  DescriptorReads(const DescriptorReads&) = delete;
  DescriptorReads& operator=(const DescriptorReads&) = delete;

  // The lowest descriptor number past the first ones (from `after` on) to
  // check of the process now; none: not this sweep. Called once a process
  // a sweep, before its take()s.
  std::optional<std::uint32_t> first(std::uint32_t owner, std::uint32_t pid, std::optional<std::uint64_t> start_time,
                                     std::uint32_t after);
  // One more descriptor of the process's to check; false when its slice
  // or its owner's share is spent, and its mark is then set at `fd`.
  bool take(std::uint32_t owner, std::uint32_t pid, std::optional<std::uint64_t> start_time, std::uint32_t fd);
  // The sweep is over, having listed `pids` (ascending): the marks of the
  // processes it read past their first descriptors, and of those listed
  // that it did not reach, are kept; those of processes gone end.
  void settle(std::span<const std::uint32_t> pids);

 private:
  struct Owner {
    std::size_t left = 0;       // of the share
    std::size_t least = 0;      // per_owner / kSlicesPerOwner, at least 1
    std::size_t slice = 0;      // each known process's
    std::size_t kept_new = 0;   // of the part kept for processes come since
    std::size_t owed = 0;       // what the known processes served and not reached yet need
    std::vector<std::uint32_t> served;  // the known processes served this sweep, ascending
    std::map<std::uint32_t, DescriptorMark> next;  // the marks the sweep leaves
    std::uint32_t turn = 0;
    std::size_t bulk_left = 0;  // of the bulk, spent in pid order from bulk_from
    std::uint32_t bulk_from = 0;
    std::optional<std::uint32_t> bulk_stop;
    bool pid_bulk = false;      // the process being read may draw on the bulk
    std::size_t pid_fair = 0;
    // The process being read.
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start_time;
    std::size_t pid_left = 0;   // of what it may check
    std::uint32_t takes = 0, round = 0, span = 0;
    bool reading = false, stopped = false, come_since = false;
  };
  std::size_t reserve(const Owner& o, const DescriptorMark& m) const;
  void finish(Owner& o);
  Owner& of(std::uint32_t owner);
  DescriptorMarks* marks_;
  std::size_t per_owner_;
  std::map<std::uint32_t, Owner> owners_;
};

// Which of `files` the process holds open: held[i] for files[i]. Only
// regular files count, each by its device and inode. The first
// kOpenFilesChecked descriptors are checked, and the rest as `reads`
// allows for the process's `owner` (none: every one); a descriptor left
// unchecked holds nothing this time.
std::vector<bool> held_open(const proc::ProcRoot& root, std::uint32_t pid, std::span<const proc::FileId> files,
                            proc::Via via = 0, DescriptorReads* reads = nullptr, std::uint32_t owner = 0,
                            std::optional<std::uint64_t> start_time = std::nullopt);

// What one process's interpreter runs, looked up once for all rules: the
// files its script words name, and whether it holds each rule's file open.
struct Scripts {
  bool interpreter = false;
  std::vector<proc::FileId> named;  // the files its script words name
  std::vector<bool> held;               // held[i]: it holds files[i] open
  // A script word's file is kept from the daemon (its look-up is held), or
  // its command line was left unread before the word: the interpreter may
  // run any of the files, which counts against its owner's processes
  // alone, until it is known.
  bool unknown = false;
  bool runs(std::size_t i, const proc::FileId& file) const;
};

// What read_scripts may draw on: the process's command-line head as the
// pass read it (none: its file is read from the start), the allowance its
// long reads draw on (none: no bound), the sweep's descriptor checks.
struct ScriptReads {
  const proc::CmdlineHead* head = nullptr;
  std::size_t* allowance = nullptr;
  DescriptorReads* descriptors = nullptr;
};

// The interpreter a process runs, by its executable or, for the dynamic
// loader, by the program it was given (its word, or else the files it
// maps): none when it runs none.
std::optional<Grammar> interpreter_of(const proc::ProcId& p);

// For the process `p`, against the rules' files, looking through `p.via`
// as its other facts were read. Nothing is read unless it runs an
// interpreter.
Scripts read_scripts(const proc::ProcRoot& root, std::uint32_t pid, const proc::ProcId& p,
                     std::span<const proc::FileId> files, const ScriptReads& reads = {});

}  // namespace tavrind::proc
