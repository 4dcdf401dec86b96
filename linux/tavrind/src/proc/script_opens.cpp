#include "tavrind/proc/script_opens.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "tavrin/sys/fd.hpp"

namespace tavrind::proc {

namespace {

// The file system type of the mount an open descriptor of ours lies on,
// from our own descriptor's mount id and mount table: neither asks the
// file's file system anything.
std::optional<std::string> fs_type_of(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  std::optional<long> mnt_id;
  for (std::string line; std::getline(info, line);)
    if (line.starts_with("mnt_id:")) mnt_id = std::strtol(line.c_str() + 7, nullptr, 10);
  if (!mnt_id) return std::nullopt;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (std::strtol(line.c_str(), nullptr, 10) != *mnt_id) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(dash + 3));
    std::string type;
    rest >> type;
    return type;
  }
  return std::nullopt;
}

// A descriptor number a notice gives, where it can be one the kernel made
// for this reader.
int given_fd(std::int32_t fd) { return fd > STDERR_FILENO ? fd : -1; }

}  // namespace

std::vector<OpenNotice> parse_open_notices(std::span<const char> bytes) {
  std::vector<OpenNotice> out;
  for (std::size_t at = 0; bytes.size() - at >= sizeof(fanotify_event_metadata);) {
    fanotify_event_metadata m;
    std::memcpy(&m, bytes.data() + at, sizeof m);
    const std::size_t room = bytes.size() - at;
    if (m.vers != FANOTIFY_METADATA_VERSION || m.event_len < sizeof m || m.event_len > room) break;
    OpenNotice notice{m.mask, given_fd(m.fd), m.pid, OpenNotice::kNoPidfd,
                      m.metadata_len >= sizeof m && m.metadata_len <= m.event_len};
    const std::size_t end = at + m.event_len;
    for (std::size_t info = at + m.metadata_len; notice.whole && info < end;) {
      fanotify_event_info_header h;
      if (end - info < sizeof h) {
        notice.whole = false;
        break;
      }
      std::memcpy(&h, bytes.data() + info, sizeof h);
      if (h.len < sizeof h || h.len > end - info) {
        notice.whole = false;
        break;
      }
      if (h.info_type == FAN_EVENT_INFO_TYPE_PIDFD) {
        fanotify_event_info_pidfd p;
        if (h.len < sizeof p || notice.pidfd != OpenNotice::kNoPidfd) {
          notice.whole = false;
          break;
        }
        std::memcpy(&p, bytes.data() + info, sizeof p);
        if (p.pidfd == FAN_NOPIDFD || p.pidfd == FAN_EPIDFD || given_fd(p.pidfd) >= 0)
          notice.pidfd = p.pidfd;
        else
          notice.whole = false;
      }
      info += h.len;
    }
    out.push_back(notice);
    at = end;
  }
  return out;
}

RealOpenWatch::RealOpenWatch(const std::filesystem::path& proc) : proc_(proc) {}

RealOpenWatch::~RealOpenWatch() {
  if (group_ >= 0) ::close(group_);
}

