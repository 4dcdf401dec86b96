/*
 * Carries out the daemon's effects on the host: running outside programs, freezing and thawing
 * cgroups through their cgroup.freeze file, switching or locking virtual terminals with console
 * ioctls, installing system Flatpaks from flathub, and writing the browser policy and DNS plan
 * files. Programs are started through run_ok, which hands back their output and turns only a
 * failure to launch into an error, or through run_ignored, whose result is dropped. The paths that
 * these types use come from EffectPaths, which under() can move below another root directory.
 */
#include "tavrin/sys/effects.hpp"

#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tavrin/primitives/text.hpp"
#include "tavrin/sys/fsutil.hpp"

namespace tavrin::sys::effects {

// Checked at compile time: the header's own request constants must equal the kernel's values.
static_assert(kVtActivate == VT_ACTIVATE);
static_assert(kVtLockSwitch == VT_LOCKSWITCH);
static_assert(kVtUnlockSwitch == VT_UNLOCKSWITCH);

namespace {

namespace text = primitives::text;

std::unexpected<SysError> fail(SysError e) { return std::unexpected(std::move(e)); }

// `p` with its root directory taken off, so it can be put below another one.
fs::path rerooted(const fs::path& root, const fs::path& p) { return root / p.relative_path(); }

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(text::trim(text::from_utf8_lossy(bytes)));
}

}  // namespace

// Both start from the default paths. Each listed one is rerooted, for example a default "/a/b"
// becomes "<root>/a/b". Fields not listed keep their defaults. The consoles list is cleared first
// so that only rerooted entries remain.
EffectPaths EffectPaths::under(const fs::path& root) {
  EffectPaths d;
  EffectPaths p;
  p.cgroup_root = rerooted(root, d.cgroup_root);
  p.consoles.clear();
  for (const auto& c : d.consoles) p.consoles.push_back(rerooted(root, c));
  p.firefox_policies = rerooted(root, d.firefox_policies);
  p.state_dir = rerooted(root, d.state_dir);
  return p;
}

// ---------------------------------------------------------------- programs

