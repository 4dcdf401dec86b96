#include "tavrind/proc/ancestry.hpp"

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
#include "tavrind/proc/exe_headers.hpp"
#include "tavrind/proc/exe_memory.hpp"
#include "tavrind/proc/path_lookup.hpp"

// Linux 5.8 and later name a file's mount; older headers lack the flag.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

namespace tavrind::proc {

namespace text = tavrin::primitives::text;
using tavrin::sys::Fd;

namespace {

constexpr std::size_t kMaxWalk = 12;
constexpr std::string_view kDeleted = " (deleted)";

// The stat line is the kernel's and short; the others are capped because
// the process shapes them.
constexpr std::size_t kStatCap = 4096;
// The buffer a command line is read through past its kept words.
constexpr std::size_t kPieceSize = 16 * 1024;


// "<pid>/<name>", or "<pid>/task/<tid>/<name>" through a thread, in a
// buffer that holds any pid and the proc files' names.
class PidPath {
 public:
  PidPath(std::uint32_t pid, std::string_view name, Via via = 0) {
    char* end = std::to_chars(buf_, buf_ + 10, pid).ptr;
    if (via != 0) {
      constexpr std::string_view kTask = "/task/";
      end = std::copy(kTask.begin(), kTask.end(), end);
      end = std::to_chars(end, end + 10, via).ptr;
    }
    *end = '\0';
    if (name.empty()) return;
    if (name.size() + 1 >= static_cast<std::size_t>(buf_ + sizeof buf_ - end)) {
      buf_[0] = '\0';  // opens nothing
      return;
    }
    *end++ = '/';
    *std::copy(name.begin(), name.end(), end) = '\0';
  }
  const char* c_str() const { return buf_; }

