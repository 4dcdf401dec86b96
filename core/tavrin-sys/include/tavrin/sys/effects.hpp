#pragma once
// The ports through which the daemon changes the machine, and their real
// implementations: the cgroup freezer, terminal switching, flatpak, the
// browser's policy file and the DNS filter plan.
//
// The real adapters are thin: one write, one device request or one program
// run per operation, with fixed paths and command lines. They keep no state,
// print nothing, retry nothing, and report every failure as a SysError.
// Every operation blocks its caller until it is done.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/error.hpp"
#include "tavrin/sys/process.hpp"

namespace tavrin::sys::effects {

namespace fs = std::filesystem;

// Every fixed path of the effect adapters and the approved-program store,
// with the real machine's values; `under(root)` puts them all below a
// scratch directory for tests.
struct EffectPaths {
  fs::path cgroup_root = "/sys/fs/cgroup";
  std::vector<fs::path> consoles = {"/dev/console", "/dev/tty0"};
  fs::path firefox_policies = "/etc/firefox/policies";
  fs::path state_dir = "/var/lib/tavrin";

  fs::path dns_dir() const { return state_dir / "dns"; }
  static EffectPaths under(const fs::path& root);
};

// ---------------------------------------------------------------- ports

// Freezes and thaws a control group named relative to the cgroup root
// ("user.slice/user-1000.slice").
class CgroupFreezer {
 public:
  virtual ~CgroupFreezer() = default;
  virtual SysResult<void> freeze(std::string_view group) const = 0;
  virtual SysResult<void> thaw(std::string_view group) const = 0;
  // Whether the group has a freeze control file; never fails.
  virtual bool exists(std::string_view group) const = 0;
};

class VtControl {
 public:
  virtual ~VtControl() = default;
  // Unlocks (true) or locks (false) switching between virtual terminals.
  virtual SysResult<void> set_vt_switching(bool allowed) const = 0;
  // Switches to terminal n without waiting for the switch to finish.
  virtual SysResult<void> activate_vt(std::uint32_t n) const = 0;
};

class FlatpakOps {
 public:
  virtual ~FlatpakOps() = default;
  virtual SysResult<bool> is_installed_system(std::string_view app_id) const = 0;
  virtual SysResult<void> install_system(std::string_view ref) const = 0;
};

class WebPolicyOps {
 public:
  virtual ~WebPolicyOps() = default;
  // Replaces the browser's enterprise policy file with an already rendered
  // document.
  virtual SysResult<void> write_policies(std::string_view document) const = 0;
};

class DnsFilterOps {
 public:
  virtual ~DnsFilterOps() = default;
  // Replaces the DNS filter plan with an already rendered document.
  virtual SysResult<void> apply_plan(std::string_view document) const = 0;
};

// ---------------------------------------------------------------- real

// Runs a program whose outcome the caller judges: standard input empty, both
// outputs captured. Only a failure to start or to wait is an error: Io
// labelled with the program's name ("flatpak: No such file or directory
// (os error 2)").
SysResult<process::Output> run_ok(const process::ProcessRunner& runner, std::string_view program,
                                  std::vector<std::string> args,
                                  std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// "60 seconds", "300 ms": a deadline in a failure text.
std::string duration_words(std::chrono::milliseconds d);

// Runs a program for its effect on a file attribute and waits for it; the
// standard streams are the caller's and the outcome is ignored.
void run_ignored(const process::ProcessRunner& runner, std::string_view program, std::vector<std::string> args);

// Writes "1" or "0" to <root>/<group>/cgroup.freeze.
class RealCgroupFreezer final : public CgroupFreezer {
 public:
  explicit RealCgroupFreezer(fs::path root = EffectPaths{}.cgroup_root) : root_(std::move(root)) {}
  SysResult<void> freeze(std::string_view group) const override;
  SysResult<void> thaw(std::string_view group) const override;
  bool exists(std::string_view group) const override;

  const fs::path& root() const { return root_; }
  fs::path freeze_file(std::string_view group) const;

 private:
  SysResult<void> write_state(std::string_view group, std::string_view value) const;
  fs::path root_;
};

// Terminal request numbers (linux/vt.h).
inline constexpr unsigned long kVtActivate = 0x5606;
inline constexpr unsigned long kVtLockSwitch = 0x560B;
inline constexpr unsigned long kVtUnlockSwitch = 0x560C;

// Terminal requests on the first console device that opens ("/dev/console",
// then "/dev/tty0"), opened read-write without becoming our controlling
// terminal.
class RealVtControl final : public VtControl {
 public:
  // The terminal request: 0 on success, else the error number.
  using Ioctl = std::function<int(int fd, unsigned long request, unsigned long arg)>;
  static int kernel_ioctl(int fd, unsigned long request, unsigned long arg);

  RealVtControl() : RealVtControl(EffectPaths{}.consoles, &kernel_ioctl) {}
  RealVtControl(std::vector<fs::path> devices, Ioctl ioctl)
      : devices_(std::move(devices)), ioctl_(std::move(ioctl)) {}

  SysResult<void> set_vt_switching(bool allowed) const override;
  SysResult<void> activate_vt(std::uint32_t n) const override;

  // An open console device (close-on-exec; the caller closes it). When none
  // opens: Io "open console: {the last device's failure}".
  SysResult<int> console() const;

 private:
  std::vector<fs::path> devices_;
  Ioctl ioctl_;
};

// System-wide flatpak through the `flatpak` program. A ref that begins with
// "-" is refused before anything runs, and "--" ends the options ahead of
// every positional argument, so a ref can never become an option. An install that has not
// ended after `install_deadline` is killed and reported as failed.
class RealFlatpakOps final : public FlatpakOps {
 public:
  static constexpr std::chrono::milliseconds kInstallDeadline = std::chrono::minutes(15);

  explicit RealFlatpakOps(const process::ProcessRunner& runner = process::system_runner(),
                          std::chrono::milliseconds install_deadline = kInstallDeadline)
      : runner_(runner), install_deadline_(install_deadline) {}

  SysResult<bool> is_installed_system(std::string_view app_id) const override;
  SysResult<void> install_system(std::string_view ref) const override;

 private:
  const process::ProcessRunner& runner_;
  std::chrono::milliseconds install_deadline_;
};

// <dir>/policies.json, made mutable with `chattr -i` before each rewrite and
// immutable with `chattr +i` after a successful one (when `immutable`).
class RealWebPolicyOps final : public WebPolicyOps {
 public:
  explicit RealWebPolicyOps(fs::path dir = EffectPaths{}.firefox_policies, bool immutable = true,
                            const process::ProcessRunner& runner = process::system_runner())
      : dir_(std::move(dir)), immutable_(immutable), runner_(runner) {}

  SysResult<void> write_policies(std::string_view document) const override;
  void set_immutable(bool on) const;

  const fs::path& dir() const { return dir_; }
  bool immutable() const { return immutable_; }
  fs::path policy_file() const { return dir_ / "policies.json"; }

 private:
  fs::path dir_;
  bool immutable_;
  const process::ProcessRunner& runner_;
};

// <dir>/plan.json; an outside DNS filter reads it.
class RealDnsFilterOps final : public DnsFilterOps {
 public:
  explicit RealDnsFilterOps(fs::path dir = EffectPaths{}.dns_dir()) : dir_(std::move(dir)) {}
  SysResult<void> apply_plan(std::string_view document) const override;

  const fs::path& dir() const { return dir_; }
  fs::path plan_file() const { return dir_ / "plan.json"; }

 private:
  fs::path dir_;
};

}  // namespace tavrin::sys::effects