std::string duration_words(std::chrono::milliseconds d) {
  // For example, 5000 ms gives "5 seconds" and 1500 ms gives "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

SysResult<process::Output> run_ok(const process::ProcessRunner& runner, std::string_view program,
                                  std::vector<std::string> args,
                                  std::optional<std::chrono::milliseconds> deadline) {
  process::Command cmd;
  cmd.program = std::string(program);
  cmd.args = std::move(args);
  cmd.deadline = deadline;
  auto r = runner.run(cmd);
  // Only a failure to launch ends here, named after the program. A program that ran and failed
  // still returns its Output, and the caller must check its status.
  if (!r) return fail(fsutil::io_err(program, r.error().os_errno));
  return std::move(*r);
}

void run_ignored(const process::ProcessRunner& runner, std::string_view program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = std::string(program);
  cmd.args = std::move(args);
  // Output goes to the daemon's own streams; any result, a launch failure included, is discarded.
  cmd.out = process::Stdio::Inherit;
  cmd.err = process::Stdio::Inherit;
  (void)runner.run(cmd);
}

// ---------------------------------------------------------------- freezer

fs::path RealCgroupFreezer::freeze_file(std::string_view group) const {
  return root_ / fs::path(std::string(group)) / "cgroup.freeze";
}

SysResult<void> RealCgroupFreezer::write_state(std::string_view group, std::string_view value) const {
  const fs::path file = freeze_file(group);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(fsutil::io_err("cgroup.freeze", errno));
  // Retried while the write is interrupted by a signal.
  ssize_t n;
  do {
    n = ::write(fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  // A short write counts as EIO.
  int e = n < 0 ? errno : (static_cast<std::size_t>(n) != value.size() ? EIO : 0);
  // A close error is kept only when nothing failed before, and EINTR is not counted.
  if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
  if (e != 0) return fail(fsutil::io_err("cgroup.freeze", e));
  return {};
}

SysResult<void> RealCgroupFreezer::freeze(std::string_view group) const { return write_state(group, "1"); }
SysResult<void> RealCgroupFreezer::thaw(std::string_view group) const { return write_state(group, "0"); }

bool RealCgroupFreezer::exists(std::string_view group) const {
  struct stat st {};
  return ::stat(freeze_file(group).c_str(), &st) == 0;
}

// ---------------------------------------------------------------- terminals

int RealVtControl::kernel_ioctl(int fd, unsigned long request, unsigned long arg) {
  // Gives 0 or the errno, which is the form that activate_vt and set_vt_switching check.
  return ::ioctl(fd, request, arg) == 0 ? 0 : errno;
}

SysResult<int> RealVtControl::console() const {
  // Stays ENOENT when there are no devices. Otherwise it holds the errno of the last device that
  // failed. The first device that opens wins, and the caller must close it.
  int last = ENOENT;
  for (const auto& dev : devices_) {
    int fd = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
    last = errno;
  }
  return fail(fsutil::io_err("open console", last));
}

SysResult<void> RealVtControl::activate_vt(std::uint32_t n) const {
  auto fd = console();
  if (!fd) return fail(fd.error());
  // The descriptor is closed before the ioctl's result is checked, so it is closed on both paths.
  int e = ioctl_(*fd, kVtActivate, n);
  ::close(*fd);
  if (e != 0) return fail(SysError::io("VT_ACTIVATE " + std::to_string(n) + " failed: " + text::os_error(e)));
  return {};
}

SysResult<void> RealVtControl::set_vt_switching(bool allowed) const {
  auto fd = console();
  if (!fd) return fail(fd.error());
  int e = ioctl_(*fd, allowed ? kVtUnlockSwitch : kVtLockSwitch, 0);
  ::close(*fd);
  if (e != 0) return fail(SysError::io("VT ioctl failed: " + text::os_error(e)));
  return {};
}

// ---------------------------------------------------------------- flatpak

SysResult<bool> RealFlatpakOps::is_installed_system(std::string_view app_id) const {
  auto out = run_ok(runner_, "flatpak", {"list", "--system", "--app", "--columns=application"});
  if (!out) return fail(out.error());
  for (const auto& line : out->out_lines()) {
    std::string_view t = text::trim(line);
    // Each line is trimmed and compared whole; a blank line never matches, not even an empty
    // app_id.
    if (!t.empty() && t == app_id) return true;
  }
  return false;
}

SysResult<void> RealFlatpakOps::install_system(std::string_view ref) const {
  // A ref starting with '-' is refused, and the "--" below keeps the remaining arguments from
  // being read as options.
  if (ref.starts_with("-")) return fail(SysError::conflict("invalid flatpak ref"));
  auto out = run_ok(runner_, "flatpak",
                    {"install", "--system", "--noninteractive", "--assumeyes", "--", "flathub", std::string(ref)},
                    install_deadline_);
  if (!out) return fail(out.error());
  // The timeout is checked before the status so that the message names the deadline.
  if (out->timed_out)
    return fail(SysError::io("flatpak install failed: timed out after " + duration_words(install_deadline_)));
  if (!out->status.success()) return fail(SysError::io("flatpak install failed: " + trimmed_lossy(out->err)));
  return {};
}

// ---------------------------------------------------------------- web policy

void RealWebPolicyOps::set_immutable(bool on) const {
  // Does nothing when immutable_ is false.
  if (!immutable_) return;
  run_ignored(runner_, "chattr", {on ? "+i" : "-i", policy_file().string()});
}

// The attribute is lifted for the write and set again afterwards. chattr's result is ignored. A
// failed write returns before the attribute is set again.
SysResult<void> RealWebPolicyOps::write_policies(std::string_view document) const {
  set_immutable(false);
  if (auto r = fsutil::atomic_write(policy_file(), document); !r) return r;
  set_immutable(true);
  return {};
}

// ---------------------------------------------------------------- DNS plan

SysResult<void> RealDnsFilterOps::apply_plan(std::string_view document) const {
  return fsutil::atomic_write(plan_file(), document);
}

}  // namespace tavrin::sys::effects