 private:
  char buf_[64];
};

// Up to `cap` more bytes from the descriptor's offset, read straight into
// `out`; false on a read error. A read that brings less than it asked for
// ends the file: so the proc files answer, and one read is enough for a
// short one.
bool read_up_to(int fd, std::string& out, std::size_t cap) {
  const std::size_t start = out.size();
  bool ok = true;
  // Not filled first: the bytes beyond what came are dropped unwritten.
  out.resize_and_overwrite(start + cap, [&](char* data, std::size_t) {
    std::size_t got = 0;
    while (got < cap) {
      const ssize_t n = ::read(fd, data + start + got, cap - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      const bool short_read = static_cast<std::size_t>(n) < cap - got;
      got += static_cast<std::size_t>(n);
      if (short_read) break;
    }
    return start + got;
  });
  return ok;
}

// At most `cap` bytes; `cut` tells whether more followed.
struct Prefix {
  std::string bytes;
  bool cut = false;
};
std::optional<Prefix> read_prefix(const ProcRoot& root, std::uint32_t pid, std::string_view name, std::size_t cap,
                                  Via via = 0) {
  const Fd fd = root.open(pid, name, via);
  if (fd.get() < 0) return std::nullopt;
  Prefix out;
  if (!read_up_to(fd.get(), out.bytes, cap + 1)) return std::nullopt;
  if (out.bytes.size() > cap) {
    out.bytes.resize(cap);
    out.cut = true;
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A whole word as a number in `base`: none when it is empty, holds
// anything else or does not fit.
template <class N>
std::optional<N> parse_whole(std::string_view w, int base = 10) {
  N n{};
  const auto [ptr, ec] = std::from_chars(w.data(), w.data() + w.size(), n, base);
  if (w.empty() || ec != std::errc() || ptr != w.data() + w.size()) return std::nullopt;
  return n;
}

// The state, the parent pid, the thread count and the start time from a
// stat line: the first, second, eighteenth and twentieth words after the
// last ")" (the command name before it may hold ")" and blanks itself).
std::optional<StatFacts> parse_stat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::array<std::string_view, 20> words{};
  std::size_t i = 0, count = 0;
  while (i < rest.size() && count < words.size()) {
    while (i < rest.size() && is_blank(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_blank(rest[i])) ++i;
    if (i == start) continue;
    words[count++] = rest.substr(start, i - start);
  }
  if (count < 2) return std::nullopt;
  auto ppid = text::parse_u32(words[1]);
  if (!ppid) return std::nullopt;
  StatFacts out{*ppid, std::nullopt};
  if (words[0].size() == 1) out.state = words[0][0];
  constexpr std::uint32_t kKernelThread = 0x00200000;  // PF_KTHREAD
  out.kernel_thread = (parse_whole<std::uint32_t>(words[6]).value_or(0) & kKernelThread) != 0;
  out.threads = parse_whole<std::uint32_t>(words[17]).value_or(0);
  out.start_time = parse_whole<std::uint64_t>(words[19]);
  return out;
}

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

std::optional<FileId> file_id(const fs::path& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId::of(st);
}

FileId FileId::of(const struct ::statx& st) {
  return {static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)), st.stx_ino};
}

std::optional<struct ::statx> cached_status(int dir, const char* path, unsigned mask) {
  // An owner is judged by the file's mount (vouched_uid).
  if ((mask & STATX_UID) != 0) mask |= STATX_MNT_ID;
  struct ::statx st {};
  const int flags = AT_STATX_DONT_SYNC | (*path ? 0 : AT_EMPTY_PATH);
  if (::statx(dir, path, flags, mask, &st) != 0) return std::nullopt;
  return st;
}

namespace {

// Which mounts this process's mount namespace holds, each with its device
// and whether a process serves its file system (FUSE), from the kernel's
// table of them (/proc/self/mountinfo), read whole. A file's mount is the
// one statx names (stx_mnt_id): its device number alone cannot say, as
// btrfs gives each subvolume's files an anonymous device of their own that
// the table never shows.
//
// Mount ids and anonymous device numbers are handed out again once freed,
// to a child's FUSE mount as readily as to anything, so what the table
// tells of a mount holds only while no mount has come or gone since it was
// read (the kernel marks the table's file when one has); past that it is
// read again, and until then a mount keeps its answer only for a file that
// shows what no other file system can have been given since: the very disk
// the table gave the mount (a disk's device number is never a server's), or
// a device the file system handed out itself (a btrfs subvolume's) that a
// file of the mount showed while the table was current. Such a device is
// the file system's until it is unmounted everywhere, which no child can do
// to the machine's own; any account can make its own mounts come and go
// without end (fusermount), and that must not make the machine's files
// unknown.
class MountTable {
 public:
  // Whether the file system of mount `id`, whose file shows device `dev`,
  // is served; none when the mount is not known here (another namespace's,
  // or one the table could not be read again for in time).
  std::optional<bool> served_mount(std::uint64_t id, std::uint64_t dev) {
    const std::lock_guard lock(mu_);
    auto settled = [&]() -> std::optional<bool> {
      const auto it = mounts_.find(id);
      if (it == mounts_.end()) return std::nullopt;
      const auto& m = it->second;
      if ((m.dev == dev && major(dev) != 0) || std::find(m.own.begin(), m.own.end(), dev) != m.own.end())
        return m.served;
      return std::nullopt;
    };
    if (auto answer = settled()) return answer;
    if (!fresh()) return std::nullopt;
    const auto it = mounts_.find(id);
    if (it == mounts_.end()) return std::nullopt;
    auto& m = it->second;
    if (!m.served && m.dev != dev && m.own.size() < kOwnKept) m.own.push_back(dev);
    return m.served;
  }

  // The same by device alone, where the kernel names no mount (before
  // Linux 5.8): a device the table shows, or none.
  std::optional<bool> served_device(std::uint64_t dev) {
    const std::lock_guard lock(mu_);
    const auto it = devs_.find(dev);
    if (it != devs_.end() && major(dev) != 0) return it->second;
    if (!fresh()) return std::nullopt;
    const auto again = devs_.find(dev);
    if (again == devs_.end()) return std::nullopt;
    return again->second;
  }

 private:
  struct Mount {
    std::uint64_t dev = 0;  // as the table shows it
    bool served = false;
    // The devices other than `dev` its files showed while the table was
    // current (one for each btrfs subvolume seen).
    std::vector<std::uint64_t> own = {};
  };
  static constexpr std::size_t kOwnKept = 64;
  // Each read of the table waits at least this long after the last, and
  // kCostShare times as long as that read took: a child can add mounts
  // (fusermount) and make them come and go without end, and must not make
  // the daemon spend more than a small share of a thread on reading them.
  static constexpr std::chrono::milliseconds kMinGap{10};
  static constexpr int kCostShare = 20;
  // How much of a line is kept: up to the type (after the root, the mount
  // point, options and tags), which the kernel writes within the first
  // few paths' worth; the rest of the line (the source, the super block's
  // options, which an overlay's layers make long) is read past unkept.
  static constexpr std::size_t kLineKept = 64 * 1024;
  static constexpr std::size_t kChunk = 64 * 1024;

  // Whether the table is current, read again now if it may be.
  bool fresh() {
    if (read_ && !changed_) changed_ = moved();
    if (read_ && !changed_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (read_ && now - read_at_ < std::max<std::chrono::steady_clock::duration>(kMinGap, kCostShare * took_))
      return false;
    read_ = true;
    read_at_ = now;
    reread();
    took_ = std::chrono::steady_clock::now() - now;
    return !changed_;
  }

  // Whether a mount came or went since the last look: the table's file
  // polls as an error then, once.
  bool moved() {
    if (!watch_.open()) return true;
    pollfd p{watch_.get(), POLLPRI, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
  }

  // The kernel hands the table out a few lines a read, not all of it at
  // once: read on to its end. Its size is the kernel's to bound (a
  // namespace holds at most fs.mount-max mounts), and no mount past some
  // count of bytes is left out, whoever made the mounts before it.
  void reread() {
    // Marked for changes from before the read on, so that none made while
    // it is read goes unseen.
    if (!watch_.open()) watch_ = Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    changed_ = moved() || changed_;
    const Fd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd.open()) return;
    std::unordered_map<std::uint64_t, Mount> mounts;
    std::map<std::uint64_t, bool> devs;
    std::string line;
    std::string chunk(kChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // the old table stands, still marked as changed
      if (n == 0) break;
      std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto piece = rest.substr(0, nl);
        const std::size_t room = kLineKept - std::min(kLineKept, line.size());
        line.append(piece.substr(0, room));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
        take_line(line, mounts, devs);
        line.clear();
      }
    }
    if (!line.empty()) take_line(line, mounts, devs);
    // A mount still listed with the device it had keeps what its files
    // showed.
    for (auto& [id, m] : mounts)
      if (const auto was = mounts_.find(id); was != mounts_.end() && was->second.dev == m.dev && !m.served)
        m.own = std::move(was->second.own);
    mounts_ = std::move(mounts);
    devs_ = std::move(devs);
    changed_ = false;
  }

  // "id parent major:minor root point options [tags] - type source options"
  static void take_line(std::string_view line, std::unordered_map<std::uint64_t, Mount>& mounts,
                        std::map<std::uint64_t, bool>& devs) {
    std::array<std::string_view, 3> head{};
    std::size_t pos = 0;
    for (auto& w : head) {
      const auto sp = line.find(' ', pos);
      w = line.substr(pos, sp - pos);
      pos = sp == std::string_view::npos ? line.size() : sp + 1;
    }
    // The paths before it show a blank as "\040": the first " - " ends
    // the tags.
    const auto sep = line.find(" - ", pos);
    if (sep == std::string_view::npos) return;
    const auto type = line.substr(sep + 3, line.find(' ', sep + 3) - (sep + 3));
    const auto id = parse_whole<std::uint64_t>(head[0]);
    const auto colon = head[2].find(':');
    const auto major = parse_whole<std::uint32_t>(head[2].substr(0, colon));
    const auto minor =
        colon == std::string_view::npos ? std::nullopt : parse_whole<std::uint32_t>(head[2].substr(colon + 1));
    if (!id || !major || !minor) return;
    const bool fuse = type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
    const auto dev = static_cast<std::uint64_t>(makedev(*major, *minor));
    mounts[*id] = Mount{dev, fuse};
    auto& served = devs[dev];
    served = served || fuse;
  }

  std::mutex mu_;
  std::unordered_map<std::uint64_t, Mount> mounts_;
  std::map<std::uint64_t, bool> devs_;
  Fd watch_;
  bool changed_ = false;
  std::chrono::steady_clock::time_point read_at_{};
  std::chrono::steady_clock::duration took_{};
  bool read_ = false;
};

MountTable& mount_table() {
  static MountTable table;
  return table;
}

}  // namespace

std::uint32_t vouched_uid(const struct ::statx& st) {
  if (st.stx_uid != 0) return st.stx_uid;
  const auto dev = FileId::of(st).dev;
  const auto served = (st.stx_mask & STATX_MNT_ID) != 0 ? mount_table().served_mount(st.stx_mnt_id, dev)
                                                        : mount_table().served_device(dev);
  if (served) return *served ? kUnvouchedUid : 0;
  // Not known here: a disk's owners are the kernel's, an anonymous device's
  // may be a server's (a FUSE mount of another namespace's).
  return st.stx_dev_major != 0 ? 0 : kUnvouchedUid;
}

ProcRoot::ProcRoot(const fs::path& proc)
    : path_(proc), fd_(::open(proc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Fd ProcRoot::open(std::uint32_t pid, std::string_view name, Via via) const {
  return Fd(
      ::openat(fd_.get(), PidPath(pid, name, via).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
}

bool ProcRoot::stat(std::uint32_t pid, std::string_view name, struct ::stat& st, bool follow, Via via) const {
  return ::fstatat(fd_.get(), PidPath(pid, name, via).c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<std::uint32_t> owner_of(const ProcRoot& root, std::uint32_t pid) {
  struct ::stat st {};
  if (!root.stat(pid, "", st)) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

ExeHeaders& ProcRoot::exe_headers() const { return headers_ ? *headers_ : ExeHeaders::shared(); }
PathLookups& ProcRoot::path_lookups() const { return lookups_ ? *lookups_ : PathLookups::shared(); }

std::uint32_t payer_of(const ProcRoot& root, std::uint32_t pid, std::uint32_t owner, Via via) {
  // "Uid:\t<real>\t<effective>\t<saved>\t<file system>", early in a file
  // the kernel writes; a process can put nothing before it but its short,
  // escaped name.
  const auto status = read_prefix(root, pid, "status", kStatCap, via);
  if (!status) return owner;
  constexpr std::string_view kUid = "\nUid:\t";
  const std::string_view text(status->bytes);
  const auto at = text.find(kUid);
  if (at == std::string_view::npos) return owner;
  const auto rest = text.substr(at + kUid.size());
  const auto real = parse_whole<std::uint32_t>(rest.substr(0, rest.find('\t')));
  return real.value_or(owner);
}

std::uint32_t head_payer(const ProcRoot& root, std::uint32_t pid, const CmdlineHead& head, Via via) {
  if (!head.payer) head.payer = payer_of(root, pid, head.owner, via);
  return *head.payer;
}

std::optional<std::string> ProcRoot::read_link(std::uint32_t pid, std::string_view name, Via via) const {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(fd_.get(), PidPath(pid, name, via).c_str(), buf, sizeof buf);
  // A full buffer may be a longer target cut short.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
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

ProcSnapshot::ProcSnapshot(const fs::path& proc, ExeMemory* memory)
    : root_(proc), memory_(memory ? memory : proc == kProcRoot ? &ExeMemory::shared() : nullptr) {}

void ProcSnapshot::remember() {
  if (!memory_ || taken_) return;
  taken_ = true;
  memory_->take();
  root_.set_exe_memory(memory_);
}

void ProcSnapshot::rest_memory() {
  if (!memory_) return;
  root_.set_exe_memory(nullptr);
  memory_->rest();
}

const std::vector<std::uint32_t>& ProcSnapshot::pids() {
  if (pids_) return *pids_;
  pids_.emplace();
  const int fd = ::openat(root_.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return *pids_;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    ::close(fd);
    return *pids_;
  }
  while (const dirent* e = ::readdir(d.get()))
    if (auto pid = text::parse_u32(e->d_name)) pids_->push_back(*pid);
  std::sort(pids_->begin(), pids_->end());
  heads_.reserve(pids_->size());
  return *pids_;
}

const std::optional<CmdlineHead>& ProcSnapshot::head(std::uint32_t pid) {
  auto it = heads_.find(pid);
  if (it != heads_.end()) return it->second;
  auto h = read_head(root_, pid, descriptors_ < kKeptDescriptors);
  if (h) {
    if (h->rest.get() >= 0) ++descriptors_;
    if (kept_ + h->bytes.size() > kSnapshotBytes) {
      // Its first word, for a scan that looks at no more (the X servers'
      // names are short, and end the word): whole when short, else its
      // end; a reader that needs more reads the file again.
      const std::string_view bytes(h->bytes);
      const auto start = std::min(bytes.find_first_not_of('\0'), bytes.size());
      const auto nul = bytes.find('\0', start);
      std::string_view word = bytes.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
      h->word_whole = word.size() <= kWordKept;
      // A word the head's end cut has no end to show.
      if (nul == std::string_view::npos && h->cut()) word = {};
      if (!h->word_whole) word = word.substr(word.size() - std::min(word.size(), kWordEnd));
      h->bytes = std::string(word);
      h->kept = false;
      h->rest = Fd();
    }
    kept_ += h->bytes.size();
  }
  return heads_.emplace(pid, std::move(h)).first->second;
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
    if (given && given->rest.get() >= 0) {
      // Read on where the head ended, through the descriptor it was read by.
      fd = std::move(given->rest);
    } else if (given) {
      fd = root.open(pid, "cmdline");
      if (fd.get() >= 0 && ::lseek(fd.get(), static_cast<off_t>(head.size()), SEEK_SET) < 0) fd = Fd();
    }
    char piece[kPieceSize];
    std::size_t total = head.size();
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
      if (total >= kCmdlineScanCap) {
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

namespace {

std::optional<std::string> link_of_exe(const ProcRoot& root, std::uint32_t pid, Via via) {
  auto target = root.read_link(pid, "exe", via);
  if (!target) return std::nullopt;
  std::string s = text::is_valid_utf8(*target) ? std::move(*target) : text::from_utf8_lossy(*target);
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

}  // namespace

std::optional<std::string> read_exe_link(const ProcRoot& root, std::uint32_t pid, Via via,
                                         std::optional<std::uint32_t> owner) {
  ExeMemory* memory = via == 0 ? root.exe_memory() : nullptr;
  if (!memory) return link_of_exe(root, pid, via);
  auto found = memory->find(pid);
  if (found.exe && found.exe->link) return std::move(found.exe->link);
  auto link = link_of_exe(root, pid, via);
  // Kept by its owner, whose processes' links the memory bounds.
  if (link && owner) memory->keep(pid, found.ticket, *owner, {link, std::nullopt, std::nullopt});
  return link;
}

std::optional<std::string> read_exe_link(std::uint32_t pid, const fs::path& proc) {
  const ProcRoot root(proc);
  return read_exe_link(root, pid);
}

std::optional<std::uint32_t> exe_owner_uid(std::uint32_t pid, const fs::path& proc) {
  const ProcRoot root(proc);
  const auto st = cached_stamp(root.fd(), PidPath(pid, "exe").c_str());
  if (!st) return std::nullopt;
  return st->uid;
}

std::optional<ExeFile> read_exe_file(std::uint32_t pid, const fs::path& proc) {
  const ProcRoot root(proc);
  // The kernel's cached attributes, as for read_proc's.
  const auto exe = cached_status(root.fd(), PidPath(pid, "exe").c_str(), STATX_UID | STATX_INO | STATX_NLINK);
  if (!exe) return std::nullopt;
  auto path = read_exe_link(root, pid);
  if (!path) return std::nullopt;
  // Looked up so that a file system the process's owner serves cannot hold
  // this: a path not known in time is not vouched for.
  const auto owner = owner_of(root, pid);
  const auto named = path->starts_with('/') && owner
                         ? PathLookups::shared().find(*owner, AT_FDCWD, *path)
                         : PathAnswer{std::nullopt, false};
  const bool at_path = named.file && named.file->id == FileId::of(*exe);
  return ExeFile{std::move(*path), vouched_uid(*exe), at_path, exe->stx_nlink == 0};
}

namespace {

// "major:minor" in hex, as maps shows a device; none for a part that is
// empty or beyond 32 bits.
std::optional<std::uint64_t> parse_dev(std::string_view w) {
  const auto colon = w.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major = parse_whole<std::uint32_t>(w.substr(0, colon), 16);
  const auto minor = parse_whole<std::uint32_t>(w.substr(colon + 1), 16);
  if (!major || !minor) return std::nullopt;
  return static_cast<std::uint64_t>(makedev(*major, *minor));
}

// The files already taken from one maps file. A process can map tens of
// thousands of files: each line is looked up here, not in the list.
using SeenFiles = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// One line of a maps file: "start-end perms offset dev inode   path".
void take_maps_line(std::string_view line, MappedFiles& out, SeenFiles& seen) {
  std::array<std::string_view, 5> f;
  std::size_t pos = 0;
  for (auto& w : f) {
    const auto sp = line.find(' ', pos);
    if (sp == std::string_view::npos) return;
    w = line.substr(pos, sp - pos);
    pos = sp + 1;
  }
  if (f[1].size() < 3 || f[1][2] != 'x') return;
  const auto ino = parse_whole<std::uint64_t>(f[4]);
  if (!ino || *ino == 0) return;
  const auto dev = parse_dev(f[3]);
  if (!dev) return;
  const FileId id{*dev, *ino};
  if (!out.files.empty() && out.files.back().id == id) return;
  if (!seen.emplace(id.dev, id.ino).second) return;
  auto path = line.substr(std::min(line.size(), line.find_first_not_of(' ', pos)));
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  out.files.push_back({id, text::from_utf8_lossy(path)});
}

}  // namespace

std::optional<MappedFiles> read_mapped(const ProcRoot& root, std::uint32_t pid, Via via, std::size_t* allowance) {
  const Fd fd = root.open(pid, "maps", via);
  if (fd.get() < 0) return std::nullopt;
  MappedFiles out;
  SeenFiles seen;
  // Whole lines only: a line a read cut waits in `buf` for the rest.
  std::string buf;
  std::size_t total = 0;
  for (;;) {
    if (allowance && *allowance == 0) {
      out.cut = true;
      return out;
    }
    const std::size_t kept = buf.size();
    if (!read_up_to(fd.get(), buf, kPieceSize * 4)) return std::nullopt;
    const std::size_t got = buf.size() - kept;
    total += got;
    if (allowance) *allowance -= std::min(*allowance, got);
    std::string_view rest(buf);
    for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      take_maps_line(rest.substr(0, nl), out, seen);
      rest.remove_prefix(nl + 1);
    }
    buf.erase(0, buf.size() - rest.size());
    if (got == 0) break;
    if (total >= kMapsCap || buf.size() > kPieceSize) {
      out.cut = true;
      break;
    }
  }
  take_maps_line(buf, out, seen);
  return out;
}

std::optional<std::string> read_cgroup(std::uint32_t pid, const fs::path& proc) {
  const ProcRoot root(proc);
  return read_cgroup(root, pid);
}

std::optional<std::string> read_cgroup(const ProcRoot& root, std::uint32_t pid, Via via) {
  auto read = read_prefix(root, pid, "cgroup", kCgroupCap, via);
  if (!read) return std::nullopt;
  return std::move(read->bytes);
}

void read_exe_facts(const ProcRoot& root, std::uint32_t pid, ProcId& id) {
  ExeMemory* memory = id.via == 0 && id.owner ? root.exe_memory() : nullptr;
  std::uint64_t ticket = 0;
  if (memory) {
    auto found = memory->find(pid);
    if (found.exe && found.exe->link && found.exe->stamp) {
      id.exe = std::move(found.exe->link);
      id.exe_uid = found.exe->stamp->uid;
      id.exe_id = found.exe->stamp->file();
      return;
    }
    ticket = found.ticket;
  }
  id.exe = link_of_exe(root, pid, id.via);
  // The kernel's cached attributes: the file's own file system, which a
  // user may serve, is never asked.
  const auto st = cached_stamp(root.fd(), PidPath(pid, "exe", id.via).c_str());
  if (st) {
    id.exe_uid = st->uid;
    id.exe_id = st->file();
  }
  if (memory && id.exe && st) memory->keep(pid, ticket, *id.owner, {id.exe, *st, std::nullopt});
}

std::optional<StatFacts> read_parent(const ProcRoot& root, std::uint32_t pid, std::uint32_t owner) {
  ExeMemory* memory = root.exe_memory();
  if (!memory) return read_stat(root, pid);
  auto found = memory->find(pid);
  if (found.exe && found.exe->parent) {
    const auto& parent = *found.exe->parent;
    StatFacts out{parent.ppid, parent.start_time};
    out.kernel_thread = parent.kernel_thread;
    return out;
  }
  auto stat = read_stat(root, pid);
  if (stat)
    memory->keep(pid, found.ticket, owner,
                 {std::nullopt, std::nullopt, ExeMemory::Parent{stat->ppid, stat->start_time, stat->kernel_thread}});
  return stat;
}

std::optional<StatFacts> read_stat(const ProcRoot& root, std::uint32_t pid) {
  auto read = read_prefix(root, pid, "stat", kStatCap);
  if (!read) return std::nullopt;
  return parse_stat(read->bytes);
}

Via live_thread(const ProcRoot& root, std::uint32_t pid, const StatFacts& stat) {
  if (stat.state != 'Z' || stat.threads < 2) return 0;
  const Fd dir = root.open(pid, "task");
  if (dir.get() < 0) return 0;
  // O_NONBLOCK and O_NOFOLLOW as ProcRoot::open: a proc directory reads so.
  const int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    ::close(fd);
    return 0;
  }
  // The threads that ended beside the main one are gone from the list at
  // once; a few looks find a live one among any that are ending now.
  std::size_t looked = 0;
  while (const dirent* e = ::readdir(d.get())) {
    const auto tid = text::parse_u32(e->d_name);
    if (!tid || *tid == pid) continue;
    if (++looked > 8) break;
    const auto line = read_prefix(root, pid, "stat", kStatCap, *tid);
    if (!line) continue;
    if (const auto facts = parse_stat(line->bytes); facts && facts->state != 'Z' && facts->state != 'X') return *tid;
  }
  return 0;
}

namespace {

// elf_may_load_programs past the ELF header.
template <class Ehdr, class Phdr>
bool may_load_programs(int fd, const Ehdr& eh) {
  if (eh.e_type != ET_DYN) return false;
  if (eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) return true;
  std::array<Phdr, 256> ph{};
  const auto want = static_cast<ssize_t>(sizeof(Phdr) * eh.e_phnum);
  if (::pread(fd, ph.data(), static_cast<std::size_t>(want), static_cast<off_t>(eh.e_phoff)) != want) return true;
  return std::none_of(ph.begin(), ph.begin() + eh.e_phnum, [](const Phdr& p) { return p.p_type == PT_INTERP; });
}

// The exe link is followed to the file the kernel started, opened O_PATH:
// the jump through the link and an O_PATH open ask nothing of the file's
// file system, so the header is read, off this thread, through that very
// file whatever the process runs by then.
bool exe_may_load_programs(const ProcRoot& root, std::uint32_t pid, Via via, std::uint32_t owner) {
  Fd fd(::openat(root.fd(), PidPath(pid, "exe", via).c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return true;
  const auto stamp = cached_stamp(fd.get(), "");
  if (!stamp) return true;
  return root.exe_headers().may_load_programs(owner, *stamp, std::move(fd));
}

}  // namespace

bool elf_may_load_programs(int fd) {
  Elf64_Ehdr eh{};
  if (::pread(fd, &eh, sizeof eh, 0) < static_cast<ssize_t>(EI_NIDENT + 4) ||
      std::string_view(reinterpret_cast<const char*>(eh.e_ident), SELFMAG) != ELFMAG)
    return true;
  if (eh.e_ident[EI_CLASS] == ELFCLASS64) return may_load_programs<Elf64_Ehdr, Elf64_Phdr>(fd, eh);
  Elf32_Ehdr eh32{};
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || ::pread(fd, &eh32, sizeof eh32, 0) != sizeof eh32) return true;
  return may_load_programs<Elf32_Ehdr, Elf32_Phdr>(fd, eh32);
}

bool needs_maps(const std::optional<std::string>& exe, const std::optional<FileId>& exe_id) {
  return !exe || !exe_id || is_dynamic_loader(*exe);
}

std::optional<StatFacts> read_stat(std::uint32_t pid, const fs::path& proc) {
  const ProcRoot root(proc);
  return read_stat(root, pid);
}

std::optional<ProcId> read_proc(std::uint32_t pid, const fs::path& proc) {
  const ProcRoot root(proc);
  return read_proc(root, pid);
}

namespace {

// With `fixed`, the long reads draw on it rather than on the root's
// allowance of the owner.
std::optional<ProcId> read_proc_with(const ProcRoot& root, std::uint32_t pid, CmdlineScan* scan, bool cgroup,
                                     bool maps, const CmdlineHead* head, std::size_t* fixed = nullptr) {
  auto stat = read_stat(root, pid);
  if (!stat) return std::nullopt;
  ProcId id;
  // The cheap facts first: the owner, the thread to read through, the
  // executable.
  id.owner = head ? std::optional(head->owner) : owner_of(root, pid);
  id.via = live_thread(root, pid, *stat);
  std::size_t* allowance = fixed;
  if (!allowance && root.allowance() && id.owner) allowance = &root.allowance()->of(*id.owner);
  // The account that ran the process pays (payer_of), looked up only once
  // a long read is sure to come, so a pass reads no status per process.
  bool paid = fixed || !allowance;
  const auto pay = [&] {
    if (!paid) {
      // The head keeps it for the pass's other readers of the process.
      const auto payer = head ? head_payer(root, pid, *head, id.via) : payer_of(root, pid, *id.owner, id.via);
      allowance = &root.allowance()->of(payer);
    }
    paid = true;
    return allowance;
  };
  read_exe_facts(root, pid, id);
  // Only a line that goes on past its head is read further.
  const bool reads_on = !head || head->went_on || id.via != 0;
  if (auto cmd = read_cmdline(root, pid, id.exe, scan, head, id.via, reads_on ? pay() : allowance)) {
    id.argv = std::move(cmd->argv);
    id.argv_cut = cmd->cut;
    id.program = std::move(cmd->program);
  }
  // A user's own executable may be a copy of the loader: its maps are read
  // too. What they leave unread counts for nothing where the file is an
  // ordinary program, which is what it runs; where it could be the loader
  // under another name (the program it loaded can push its own lines past
  // the cap), it counts as for the loader.
  const bool telling = needs_maps(id.exe, id.exe_id);
  if (maps && (telling || id.exe_uid != 0u))
    if (auto mapped = read_mapped(root, pid, id.via, pay())) {
      id.mapped = std::move(*mapped);
      id.mapped.cut =
          id.mapped.cut && (telling || !id.owner || exe_may_load_programs(root, pid, id.via, *id.owner));
    }
  if (cgroup) id.cgroup = read_cgroup(root, pid, id.via);
  id.ppid = stat->ppid;
  id.start_time = stat->start_time;
  return id;
}

}  // namespace

std::optional<ProcId> read_proc(const ProcRoot& root, std::uint32_t pid, CmdlineScan* scan, bool cgroup, bool maps,
                                std::size_t* allowance) {
  return read_proc_with(root, pid, scan, cgroup, maps, nullptr, allowance);
}

std::optional<ProcId> read_proc(ProcSnapshot& snapshot, std::uint32_t pid, CmdlineScan* scan, bool cgroup,
                                bool maps) {
  const auto& head = snapshot.head(pid);
  if (!head) return std::nullopt;
  return read_proc_with(snapshot.root(), pid, scan, cgroup, maps, &*head);
}

std::optional<FocusedProcess> read_focused(std::uint32_t pid, const fs::path& proc, CmdlineScan* scan,
                                           std::size_t* allowance) {
  const ProcRoot root(proc);
  auto id = read_proc_with(root, pid, scan, true, true, nullptr, allowance);
  // A process without a command line to read is no window's owner.
  if (!id || (id->argv.empty() && !id->argv_cut && root.open(pid, "cmdline", id->via).get() < 0)) return std::nullopt;
  FocusedProcess p;
  p.argv = std::move(id->argv);
  p.exe = std::move(id->exe);
  p.cgroup = std::move(id->cgroup);
  p.exe_uid = id->exe_uid;
  p.pid = pid;
  p.argv_cut = id->argv_cut;
  p.program = std::move(id->program);
  p.exe_id = id->exe_id;
  p.mapped = std::move(id->mapped);
  p.owner = id->owner;
  p.via = id->via;
  return p;
}

void walk_up(std::uint32_t pid, const std::function<std::optional<std::uint32_t>(std::uint32_t)>& visit) {
  std::array<std::uint32_t, kMaxWalk> visited{};
  std::optional<std::uint32_t> current = pid;
  for (std::size_t count = 0; count < kMaxWalk && current; ++count) {
    if (*current == 0 || *current == 1) return;
    if (std::find(visited.begin(), visited.begin() + count, *current) != visited.begin() + count) return;
    visited[count] = *current;
    current = visit(*current);
  }
}

std::vector<std::uint32_t> read_children(const ProcRoot& root, std::uint32_t pid) {
  std::vector<std::uint32_t> out;
  const Fd dir = root.open(pid, "task");
  if (dir.get() < 0) return out;
  const int fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), ::closedir);
  if (!d) {
    ::close(fd);
    return out;
  }
  std::string text;
  while (const dirent* e = ::readdir(d.get())) {
    const auto tid = text::parse_u32(e->d_name);
    if (!tid) continue;
    const Fd children = root.open(pid, "children", *tid);
    if (children.get() < 0) continue;
    // The kernel hands such a list out a page at a time: read to its end.
    text.clear();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(children.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
      if (auto child = text::parse_u32(std::string_view(text).substr(at, end - at))) out.push_back(*child);
      at = end + 1;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool has_ancestor_matching(std::uint32_t pid, const ProcTest& test, const fs::path& proc) {
  const ProcRoot root(proc);
  bool found = false;
  walk_up(pid, [&](std::uint32_t current) -> std::optional<std::uint32_t> {
    auto id = read_proc(root, current);
    if (!id) return std::nullopt;
    if (test(*id)) {
      found = true;
      return std::nullopt;
    }
    return id->ppid;
  });
  return found;
}

}  // namespace tavrind::proc
