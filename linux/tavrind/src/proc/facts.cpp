#include "tavrind/proc/facts.hpp"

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
#include "reading.hpp"

namespace tavrind::proc {

namespace text = tavrin::primitives::text;
using tavrin::sys::Fd;
using namespace reading;

namespace {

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

}  // namespace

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
      id.exe_id = FileId::of(*found.exe->stamp);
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
    id.exe_id = FileId::of(*st);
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

std::optional<ProcId> read_focused(std::uint32_t pid, const fs::path& proc, CmdlineScan* scan,
                                   std::size_t* allowance) {
  const ProcRoot root(proc);
  auto id = read_proc_with(root, pid, scan, true, true, nullptr, allowance);
  // A process without a command line to read is no window's owner.
  if (!id || (id->argv.empty() && !id->argv_cut && root.open(pid, "cmdline", id->via).get() < 0)) return std::nullopt;
  id->pid = pid;
  return id;
}

namespace {

// The user namespace this daemon runs in, as the kernel names it
// ("user:[4026531837]"); none when the link cannot be read.
std::optional<std::string> own_user_namespace() {
  char buf[64];
  const ssize_t n = ::readlink("/proc/self/ns/user", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

bool in_own_user_namespace(const ProcRoot& root, std::uint32_t pid) {
  static const std::optional<std::string> own = own_user_namespace();
  const auto ns = root.read_link(pid, "ns/user");
  return own && ns && *ns == *own;
}

bool listens_at(const ProcRoot& root, std::uint32_t pid, std::string_view path) {
  constexpr std::size_t kTableCap = 8 * 1024 * 1024;
  constexpr std::size_t kDescriptorsCap = 65536;
  Fd table = root.open(pid, "net/unix");
  if (table.get() < 0) return false;
  std::string bytes;
  char buf[16384];
  for (ssize_t n; bytes.size() < kTableCap && (n = ::read(table.get(), buf, sizeof buf)) > 0;)
    bytes.append(buf, static_cast<std::size_t>(n));
  // "Num RefCount Protocol Flags Type St Inode Path", Flags 00010000 for a
  // socket that listens.
  std::vector<std::string> inodes;
  for (std::size_t pos = 0; pos < bytes.size();) {
    auto end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line(bytes.data() + pos, end - pos);
    pos = end + 1;
    std::vector<std::string_view> fields;
    for (std::size_t i = 0; i < line.size() && fields.size() < 8;) {
      const auto start = line.find_first_not_of(' ', i);
      if (start == std::string_view::npos) break;
      const auto stop = std::min(line.find(' ', start), line.size());
      fields.push_back(line.substr(start, stop - start));
      i = stop;
    }
    if (fields.size() == 8 && fields[3] == "00010000" &&
        (fields[7] == path || (fields[7].size() == path.size() + 1 && fields[7][0] == '@' && fields[7].substr(1) == path)))
      inodes.push_back("socket:[" + std::string(fields[6]) + "]");
  }
  if (inodes.empty()) return false;
  const std::string dir = std::to_string(pid) + "/fd";
  const int dfd = ::openat(root.fd(), dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dfd), ::closedir);
  if (!d) {
    ::close(dfd);
    return false;
  }
  std::size_t looked = 0;
  while (const dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    if (++looked > kDescriptorsCap) break;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(d.get()), e->d_name, target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    for (const auto& inode : inodes)
      if (link == inode) return true;
  }
  return false;
}

}  // namespace tavrind::proc
