#include "tavrind/proc/exe_memory.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/approved.hpp"
#include "tavrin/sys/fd.hpp"

namespace tavrind::proc {

using tavrin::sys::Fd;

namespace {

// A netlink message to the connector: its header, the connector's, and
// one operation (cn_msg's data, which the header declares as a flexible
// array).
constexpr std::size_t kListenSize = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));

// The socket's queue, which the kernel doubles: about 20,000 events
// between two takes before it overruns (each holds some 830 bytes while
// queued). An overrun forgets every answer, which costs only reads, and
// leaves the forks not whole, which the sweep reads back from the proc
// file system; a resting cache's forks alone fill it at 10,000 a second.
constexpr int kReceiveBuffer = 8 << 20;
// The messages one take reads at most: about what the queue holds. Events
// that come faster than they are read (a child forking without pause)
// would otherwise hold the take for ever; past this the rest counts as
// lost, which forgets every answer and costs only reads.
constexpr std::size_t kMaxPerTake = 16384;

// The inode numbers the kernel gives its initial pid and user namespaces
// (PROC_PID_INIT_INO, PROC_USER_INIT_INO), the same on every boot.
constexpr ino_t kInitPidNs = 0xEFFFFFFCU;
constexpr ino_t kInitUserNs = 0xEFFFFFFDU;

// Whether this process is in the initial pid and user namespaces, the
// only ones the kernel reports process events to, and sees its own pids
// in its /proc: the events name the initial namespace's pids. A /proc of
// a pid namespace of its own shows a process one pid ("NSpid:" one field)
// though it has two, so the namespaces are asked themselves.
bool in_initial_namespaces() {
  struct stat pid_ns{}, user_ns{};
  if (::stat("/proc/self/ns/pid", &pid_ns) != 0 || pid_ns.st_ino != kInitPidNs) return false;
  if (::stat("/proc/self/ns/user", &user_ns) != 0 || user_ns.st_ino != kInitUserNs) return false;
  char buf[32];
  const ssize_t n = ::readlink("/proc/self", buf, sizeof buf - 1);
  if (n <= 0) return false;
  const auto pid = tavrin::primitives::text::parse_u32(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!pid || *pid != static_cast<std::uint32_t>(::getpid())) return false;
  // One pid: no namespace below the one this /proc shows.
  const auto status = tavrin::sys::effects::read_bytes("/proc/self/status");
  if (!status) return false;
  const auto at = status->find("\nNSpid:");
  if (at == std::string::npos) return true;  // a kernel that does not say
  auto line = std::string_view(*status).substr(at + 7);
  line = line.substr(0, line.find('\n'));
  std::size_t fields = 0;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = line.find_first_not_of(" \t", i);
    if (b == std::string_view::npos) break;
    ++fields;
    i = line.find_first_of(" \t", b);
    if (i == std::string_view::npos) break;
  }
  return fields == 1;
}

// Where the event's kind lies in a message: after the netlink header, the
// connector's, and first in proc_event.
constexpr std::uint32_t kWhatAt = NLMSG_HDRLEN + offsetof(cn_msg, data) + offsetof(proc_event, what);

// Keeps, of what the connector sends this socket, the kinds read here (the
// forks alone where `only_forks`) and the answers to subscriptions
// (PROC_EVENT_NONE); the kernel drops the rest (a uid, gid or session
// change, ptrace, a new name, a core dump) before it is queued. A packet
// word loads in network order. Attached again, it takes the old one's
// place at once.
bool attach_filter(int fd, bool only_forks) {
  const auto kind = [](std::uint32_t w) { return htonl(w); };
  std::vector<std::uint32_t> kept{proc_event::PROC_EVENT_FORK, proc_event::PROC_EVENT_NONE};
  if (!only_forks) kept.insert(kept.begin(), {proc_event::PROC_EVENT_EXEC, proc_event::PROC_EVENT_EXIT});
  // The kind, then one test for each kept one, which jumps to the last
  // statement (keep); past every test, drop.
  std::vector<sock_filter> code{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhatAt)};
  for (std::size_t i = 0; i < kept.size(); ++i)
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kind(kept[i]), static_cast<std::uint8_t>(kept.size() - i), 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFU));
  const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

