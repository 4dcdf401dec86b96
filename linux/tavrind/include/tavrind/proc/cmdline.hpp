#pragma once
// A process's command line as the daemon reads it: its head, read once a
// pass; the whole line through a fixed buffer for a scan; the words it
// keeps; the dynamic loader's reading of its arguments, which tells the
// program it runs.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrind/proc/proc_root.hpp"

namespace tavrind::proc {

namespace fs = std::filesystem;

// The start of a process's command line, as far as the kept words and one
// byte past them, with the process's owner: one open, one status, one read.
struct CmdlineHead {
  std::uint32_t owner = 0;  // owner_of
  std::string bytes;
  // `bytes` are the file's start as read; when not, they are only its
  // first word (a snapshot past its bound), and a reader reads it again.
  bool kept = true;
  // For a head not kept: `bytes` are the first word whole, or, when it was
  // longer than ProcSnapshot::kWordKept, only its last kWordEnd bytes
  // (none when the word went on past kCmdlineCap).
  bool word_whole = true;
  // The file went on past kCmdlineCap (cut() as read, kept or not).
  bool went_on = false;
  // payer_of, once a reader has looked it up: the status is read once.
  mutable std::optional<std::uint32_t> payer;
  // For a cut head, the descriptor it was read through, at the head's end:
  // the first reader that reads on takes it. Not open: read on through a
  // descriptor of its own.
  mutable tavrin::sys::Fd rest;
  bool cut() const { return bytes.size() > kCmdlineCap; }
};
// payer_of for the process whose head this is, looked up once and kept on
// the head for the pass's other readers of the process.
std::uint32_t head_payer(const ProcRoot& root, std::uint32_t pid, const CmdlineHead& head, Via via = 0);
// None when the file cannot be opened or read (the process is gone). A
// cut head keeps its descriptor when `keep_rest`.
std::optional<CmdlineHead> read_head(const ProcRoot& root, std::uint32_t pid, bool keep_rest = false);

// Looks at a whole command line as read_cmdline reads it: every byte of
// the file in order, in pieces of a fixed buffer, however long the line, as
// far as kCmdlineScanCap.
class CmdlineScan {
 public:
  CmdlineScan() = default;
  CmdlineScan(const CmdlineScan&) = delete;
  CmdlineScan& operator=(const CmdlineScan&) = delete;
  virtual ~CmdlineScan() = default;
  // The next bytes; false when it needs no more of this command line.
  virtual bool take(std::string_view bytes) = 0;
  // Asked once its head is taken and the scan wants more: the offset to go
  // on from (0, or one not past the head: where the head ended), for a
  // scan that was left partway on an earlier read.
  virtual std::size_t resume_at() { return 0; }
  // How far the line is read at most; past it the rest is left unread.
  virtual std::size_t line_cap() const { return kCmdlineScanCap; }
  // The command line is over: read to its end, or, with `rest_unread`, cut
  // at line_cap() while the scan still wanted more.
  virtual void end(bool rest_unread) = 0;
};

// A cmdline file's bytes as words: split at NUL, empty words dropped, each
// decoded as UTF-8 with invalid bytes replaced.
std::vector<std::string> split_cmdline(std::string_view bytes);

// A command line as far as it was read: only words read whole, so a word
// cut by the cap is never taken for a shorter one.
struct Cmdline {
  std::vector<std::string> argv;
  bool cut = false;  // more followed than kCmdlineCap bytes
  // The word that names the program (program_word); none when not known.
  std::optional<std::string> program = std::nullopt;
};

// The first kCmdlineCap bytes of <proc>/<pid>/cmdline as words; none when
// the file cannot be read (the process is gone). `exe` (read_exe_link)
// decides how the program is named: for the dynamic loader the file is
// read on past the kept words until the program word is found, however
// long the options before it, within `allowance` (none: no bound). A
// `scan` is given every byte, through the one descriptor the words are
// read from.
std::optional<Cmdline> read_cmdline(std::uint32_t pid, const fs::path& proc = kProcRoot,
                                    std::optional<std::string_view> exe = std::nullopt);
// With a kept `head` (read_head) the file's start is not read again: the
// file is opened only to read on past it. A head is the process's own
// file's: with `via` it is not used.
std::optional<Cmdline> read_cmdline(const ProcRoot& root, std::uint32_t pid, std::optional<std::string_view> exe,
                                    CmdlineScan* scan = nullptr, const CmdlineHead* head = nullptr, Via via = 0,
                                    std::size_t* allowance = nullptr);

// Whether an executable path is the system's dynamic loader: glibc's
// ld-linux*.so.* (or ld-<version>.so of older releases) in /lib, /lib64,
// /lib32, /libx32, their /usr counterparts or one multiarch folder below.
bool is_dynamic_loader(std::string_view exe);

// The program a dynamic loader was asked to run, from its command-line
// words in place (empty words kept; words[0] is the loader): the first word
// after the options ld.so takes (--inhibit-cache; --library-path,
// --inhibit-rpath, --audit, --preload, --argv0, --glibc-hwcaps-prepend and
// --glibc-hwcaps-mask with their value). None when it runs no program:
// --list, --verify, --help, --version, --list-tunables and
// --list-diagnostics only report, an option it does not know (any other
// word beginning "--", "--" itself included) or one missing its value is
// refused, and no word may be left.
std::optional<std::string_view> loader_program(std::span<const std::string_view> words);

// The same reading of the loader's words as they come, piece by piece: a
// word ends at a NUL and empty words count, the loader's own first. Once
// decided, the word that completed it is the program (none: it runs none).
struct LoaderWordsState;
class LoaderWords {
 public:
  LoaderWords();
  ~LoaderWords();
  LoaderWords(const LoaderWords&) = delete;
  LoaderWords& operator=(const LoaderWords&) = delete;
  void take(std::string_view bytes);
  void end();
  bool decided() const;
  bool runs_program() const;

 private:
  std::unique_ptr<LoaderWordsState> state_;
};

// The word a rule takes for the program's name: the loader's program when
// `exe` is the dynamic loader, else the first non-empty word; none when that
// word was not read whole. `bytes` is what was read of the cmdline file.
std::optional<std::string> program_word(std::string_view bytes, bool cut, std::optional<std::string_view> exe);

}  // namespace tavrind::proc