int RealOpenWatch::open_group() {
  // Notices only: the open goes on at once, whatever the daemon does. An
  // unbounded queue: a flood of opens between two passes loses none (the
  // kernel merges repeated opens by one process).
  constexpr unsigned kFlags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE;
  int fd = -1;
  if (pidfds_) {
    fd = ::fanotify_init(kFlags | FAN_REPORT_PIDFD, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0 && errno == EINVAL) pidfds_ = false;
  }
  if (fd < 0 && !pidfds_) fd = ::fanotify_init(kFlags, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (fd < 0) {
    refused_ = true;
    notes_.push_back(fmt::format(
        "tavrind: the kernel gives no notice of opens here ({}): a blocked script is known by what its interpreter "
        "shows of it alone",
        std::strerror(errno)));
  } else if (!pidfds_ && !told_) {
    notes_.push_back(
        "tavrind: the kernel gives no pidfd with its notices of opens here: an opener is known by its pid and the "
        "start time read after");
  }
  return fd;
}

void RealOpenWatch::watch(std::span<const Marked> files) {
  if (refused_) return;
  if (std::equal(files.begin(), files.end(), marked_.begin(), marked_.end()) && !retry_) return;
  int fresh = -1;
  if (!files.empty()) {
    fresh = open_group();
    if (fresh < 0) return;
  }
  bool retry = false;
  for (const auto& m : files) {
    // The file as the name cache holds it (a path not cached is marked on
    // a later pass, once the sweep's own look-up has cached it), checked to
    // be the file the rule's look-up found.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_CACHED;
    tavrin::sys::Fd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, m.path.c_str(), &how, sizeof how)));
    const auto st = fd.open() ? proc::cached_status(fd.get(), "", STATX_TYPE | STATX_INO) : std::nullopt;
    if (!st || !S_ISREG(st->stx_mode) || proc::FileId::of(*st) != m.file) {
      retry = true;
      continue;
    }
    const auto type = fs_type_of(fd.get());
    if (!type || type->starts_with("fuse")) {
      notes_.push_back(fmt::format("tavrind: opens of {} are not watched: its file system ({}) is not one the kernel "
                                   "alone answers for",
                                   m.path, type.value_or("unknown")));
      continue;
    }
    const auto link = "/proc/self/fd/" + std::to_string(fd.get());
    // A read too: a process given the file already open (a descriptor it
    // inherited or was sent) opens nothing of its own.
    const std::uint64_t mask = m.program ? FAN_OPEN_EXEC : FAN_OPEN | FAN_OPEN_EXEC | FAN_ACCESS;
    if (::fanotify_mark(fresh, FAN_MARK_ADD, mask, AT_FDCWD, link.c_str()) != 0) {
      notes_.push_back(fmt::format("tavrind: opens of {} are not watched: {}", m.path, std::strerror(errno)));
      continue;
    }
  }
  // What the old group holds is read out before it goes: it was marked
  // until the new one was.
  std::vector<Opened> left;
  if (group_ >= 0) {
    read_group(group_, left);
    ::close(group_);
  }
  group_ = fresh;
  marked_.assign(files.begin(), files.end());
  retry_ = retry;
  pending_.insert(pending_.end(), left.begin(), left.end());
}

std::vector<Opened> RealOpenWatch::take() {
  std::vector<Opened> out = std::move(pending_);
  pending_.clear();
  if (group_ >= 0) read_group(group_, out);
  return out;
}

void RealOpenWatch::read_group(int group, std::vector<Opened>& out) {
  const proc::ProcRoot root(proc_);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(group, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (const auto& m : parse_open_notices({buf, static_cast<std::size_t>(n)})) {
      const tavrin::sys::Fd pin(m.pidfd >= 0 ? m.pidfd : -1);
      const tavrin::sys::Fd file_fd(m.fd);
      if (!m.whole) continue;
      if (m.mask & FAN_Q_OVERFLOW) {
        // Not with an unbounded queue; said should it ever be.
        notes_.push_back("tavrind: the kernel's notices of opens overran: some opens went untold");
        continue;
      }
      // A group that reports pidfds gives one with every notice of an open.
      if (pidfds_ && m.pidfd == OpenNotice::kNoPidfd) continue;
      const int pidfd = m.pidfd;
      struct ::stat st{};
      const bool file = file_fd.open() && ::fstat(file_fd.get(), &st) == 0 && S_ISREG(st.st_mode);
      if (!file || m.pid <= 0) continue;
      const auto pid = static_cast<std::uint32_t>(m.pid);
      const bool exec = (m.mask & FAN_OPEN_EXEC) != 0;
      // The opener has already ended: nothing of it is left to end, but
      // what it forked after an exec may run on. Its pid is told only
      // where no process has it now (none may have had it since, short
      // of the pids wrapping round between two passes).
      const bool reaped = pidfds_ ? pidfd == FAN_NOPIDFD : false;
      if (pidfds_ && pidfd < 0 && !reaped) continue;
      const auto stat = reaped ? std::nullopt : proc::read_stat(root, pid);
      const auto owner = reaped ? std::nullopt : proc::owner_of(root, pid);
      if (!stat || !stat->start_time || !owner) {
        if (exec && (reaped || !pidfds_) && !proc::read_stat(root, pid))
          out.push_back(Opened{pid, 0, 0, proc::FileId::of(st), true, true});
        continue;
      }
      // Read while the pinned opener was still there: the pid named it.
      if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0u) != 0) continue;
      out.push_back(Opened{pid, *owner, *stat->start_time, proc::FileId::of(st), exec, false});
    }
  }
}