// The stat line's clock tick since boot at which the kernel's event
// stamped `monotonic_ns` came, as far as `boot_less_monotonic` (the two
// clocks' difference at the take, which grows only by a suspend in
// between: then later, never earlier) tells.
std::uint64_t tick_of(std::uint64_t monotonic_ns, std::uint64_t boot_less_monotonic, std::uint64_t ns_per_tick) {
  return (monotonic_ns + boot_less_monotonic) / ns_per_tick;
}

std::uint64_t ns_of(clockid_t clock) {
  timespec ts{};
  (void)::clock_gettime(clock, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A number for one subscription's confirmation, which carries it plus
// one: never 0, which events carry, nor one that wraps to 0.
std::uint32_t fresh_ack() {
  for (;;) {
    std::uint32_t n = 0;
    if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
      if (errno == EINTR) continue;
      // No randomness to be had: this process's own, which another
      // process cannot share.
      n = static_cast<std::uint32_t>(::getpid()) ^ 0x74617672U;
    }
    if (n != 0 && n != 0xFFFFFFFFU) return n;
  }
}

// Sends the connector one operation under `ack`.
bool send_op(int fd, proc_cn_mcast_op op, std::uint32_t ack) {
  alignas(nlmsghdr) std::array<char, kListenSize> req{};
  nlmsghdr header{};
  header.nlmsg_len = kListenSize;
  header.nlmsg_type = NLMSG_DONE;
  cn_msg connector{};
  connector.id.idx = CN_IDX_PROC;
  connector.id.val = CN_VAL_PROC;
  connector.ack = ack;
  connector.len = sizeof(proc_cn_mcast_op);
  std::memcpy(req.data(), &header, sizeof header);
  std::memcpy(req.data() + NLMSG_HDRLEN, &connector, sizeof connector);
  std::memcpy(req.data() + NLMSG_HDRLEN + sizeof connector, &op, sizeof op);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
         static_cast<ssize_t>(req.size());
}

}  // namespace

struct RealExecEvents::Socket {
  Fd fd;
  std::chrono::steady_clock::time_point asked;
  std::uint32_t ack = 0;  // this subscription's number
  bool listening = false;  // the kernel was asked to report here
  bool confirmed = false;
  bool refused = false;  // for good

  // Unsubscribes, so the kernel makes no events for a listener gone (it
  // counts listeners by their requests), and closes.
  void close() {
    if (fd.open() && listening) (void)send_op(fd.get(), PROC_CN_MCAST_IGNORE, ack);
    fd = Fd();
    listening = confirmed = false;
  }
};

RealExecEvents::RealExecEvents(const tavrin::sys::SteadyClock& clock)
    : clock_(clock), socket_(std::make_unique<Socket>()) {}

RealExecEvents::~RealExecEvents() { socket_->close(); }

void RealExecEvents::rest() { socket_->close(); }

void RealExecEvents::only_forks(bool only) {
  if (only == only_forks_) return;
  only_forks_ = only;
  // A socket whose filter cannot change is closed: the next take
  // subscribes anew, with the filter asked for.
  if (socket_->fd.open() && !attach_filter(socket_->fd.get(), only)) socket_->close();
}

