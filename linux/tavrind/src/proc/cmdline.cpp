#include "tavrind/proc/cmdline.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"
#include "reading.hpp"

namespace tavrind::proc {

namespace text = tavrin::primitives::text;
using tavrin::sys::Fd;
using namespace reading;

namespace {

// The part of a cut command line that holds whole words: up to its last NUL.
std::string_view whole_words(std::string_view bytes, bool cut) {
  if (!cut) return bytes;
  const auto last = bytes.rfind('\0');
  return last == std::string_view::npos ? std::string_view{} : bytes.substr(0, last + 1);
}

// The words in place, empty ones kept; a final NUL ends the last word.
std::vector<std::string_view> raw_words(std::string_view bytes) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nul = bytes.find('\0', pos);
    if (nul == std::string_view::npos) nul = bytes.size();
    words.push_back(bytes.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return words;
}

bool is_lib_dir(std::string_view dir) {
  if (dir.starts_with("/usr/")) dir.remove_prefix(4);
  for (std::string_view lib : {"/lib", "/lib64", "/lib32", "/libx32"}) {
    if (dir == lib) return true;
    if (dir.starts_with(lib) && dir.size() > lib.size() + 1 && dir[lib.size()] == '/' &&
        dir.find('/', lib.size() + 1) == std::string_view::npos)
      return true;
  }
  return false;
}

bool is_loader_name(std::string_view name) {
  if (name.starts_with("ld-linux")) return name.find(".so.") != std::string_view::npos;
  // ld-2.31.so
  if (!name.starts_with("ld-") || !name.ends_with(".so")) return false;
  const auto version = name.substr(3, name.size() - 6);
  return !version.empty() && std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The loader's words as ld.so reads them, piece by piece: the program is
// the first word after its options, however long their values. A word ends
// at a NUL; empty words count.
class LoaderArgs {
 public:
  void take(std::string_view bytes) {
    while (!bytes.empty() && !decided_) {
      const auto nul = bytes.find('\0');
      const auto part = bytes.substr(0, nul);
      if (step_ != Step::Value) {
        // A value is skipped unread; any other word longer than a path can
        // be is no option ld.so knows and no file it can open.
        const std::size_t room = kKeep - std::min(kKeep, word_.size());
        word_.append(part.substr(0, room));
        long_ = long_ || part.size() > room;
      }
      any_ = any_ || !part.empty();
      if (nul == std::string_view::npos) return;
      complete();
      bytes.remove_prefix(nul + 1);
    }
  }
  // No more bytes: a last word without its NUL still counts.
  void end() {
    if (!decided_ && any_) complete();
    decided_ = true;
  }
  bool decided() const { return decided_; }
  const std::optional<std::string>& program() const { return program_; }
  // Which word the program is (0 is the loader).
  std::size_t program_index() const { return index_; }

 private:
  static constexpr std::size_t kKeep = PATH_MAX;
  enum class Step { Loader, Option, Value };

  void complete() {
    static constexpr std::array<std::string_view, 7> kWithValue{"--library-path", "--inhibit-rpath", "--audit",
                                                                "--preload", "--argv0", "--glibc-hwcaps-prepend",
                                                                "--glibc-hwcaps-mask"};
    switch (step_) {
      case Step::Loader:
      case Step::Value:
        step_ = Step::Option;
        break;
      case Step::Option:
        if (long_) {
          decided_ = true;
        } else if (!word_.starts_with("--")) {
          program_ = word_;
          decided_ = true;
        } else if (word_ == "--inhibit-cache") {
        } else if (std::find(kWithValue.begin(), kWithValue.end(), word_) != kWithValue.end()) {
          step_ = Step::Value;
        } else {
          // A reporting mode (--list, --verify, --help, --version,
          // --list-*) or an option ld.so refuses.
          decided_ = true;
        }
        break;
    }
    if (!decided_) ++index_;
    word_.clear();
    long_ = any_ = false;
  }

  Step step_ = Step::Loader;
  std::string word_;
  bool long_ = false;
  bool any_ = false;
  bool decided_ = false;
  std::size_t index_ = 0;
  std::optional<std::string> program_;
};

}  // namespace

bool is_dynamic_loader(std::string_view exe) {
  const auto slash = exe.rfind('/');
  if (slash == std::string_view::npos) return false;
  // The name first: it rules out nearly every executable at once.
  return is_loader_name(exe.substr(slash + 1)) && is_lib_dir(exe.substr(0, slash));
}

std::optional<std::string_view> loader_program(std::span<const std::string_view> words) {
  LoaderArgs args;
  for (const auto w : words) {
    args.take(w);
    args.take(std::string_view("\0", 1));
  }
  args.end();
  // The word itself, not the parser's copy of it.
  if (!args.program() || args.program_index() >= words.size()) return std::nullopt;
  return words[args.program_index()];
}

struct LoaderWordsState {
  LoaderArgs args;
};

LoaderWords::LoaderWords() : state_(std::make_unique<LoaderWordsState>()) {}
LoaderWords::~LoaderWords() = default;
void LoaderWords::take(std::string_view bytes) { state_->args.take(bytes); }
void LoaderWords::end() { state_->args.end(); }
bool LoaderWords::decided() const { return state_->args.decided(); }
bool LoaderWords::runs_program() const { return state_->args.program().has_value(); }

std::optional<std::string> program_word(std::string_view bytes, bool cut, std::optional<std::string_view> exe) {
  const auto whole = whole_words(bytes, cut);
  if (exe && is_dynamic_loader(*exe)) {
    if (auto p = loader_program(raw_words(whole))) return text::from_utf8_lossy(*p);
    return std::nullopt;
  }
  // The first non-empty word, found in place.
  const auto start = whole.find_first_not_of('\0');
  if (start == std::string_view::npos) return std::nullopt;
  return text::from_utf8_lossy(whole.substr(start, whole.find('\0', start) - start));
}

std::vector<std::string> split_cmdline(std::string_view bytes) {
  std::vector<std::string> words;
  for (const auto w : raw_words(bytes))
    if (!w.empty()) words.push_back(text::from_utf8_lossy(w));
  return words;
}

std::uint32_t head_payer(const ProcRoot& root, std::uint32_t pid, const CmdlineHead& head, Via via) {
  if (!head.payer) head.payer = payer_of(root, pid, head.owner, via);
  return *head.payer;
}

std::optional<Cmdline> read_cmdline(std::uint32_t pid, const fs::path& proc, std::optional<std::string_view> exe) {
  const ProcRoot root(proc);
  return read_cmdline(root, pid, exe);
}

std::optional<CmdlineHead> read_head(const ProcRoot& root, std::uint32_t pid, bool keep_rest) {
  Fd fd = root.open(pid, "cmdline");
  if (fd.get() < 0) return std::nullopt;
  const auto owner = owner_of(root, pid);
  if (!owner) return std::nullopt;
  CmdlineHead out;
  out.owner = *owner;
  // One byte past the kept words tells whether more follows. Read through
  // a buffer of this thread's, so a head costs what it holds: most are a
  // few bytes.
  thread_local std::string buf;
  buf.clear();
  if (!read_up_to(fd.get(), buf, kCmdlineCap + 1)) return std::nullopt;
  out.bytes.assign(buf);
  out.went_on = out.cut();
  if (keep_rest && out.cut()) out.rest = std::move(fd);
  return out;
}

std::optional<Cmdline> read_cmdline(const ProcRoot& root, std::uint32_t pid, std::optional<std::string_view> exe,
                                    CmdlineScan* scan, const CmdlineHead* given, Via via, std::size_t* allowance) {
  if (given && (!given->kept || via != 0)) given = nullptr;
  Fd fd;
  std::string head;
  if (given) {
    head = given->bytes;
  } else {
    fd = root.open(pid, "cmdline", via);
    if (fd.get() < 0) return std::nullopt;
    if (!read_up_to(fd.get(), head, kCmdlineCap + 1)) return std::nullopt;
  }
  const bool cut = head.size() > kCmdlineCap;
  std::optional<LoaderArgs> loader;
  if (exe && is_dynamic_loader(*exe)) loader.emplace();
  bool scanning = scan && scan->take(head);
  if (loader) loader->take(std::string_view(head).substr(0, kCmdlineCap));
  bool unread = false, spent = false;
  if (cut && (scanning || (loader && !loader->decided()))) {
    // The rest only while someone still looks, through a fixed buffer.
    if (loader) loader->take(std::string_view(head).substr(kCmdlineCap));
    // A scan left partway on an earlier read goes on from there; the
    // loader's words, which come first, were read whole by then.
    std::size_t from = head.size();
    if (scanning)
      if (const std::size_t at = scan->resume_at(); at > from) {
        from = at;
        scanning = scan->take({});
        if (loader && !loader->decided()) loader.reset();
      }
    // Whether `fd` stands where the head ended.
    bool at_head_end = true;
    if (given && given->rest.get() >= 0) {
      // Read on where the head ended, through the descriptor it was read by.
      fd = std::move(given->rest);
    } else if (given) {
      fd = root.open(pid, "cmdline");
      at_head_end = false;
    }
    if (fd.get() >= 0 && (!at_head_end || from != head.size()) &&
        ::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0)
      fd = Fd();
    char piece[kPieceSize];
    std::size_t total = from;
    const std::size_t cap = scan ? scan->line_cap() : kCmdlineScanCap;
    for (;;) {
      if (!scanning && !(loader && !loader->decided())) break;
      if (fd.get() < 0) {
        // Gone since its head was read: what follows is not known.
        unread = true;
        break;
      }
      const ssize_t n = ::read(fd.get(), piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (total >= cap) {
        unread = true;
        break;
      }
      const std::string_view bytes(piece, static_cast<std::size_t>(n));
      total += bytes.size();
      // Read for the loader's program alone: it draws on the owner's
      // allowance (a scan keeps its own count).
      if (!scanning && allowance) {
        if (*allowance < bytes.size()) {
          *allowance = 0;
          spent = true;
          break;
        }
        *allowance -= bytes.size();
      }
      if (scanning) scanning = scan->take(bytes);
      if (loader) loader->take(bytes);
    }
  }
  if (scan) scan->end(unread && scanning);
  if (cut) head.resize(kCmdlineCap);
  Cmdline out;
  out.argv = split_cmdline(whole_words(head, cut));
  out.cut = cut;
  if (loader) {
    // Cut at kCmdlineScanCap or at the allowance before its program: the
    // word is not known, its file still is (read_mapped).
    if (!unread && !spent) loader->end();
    if (loader->program()) out.program = text::from_utf8_lossy(*loader->program());
  } else if (!out.argv.empty()) {
    // The first non-empty word read whole: the first of argv.
    out.program = out.argv.front();
  }
  return out;
}

}  // namespace tavrind::proc