std::optional<std::string> RealOpenWatch::note() {
  if (notes_.empty() || told_) return std::nullopt;
  told_ = true;
  auto line = notes_.front();
  notes_.clear();
  return line;
}

std::vector<Opened> ScriptOpens::pass(OpenWatch& watch, std::span<const Marked> files,
                                      const proc::ProcRoot& root) {
  watch.watch(files);
  auto opens = watch.take();
  std::vector<Opened> execs;
  for (const auto& o : opens)
    if (o.exec) execs.push_back(o);
  // What reads a program's file runs nothing of it; an opener known by
  // its pid alone is no process to ask of.
  std::erase_if(opens, [&](const Opened& o) {
    return o.ended || std::none_of(files.begin(), files.end(),
                                   [&](const Marked& m) { return m.file == o.file && !m.program; });
  });
  record(opens);
  forget_gone(root);
  return execs;
}

void ScriptOpens::record(std::span<const Opened> opens) {
  for (const auto& o : opens) {
    auto& owner = owners_[o.owner];
    auto it = owner.processes.find(o.pid);
    if (it != owner.processes.end() && it->second.start_time != o.start_time) {
      owner.processes.erase(it);
      it = owner.processes.end();
    }
    if (it == owner.processes.end()) {
      if (owner.processes.size() >= per_owner_) {
        owner.unrecorded_until = std::max(owner.unrecorded_until.value_or(0), o.start_time);
        if (std::find(owner.unrecorded_files.begin(), owner.unrecorded_files.end(), o.file) ==
            owner.unrecorded_files.end())
          owner.unrecorded_files.push_back(o.file);
        continue;
      }
      it = owner.processes.emplace(o.pid, Process{o.start_time, {}}).first;
    }
    auto& files = it->second.files;
    if (std::find(files.begin(), files.end(), o.file) == files.end()) files.push_back(o.file);
  }
}

void ScriptOpens::forget_gone(const proc::ProcRoot& root) {
  for (auto& [uid, owner] : owners_)
    std::erase_if(owner.processes, [&](const auto& entry) {
      const auto stat = proc::read_stat(root, entry.first);
      return !stat || stat->start_time != entry.second.start_time;
    });
  std::erase_if(owners_, [](const auto& entry) {
    return entry.second.processes.empty() && !entry.second.unrecorded_until;
  });
}

bool ScriptOpens::opened(std::uint32_t owner, std::uint32_t pid, std::optional<std::uint64_t> start_time,
                         const proc::FileId& file) const {
  if (!start_time) return false;
  const auto o = owners_.find(owner);
  if (o == owners_.end()) return false;
  if (o->second.unrecorded_until && *start_time <= *o->second.unrecorded_until &&
      std::find(o->second.unrecorded_files.begin(), o->second.unrecorded_files.end(), file) !=
          o->second.unrecorded_files.end())
    return true;
  const auto p = o->second.processes.find(pid);
  if (p == o->second.processes.end() || p->second.start_time != *start_time) return false;
  return std::find(p->second.files.begin(), p->second.files.end(), file) != p->second.files.end();
}

std::size_t ScriptOpens::recorded(std::uint32_t owner) const {
  const auto o = owners_.find(owner);
  return o == owners_.end() ? 0 : o->second.processes.size();
}

}  // namespace tavrind::proc