ExecNews RealExecEvents::take() {
  ExecNews news;
  auto& s = *socket_;
  const auto done = [&] {
    news.confirmed = s.confirmed && !s.refused && !news.failed;
    news.refused = s.refused;
    if (news.failed || s.refused) s.close();
    return news;
  };
  if (s.refused) return done();
  if (!s.fd.open()) {
    // Subscribes: this socket's news counts from its confirmation.
    news.lost = true;
    if (!in_initial_namespaces()) {
      s.refused = true;
      return done();
    }
    s.fd = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
    if (!s.fd.open()) {
      news.failed = true;
      return done();
    }
    const int size = kReceiveBuffer;
    if (::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      (void)::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Filtered before it joins the group, so that nothing unfiltered is
    // ever queued.
    sockaddr_nl own{};
    own.nl_family = AF_NETLINK;
    own.nl_groups = CN_IDX_PROC;
    own.nl_pid = 0;  // the kernel picks the port
    if (!attach_filter(s.fd.get(), only_forks_) || ::bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
      news.failed = true;
      return done();
    }
    s.ack = fresh_ack();
    s.asked = clock_.now();
    if (!send_op(s.fd.get(), PROC_CN_MCAST_LISTEN, s.ack)) {
      news.failed = true;
      return done();
    }
    s.listening = true;
  }
  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kSize = 256;  // one event's message is far shorter
  alignas(nlmsghdr) static thread_local std::array<std::array<char, kSize>, kBatch> bufs;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<sockaddr_nl, kBatch> from{};
  static const std::uint64_t ns_per_tick = [] {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return static_cast<std::uint64_t>(1'000'000'000 / (hz > 0 ? hz : 100));
  }();
  const std::uint64_t boot = ns_of(CLOCK_BOOTTIME), mono = ns_of(CLOCK_MONOTONIC);
  const std::uint64_t boot_less_monotonic = boot > mono ? boot - mono : 0;
  // Read until the queue says it is empty: a batch cut short may be cut by
  // an error the kernel keeps for the next call (an overrun's ENOBUFS).
  for (std::size_t read = 0;;) {
    if (read >= kMaxPerTake) {
      news.lost = true;
      break;
    }
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), kSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int got = ::recvmmsg(s.fd.get(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The queue overran: events were dropped.
      if (errno == ENOBUFS) {
        news.lost = true;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        news.failed = true;
        news.lost = true;
      }
      break;
    }
    if (got == 0) break;
    read += static_cast<std::size_t>(got);
    for (int i = 0; i < got; ++i) {
      const auto& m = msgs[static_cast<std::size_t>(i)];
      // Only the kernel's own messages, whole.
      if (m.msg_hdr.msg_namelen < sizeof(sockaddr_nl) || from[static_cast<std::size_t>(i)].nl_pid != 0) continue;
      if (m.msg_hdr.msg_flags & MSG_TRUNC) {
        news.lost = true;
        continue;
      }
      auto len = static_cast<int>(m.msg_len);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(bufs[static_cast<std::size_t>(i)].data()); NLMSG_OK(h, len);
           h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
        const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(h));
        if (cn->id.idx != CN_IDX_PROC || cn->id.val != CN_VAL_PROC || cn->len < sizeof(proc_event)) continue;
        proc_event ev;
        std::memcpy(&ev, cn->data, sizeof ev);
        switch (ev.what) {
          case proc_event::PROC_EVENT_NONE:
            // The answer to a subscription; every listener hears each one,
            // so only this socket's number counts.
            if (s.listening && !s.confirmed && cn->ack == s.ack + 1) {
              if (ev.event_data.ack.err == 0)
                s.confirmed = true;
              else
                news.failed = true;
            }
            break;
          case proc_event::PROC_EVENT_EXEC:
            news.changed.push_back(static_cast<std::uint32_t>(ev.event_data.exec.process_pid));
            news.changed.push_back(static_cast<std::uint32_t>(ev.event_data.exec.process_tgid));
            break;
          case proc_event::PROC_EVENT_EXIT:
            news.changed.push_back(static_cast<std::uint32_t>(ev.event_data.exit.process_pid));
            news.changed.push_back(static_cast<std::uint32_t>(ev.event_data.exit.process_tgid));
            break;
          case proc_event::PROC_EVENT_FORK: {
            const auto& f = ev.event_data.fork;
            if (f.child_pid == f.child_tgid)
              news.forks.push_back({static_cast<std::uint32_t>(f.child_tgid), static_cast<std::uint32_t>(f.parent_tgid),
                                    tick_of(ev.timestamp_ns, boot_less_monotonic, ns_per_tick)});
            break;
          }
          default:
            break;
        }
      }
    }
  }
  if (!s.confirmed && clock_.now() - s.asked >= kConfirmWithin) news.failed = true;
  return done();
}

ExeMemory::ExeMemory(std::unique_ptr<ExecEvents> events, const tavrin::sys::SteadyClock& clock)
    : events_(std::move(events)), clock_(clock) {}

