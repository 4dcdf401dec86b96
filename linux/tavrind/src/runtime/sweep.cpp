#include "tavrind/runtime/sweep.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "tavrin/primitives/text.hpp"
#include "tavrind/app_rules.hpp"
#include "tavrind/apps_policy.hpp"

namespace tavrind::runtime {

namespace text = tavrin::primitives::text;
namespace fs = std::filesystem;

namespace {

class PidFd final : public PinnedProcess {
 public:
  explicit PidFd(int fd) : fd_(fd) {}
  ~PidFd() override { ::close(fd_); }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;

  bool alive() const override { return send(0); }
  bool signal(int sig) override { return send(sig); }

 private:
  bool send(int sig) const {
    // EPERM: the process exists but may not be signalled by us.
    return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0u) == 0 || errno == EPERM;
  }
  int fd_;
};

std::optional<std::uint32_t> owner_of(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

std::vector<std::uint32_t> list_pids(const fs::path& proc) {
  std::vector<std::uint32_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(proc.c_str()), ::closedir);
  if (!d) return pids;
  while (const dirent* e = ::readdir(d.get()))
    if (auto pid = text::parse_u32(e->d_name)) pids.push_back(*pid);
  return pids;
}

bool full_match(std::string_view pkg, const ancestry::ProcId& p) {
  std::optional<std::string_view> first;
  if (!p.argv.empty()) first = p.argv.front();
  return app_rules::matches_pkg(pkg, p.exe, first, p.argv, app_rules::command_line(p.argv), p.cgroup, false);
}

}  // namespace

std::unique_ptr<PinnedProcess> RealProcessSignaller::pin(std::uint32_t pid) const {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return nullptr;
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  // A pidfd is always close-on-exec.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) return nullptr;
  return std::make_unique<PidFd>(static_cast<int>(fd));
}

std::vector<TerminatedProcess> terminate_blocked_processes(const BlockedMap& blocked,
                                                           const SiteLearningMap& site_learning, const SweepEnv& env) {
  std::vector<TerminatedProcess> out;
  if (blocked.empty() && site_learning.empty()) return out;
  for (const std::uint32_t pid : list_pids(env.proc)) {
    const fs::path dir = env.proc / std::to_string(pid);
    const auto uid = owner_of(dir);
    if (!uid) continue;
    const auto b = blocked.find(*uid);
    const auto s = site_learning.find(*uid);
    if (b == blocked.end() && s == site_learning.end()) continue;

    // Pin first: whatever is read below belongs to the pinned process as
    // long as it is still alive afterwards.
    auto pinned = env.signaller.pin(pid);
    if (!pinned) continue;
    ancestry::ProcId p;
    p.exe = ancestry::read_exe_link(pid, env.proc);
    p.exe_uid = ancestry::exe_owner_uid(pid, env.proc);
    p.cgroup = ancestry::read_cgroup(pid, env.proc);
    p.argv = ancestry::read_cmdline(pid, env.proc).value_or(std::vector<std::string>{});
    if (!pinned->alive() || owner_of(dir) != uid) continue;

    bool sanctioned = false;
    if (s != site_learning.end()) {
      const auto& apps = s->second;
      auto names_app = [&](const ancestry::ProcId& q) {
        return site_app::is_sanctioned({q.argv, q.exe, q.exe_uid}, apps, env.binaries);
      };
      sanctioned = names_app(p) || ancestry::has_ancestor_matching(pid, names_app, env.proc);
    }
    std::optional<std::string_view> matched;
    if (b != blocked.end()) {
      for (const auto& pkg : b->second) {
        auto names_pkg = [&](const ancestry::ProcId& q) { return full_match(pkg, q); };
        if (names_pkg(p) || ancestry::has_ancestor_matching(pid, names_pkg, env.proc)) {
          matched = pkg;
          break;
        }
      }
    }
    const bool runtime = site_app::is_runtime_process(p.argv, p.exe);
    auto reason = site_app::sweep_decision(sanctioned, s != site_learning.end(), runtime, matched);
    if (!reason) continue;
    pinned->signal(SIGTERM);
    out.push_back({*uid, std::move(*reason), pid});
  }
  return out;
}

std::vector<std::string> blocked_apps_for_child(std::optional<std::string_view> app_rules_body,
                                                std::optional<std::string_view> apps_body,
                                                std::span<const std::string> inventory_ids,
                                                const tavrin::schedule::GrantBuckets* buckets,
                                                const tavrin::schedule::BucketContext& ctx) {
  auto out = app_rules::blocked_pkgs_now(app_rules_body, ctx.now);
  for (auto& pkg : apps_policy::blocked_pkgs_from_apps(apps_body, inventory_ids, ctx.now)) out.push_back(std::move(pkg));
  if (buckets)
    for (auto& pkg : tavrin::schedule::buckets::spent_bucket_apps(*buckets, ctx)) out.push_back(std::move(pkg));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string terminated_line(const TerminatedProcess& r) {
  return fmt::format("tavrind: per-app rule — terminated blocked {} (pid {}) for uid {}", r.reason, r.pid, r.uid);
}

std::vector<std::string> observe_lines(const BlockedMap& blocked) {
  std::vector<std::string> lines;
  for (const auto& [uid, pkgs] : blocked)
    for (const auto& pkg : pkgs) lines.push_back(fmt::format("tavrind: observe — would terminate blocked app {} for uid {}", pkg, uid));
  return lines;
}

}  // namespace tavrind::runtime
