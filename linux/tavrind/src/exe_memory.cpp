#include "tavrind/exe_memory.hpp"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fd.hpp"

namespace tavrind::ancestry {

using tavrin::sys::Fd;

namespace {

// A netlink message to the connector: its header, the connector's, and
// one operation (cn_msg's data, which the header declares as a flexible
// array).
constexpr std::size_t kListenSize = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));

// The CPUs whose numbers are followed; an event from one beyond counts as
// news lost.
constexpr std::size_t kMaxCpus = 4096;
// The socket's queue: a few thousand events between two looks before it
// overruns (which forgets every answer, and costs only reads).
constexpr int kReceiveBuffer = 4 << 20;
// The messages one take reads at most: about what the queue holds. Events
// that come faster than they are read (a child forking without pause)
// would otherwise hold the take for ever; past this the rest counts as
// lost, which forgets every answer and costs only reads.
constexpr std::size_t kMaxPerTake = 16384;
// The request's acknowledgement number: the kernel's confirmation carries
// one past it (events carry 0).
constexpr std::uint32_t kListenAck = 0x74617672;

// Whether this process's /proc shows the pids of its own pid namespace:
// the events' pids are the initial namespace's, and the kernel confirms
// the subscription only to a process there.
bool proc_is_ours() {
  char buf[32];
  const ssize_t n = ::readlink("/proc/self", buf, sizeof buf - 1);
  if (n <= 0) return false;
  const auto pid = tavrin::primitives::text::parse_u32(std::string_view(buf, static_cast<std::size_t>(n)));
  return pid && *pid == static_cast<std::uint32_t>(::getpid());
}

}  // namespace

struct RealExecEvents::Socket {
  Fd fd;
  std::chrono::steady_clock::time_point asked;
  bool confirmed = false;
  bool refused = false;
  // The next number expected from each CPU; none: not heard from yet.
  std::vector<std::optional<std::uint32_t>> next;
};

RealExecEvents::RealExecEvents(const tavrin::sys::SteadyClock& clock)
    : clock_(clock), socket_(std::make_unique<Socket>()) {
  auto& s = *socket_;
  s.asked = clock_.now();
  if (!proc_is_ours()) {
    s.refused = true;
    return;
  }
  s.fd = Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
  if (!s.fd.open()) {
    s.refused = true;
    return;
  }
  const int size = kReceiveBuffer;
  if (::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    (void)::setsockopt(s.fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_nl own{};
  own.nl_family = AF_NETLINK;
  own.nl_groups = CN_IDX_PROC;
  own.nl_pid = 0;  // the kernel picks the port
  alignas(nlmsghdr) std::array<char, kListenSize> req{};
  nlmsghdr header{};
  header.nlmsg_len = kListenSize;
  header.nlmsg_type = NLMSG_DONE;
  cn_msg connector{};
  connector.id.idx = CN_IDX_PROC;
  connector.id.val = CN_VAL_PROC;
  connector.ack = kListenAck;
  connector.len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(req.data(), &header, sizeof header);
  std::memcpy(req.data() + NLMSG_HDRLEN, &connector, sizeof connector);
  std::memcpy(req.data() + NLMSG_HDRLEN + sizeof connector, &op, sizeof op);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
      ::sendto(s.fd.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
          static_cast<ssize_t>(req.size())) {
    s.refused = true;
    s.fd = Fd();
  }
}

RealExecEvents::~RealExecEvents() = default;

ExecNews RealExecEvents::take() {
  ExecNews news;
  auto& s = *socket_;
  const auto done = [&] {
    news.confirmed = s.confirmed && !s.refused;
    news.refused = s.refused;
    return news;
  };
  if (s.refused) return done();
  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kSize = 256;  // one event's message is far shorter
  alignas(nlmsghdr) static thread_local std::array<std::array<char, kSize>, kBatch> bufs;
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<sockaddr_nl, kBatch> from{};
  for (std::size_t read = 0;; read += kBatch) {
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
        s.refused = true;
        news.lost = true;
      }
      break;
    }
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
        if (ev.what == proc_event::PROC_EVENT_NONE) {
          // The answer to the subscription. It is numbered among the
          // events of its CPU where the kernel says which CPU sent it.
          if (cn->ack == kListenAck + 1) {
            if (ev.event_data.ack.err == 0)
              s.confirmed = true;
            else
              s.refused = true;
          }
          if (ev.cpu == static_cast<std::uint32_t>(-1)) continue;
        }
        if (ev.cpu >= kMaxCpus) {
          news.lost = true;
        } else {
          if (s.next.size() <= ev.cpu) s.next.resize(ev.cpu + 1);
          auto& next = s.next[ev.cpu];
          if (!next || *next != cn->seq) news.lost = true;
          next = cn->seq + 1;
        }
        if (ev.what == proc_event::PROC_EVENT_EXEC) {
          news.changed.push_back(static_cast<std::uint32_t>(ev.event_data.exec.process_pid));
          news.changed.push_back(static_cast<std::uint32_t>(ev.event_data.exec.process_tgid));
        } else if (ev.what == proc_event::PROC_EVENT_FORK) {
          const auto& f = ev.event_data.fork;
          if (f.child_pid == f.child_tgid)
            news.forks.push_back({static_cast<std::uint32_t>(f.child_tgid), static_cast<std::uint32_t>(f.parent_tgid)});
        } else if (ev.what == proc_event::PROC_EVENT_EXIT) {
          news.changed.push_back(static_cast<std::uint32_t>(ev.event_data.exit.process_pid));
          news.changed.push_back(static_cast<std::uint32_t>(ev.event_data.exit.process_tgid));
        }
      }
    }
    if (static_cast<std::size_t>(got) < kBatch) break;
  }
  if (!s.confirmed && !s.refused && clock_.now() - s.asked >= kConfirmWithin) s.refused = true;
  if (s.refused) s.fd = Fd();
  return done();
}