void ExeMemory::take() {
  const std::lock_guard lock(mu_);
  if (refused_ || !events_) return;
  const auto now = clock_.now();
  // Waiting to subscribe again: nothing is vouched for meanwhile, and the
  // forks meanwhile are missing.
  if (now < retry_at_) {
    forks_whole_ = false;
    return;
  }
  if (resting_ && now >= rest_until_) {
    resting_ = false;
    notes_.push_back("tavrind: the executable cache resumes");
  } else if (resting_ && !forks_wanted_) {
    forks_whole_ = false;
    return;
  }
  // The events the cache reads are queued again only from the take that
  // ends its rest: its first answers are kept from there on.
  if (only_forks_ != resting_) {
    only_forks_ = resting_;
    events_->only_forks(only_forks_);
  }
  const auto news = events_->take();
  ++taken_;
  // What came is handed on whole or not: a fork the kernel told is true
  // whatever was lost around it.
  const std::size_t room = kForksKept - std::min(kForksKept, forks_.size());
  forks_.insert(forks_.end(), news.forks.begin(),
                news.forks.begin() + static_cast<std::ptrdiff_t>(std::min(room, news.forks.size())));
  if (news.refused || news.failed || !news.confirmed || news.lost || news.forks.size() > room) forks_whole_ = false;
  listening_ = news.confirmed && !news.failed && !news.refused;
  if (listening_) heard_ = true;
  if (news.refused) {
    refused_ = true;
    heard_ = listening_ = confirmed_ = false;
    forget_all();
    events_.reset();
    return;
  }
  const std::size_t served = std::exchange(served_, 0);
  // The answers served since the last take could be served only if that
  // take left the memory whole.
  const bool judged = std::exchange(whole_, false);
  // The subscription's own first take, which counts from the confirmation.
  const bool first = !std::exchange(subscribed_, true);
  if (news.failed) {
    // Closed: the next take subscribes anew, after a wait longer after
    // each failure in a row.
    forget_all();
    confirmed_ = subscribed_ = false;
    retry_at_ = now + std::min<std::chrono::seconds>(kRetryAtMost, kRetryAfter * (1U << std::min(failures_, 8U)));
    ++failures_;
    return;
  }
  if (resting_) return;
  if (news.lost && !first) {
    // The queue overran between two takes: at this rate of events every
    // take forgets what the last kept, and costs its reads for nothing.
    rest_cache("its queue of process events overran");
    return;
  }
  if (!news.confirmed || news.lost) {
    // Nothing read before now can be vouched for.
    forget_all();
    confirmed_ = news.confirmed;
    return;
  }
  // One message for each exec, exit or fork.
  const std::size_t told = news.changed.size() / 2 + news.forks.size();
  if (judged && told > kToldAtLeast && told > kToldPerAnswer * served) {
    rest_cache(fmt::format("{} process events told against {} answers served", told, served));
    return;
  }
  failures_ = 0;
  if (judged) unpaid_ = 0;
  whole_ = true;
  // Answers read before the confirmation came are forgotten with the rest.
  if (!confirmed_) forget_all();
  confirmed_ = true;
  // The processes named, and the children of those that ended, which a
  // reaper took.
  for (const auto pid : news.changed) {
    if (const auto it = entries_.find(pid); it != entries_.end()) erase(it);
    const auto kids = children_of_.find(pid);
    if (kids == children_of_.end()) continue;
    const auto named = std::move(kids->second);
    children_of_.erase(kids);
    for (const auto kid : named)
      if (const auto it = entries_.find(kid); it != entries_.end()) erase(it);
  }
}

void ExeMemory::rest_cache(std::string_view why) {
  forget_all();
  confirmed_ = whole_ = false;
  const auto wait = std::min<std::chrono::seconds>(kRetryAtMost, kUnpaidRest * (1U << std::min(unpaid_, 8U)));
  ++unpaid_;
  resting_ = true;
  rest_until_ = clock_.now() + wait;
  if (forks_wanted_) {
    // The forks go on being told; the kernel stops queueing the rest.
    only_forks_ = true;
    events_->only_forks(true);
  } else {
    events_->rest();
    listening_ = subscribed_ = false;
  }
  notes_.push_back(fmt::format("tavrind: the executable cache rests for {} s: {}; {}", wait.count(), why,
                               forks_wanted_ ? "the kernel's forks are still taken"
                                             : "the kernel's process events are not taken meanwhile"));
}

void ExeMemory::rest() {
  const std::lock_guard lock(mu_);
  forget_all();
  confirmed_ = whole_ = subscribed_ = listening_ = forks_wanted_ = false;
  forks_.clear();
  forks_whole_ = false;
  if (events_) events_->rest();
}

