#pragma once
// A system layer for the acting tests: the stores of RealSystem over a
// scratch root, a real freezer over a scratch cgroup tree, a real terminal
// control on a scratch file with a recording ioctl (never a real console),
// a real browser-policy writer (immutable, through whatever `chattr` the
// runner finds) and a real DNS plan writer. Each effect can be made to fail
// by forwarding wrappers.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "forwarding_system.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/sys/layer.hpp"

namespace tavrind::testing {

namespace fs = std::filesystem;
namespace effects = tavrin::sys::effects;
using tavrin::sys::SysError;
using tavrin::sys::SysResult;

// Terminal requests as the injected ioctl saw them.
struct IoctlLog {
  std::mutex mu;
  std::vector<std::pair<unsigned long, unsigned long>> calls;
  std::vector<std::pair<unsigned long, unsigned long>> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

// Counts the calls it forwards (failed ones too) and fails the next
// `fail_freezes` freezes and `fail_thaws` thaws.
class FailingFreezer final : public effects::CgroupFreezer {
 public:
  explicit FailingFreezer(const effects::CgroupFreezer& inner) : inner_(inner) {}
  SysResult<void> freeze(std::string_view g) const override {
    ++freezes;
    if (fail_freezes > 0) {
      --fail_freezes;
      return std::unexpected(SysError::io("injected freeze failure"));
    }
    return inner_.freeze(g);
  }
  SysResult<void> thaw(std::string_view g) const override {
    ++thaws;
    if (fail_thaws > 0) {
      --fail_thaws;
      return std::unexpected(SysError::io("injected thaw failure"));
    }
    return inner_.thaw(g);
  }
  bool exists(std::string_view g) const override {
    ++probes;
    return inner_.exists(g);
  }
  mutable int fail_freezes = 0;
  mutable int fail_thaws = 0;
  mutable int freezes = 0, thaws = 0, probes = 0;

 private:
  const effects::CgroupFreezer& inner_;
};

class FailingWebPolicy final : public effects::WebPolicyOps {
 public:
  explicit FailingWebPolicy(const effects::WebPolicyOps& inner) : inner_(inner) {}
  SysResult<void> write_policies(std::string_view d) const override {
    if (fail > 0) {
      --fail;
      return std::unexpected(SysError::io("injected policy failure"));
    }
    return inner_.write_policies(d);
  }
  mutable int fail = 0;  // the next this many writes fail

 private:
  const effects::WebPolicyOps& inner_;
};

class FailingDns final : public effects::DnsFilterOps {
 public:
  explicit FailingDns(const effects::DnsFilterOps& inner) : inner_(inner) {}
  SysResult<void> apply_plan(std::string_view d) const override {
    if (fail > 0) {
      --fail;
      return std::unexpected(SysError::io("injected dns failure"));
    }
    return inner_.apply_plan(d);
  }
  mutable int fail = 0;  // the next this many writes fail

 private:
  const effects::DnsFilterOps& inner_;
};

// Made before the layer and removed after it: everything lives under it.
struct ScratchRoot {
  tavrin::sys::testing::TempDir dir_;
};

class TestSystem final : private ScratchRoot, public ForwardingSystem {
 public:
  explicit TestSystem(const tavrin::sys::process::ProcessRunner& runner)
      : ForwardingSystem(std::make_unique<tavrin::sys::RealSystem>(dir_ / "state")),
        cgroup_(dir_ / "cgroup"),
        vt_({dir_ / "console"},
            [log = log_](int, unsigned long req, unsigned long arg) {
              std::lock_guard lock(log->mu);
              log->calls.emplace_back(req, arg);
              return 0;
            }),
        policy_real_(dir_ / "firefox", /*immutable=*/true, runner),
        dns_real_(dir_ / "dns") {
    tavrin::sys::testing::spit(dir_ / "console", "");
  }

  // Creates user.slice/user-<uid>.slice/cgroup.freeze holding "0".
  void add_slice(std::uint32_t uid, const std::string& state = "0") {
    tavrin::sys::testing::spit(freeze_file(uid), state);
  }
  fs::path freeze_file(std::uint32_t uid) const {
    return cgroup_root() / ("user.slice/user-" + std::to_string(uid) + ".slice") / "cgroup.freeze";
  }
  std::string freeze_state(std::uint32_t uid) const { return tavrin::sys::testing::slurp(freeze_file(uid)); }
  fs::path cgroup_root() const { return dir_ / "cgroup"; }
  fs::path policy_file() const { return policy_real_.policy_file(); }
  fs::path plan_file() const { return dns_real_.plan_file(); }
  fs::path dir() const { return dir_.path(); }
  IoctlLog& ioctls() { return *log_; }

  effects::CgroupFreezer& freezer() override { return freezer_; }
  effects::WebPolicyOps& web_policy() override { return policy_; }
  effects::DnsFilterOps& dns_plan() override { return dns_; }
  effects::VtControl& vt_control() override { return vt_; }

  FailingFreezer& failing_freezer() { return freezer_; }
  FailingWebPolicy& failing_policy() { return policy_; }
  FailingDns& failing_dns() { return dns_; }

 private:
  std::shared_ptr<IoctlLog> log_ = std::make_shared<IoctlLog>();
  effects::RealCgroupFreezer cgroup_;
  FailingFreezer freezer_{cgroup_};
  effects::RealVtControl vt_;
  effects::RealWebPolicyOps policy_real_;
  FailingWebPolicy policy_{policy_real_};
  effects::RealDnsFilterOps dns_real_;
  FailingDns dns_{dns_real_};
};

}  // namespace tavrind::testing