ExeMemory::ExeMemory(std::unique_ptr<ExecEvents> events, const tavrin::sys::SteadyClock& clock)
    : events_(std::move(events)), clock_(clock) {}

void ExeMemory::take() {
  const std::lock_guard lock(mu_);
  if (refused_ || !events_) return;
  auto news = events_->take();
  ++taken_;
  if (news.refused || !news.confirmed || news.lost || forks_.size() + news.forks.size() > kForksKept) {
    forks_.clear();
    forks_whole_ = false;
  } else {
    forks_.insert(forks_.end(), news.forks.begin(), news.forks.end());
  }
  if (news.refused) {
    refused_ = true;
    confirmed_ = false;
    forget_all();
    events_.reset();
    return;
  }
  if (!news.confirmed || news.lost) {
    // Nothing read before now can be vouched for.
    forget_all();
    confirmed_ = news.confirmed;
    return;
  }
  // Answers read before the confirmation came are forgotten with the rest.
  if (!confirmed_) forget_all();
  confirmed_ = true;
  if (news.changed.empty()) return;
  // The processes named, and the children of those that ended, which a
  // reaper took.
  const std::unordered_set<std::uint32_t> changed(news.changed.begin(), news.changed.end());
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& parent = it->second.exe.parent;
    if (changed.contains(it->first) || (parent && changed.contains(parent->ppid)))
      it = erase(it);
    else
      ++it;
  }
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
  if (it->second.taken < taken_) out.exe = it->second.exe;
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
  entries_.emplace(pid, Entry{std::move(exe), owner, ticket, at});
}

ExeMemory::Forks ExeMemory::take_forks() {
  const std::lock_guard lock(mu_);
  Forks out{std::move(forks_), forks_whole_};
  forks_.clear();
  // From here on whole, until news says otherwise.
  forks_whole_ = confirmed_ && !refused_;
  return out;
}

bool ExeMemory::working() {
  const std::lock_guard lock(mu_);
  return confirmed_;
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
  return entries_.erase(it);
}

ExeMemory& ExeMemory::shared() {
  static ExeMemory memory(std::make_unique<RealExecEvents>());
  return memory;
}

}  // namespace tavrind::ancestry