void ExeMemory::want_forks() {
  const std::lock_guard lock(mu_);
  forks_wanted_ = true;
}

ExeMemory::Found ExeMemory::find(std::uint32_t pid) {
  const std::lock_guard lock(mu_);
  Found out{std::nullopt, taken_};
  if (!confirmed_) return out;
  const auto it = entries_.find(pid);
  if (it == entries_.end()) return out;
  if (clock_.now() - it->second.at >= kKeptFor) {
    erase(it);
    return out;
  }
  // Only once the events since it was read have been taken.
  if (it->second.taken < taken_) {
    out.exe = it->second.exe;
    ++served_;
  }
  return out;
}

void ExeMemory::keep(std::uint32_t pid, std::uint64_t ticket, std::uint32_t owner, Exe exe) {
  const std::lock_guard lock(mu_);
  if (!confirmed_ || ticket != taken_) return;
  if (exe.stamp) {
    const bool kept_by_kernel = exe.stamp->uid != kUnvouchedUid && (exe.stamp->uid != 0 || ::major(exe.stamp->dev) != 0);
    if (!kept_by_kernel) exe.stamp.reset();
  }
  auto at = clock_.now();
  if (auto it = entries_.find(pid); it != entries_.end() && at - it->second.at >= kKeptFor) {
    erase(it);
  } else if (it != entries_.end()) {
    // What was kept before stands beside what was read now: no event
    // came between the two.
    auto& was = it->second.exe;
    if (!exe.link) exe.link = std::move(was.link);
    if (!exe.stamp) exe.stamp = was.stamp;
    if (!exe.parent) exe.parent = was.parent;
    at = std::min(at, it->second.at);
    erase(it);
  }
  auto& bytes = bytes_of_[owner];
  const std::size_t cost = cost_of(exe);
  if (bytes + cost > kBytesPerOwner) return;
  bytes += cost;
  if (exe.parent) children_of_[exe.parent->ppid].insert(pid);
  entries_.emplace(pid, Entry{std::move(exe), owner, ticket, at});
}

ExeMemory::Forks ExeMemory::take_forks() {
  const std::lock_guard lock(mu_);
  Forks out{std::move(forks_), forks_whole_, heard_ && !refused_};
  forks_.clear();
  // From here on whole, until news says otherwise.
  forks_whole_ = listening_ && !refused_;
  return out;
}

bool ExeMemory::working() {
  const std::lock_guard lock(mu_);
  return confirmed_;
}

bool ExeMemory::listening() {
  const std::lock_guard lock(mu_);
  return listening_;
}

bool ExeMemory::resting() {
  const std::lock_guard lock(mu_);
  return resting_;
}

std::vector<std::string> ExeMemory::notes() {
  const std::lock_guard lock(mu_);
  return std::exchange(notes_, {});
}

std::size_t ExeMemory::size() {
  const std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t ExeMemory::forgotten() {
  const std::lock_guard lock(mu_);
  return forgotten_;
}

void ExeMemory::forget_all() {
  if (!entries_.empty()) ++forgotten_;
  entries_.clear();
  children_of_.clear();
  bytes_of_.clear();
}

std::size_t ExeMemory::cost_of(const Exe& exe) { return (exe.link ? exe.link->size() : 0) + kEntryBytes; }

std::unordered_map<std::uint32_t, ExeMemory::Entry>::iterator ExeMemory::erase(
    std::unordered_map<std::uint32_t, Entry>::iterator it) {
  const auto owner = bytes_of_.find(it->second.owner);
  if (owner != bytes_of_.end()) {
    owner->second -= std::min(owner->second, cost_of(it->second.exe));
    if (owner->second == 0) bytes_of_.erase(owner);
  }
  if (const auto& parent = it->second.exe.parent) {
    const auto kids = children_of_.find(parent->ppid);
    if (kids != children_of_.end()) {
      kids->second.erase(it->first);
      if (kids->second.empty()) children_of_.erase(kids);
    }
  }
  return entries_.erase(it);
}

ExeMemory& ExeMemory::shared() {
  static ExeMemory memory(std::make_unique<RealExecEvents>());
  return memory;
}

}  // namespace tavrind::proc
