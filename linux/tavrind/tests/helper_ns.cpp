/*
 * Builds a throwaway scratch directory that stands in for a machine's writable trees, and runs
 * commands through unshare and the helper_ns.sh script, which is given that directory. The
 * constructor lays out the directories and a bin directory of fake wrapper scripts. put, read,
 * mode and snapshot map namespace paths onto the scratch directory through host. answer,
 * fake_script and log_env write control files under fake_dir, and calls, order and stdin_of read
 * back what is logged there. inside turns an NsCommand into the unshare command line, which run
 * executes through the process runner and run_on_terminal through forkpty.
 */
#include "helper_ns.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fake_bin.hpp"
#include "sys_temp_dir.hpp"

namespace tavrind::testing {

namespace process = tavrin::sys::process;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;

namespace {

// Appended after the fakes' bin directory on PATH, so a fake shadows any real program of the same
// name.
constexpr std::string_view kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Inside prefix -> directory below the scratch directory.
struct Tree {
  std::string_view inside;
  std::string_view below;
};
// Checked in this order by host and walked by snapshot; no inside prefix here is another's prefix
// at a '/' boundary, so the order never changes which tree a path maps to.
constexpr Tree kTrees[] = {{"/etc", "etc.up"},           {"/var/lib", "vl.up"}, {"/run", "state/run"},
                           {"/sys/fs/cgroup", "state/cgroup"}, {"/tmp", "state/tmp"}};

// Every wrapper in bin sources this one shared script, with FAKE_NAME and FAKE_DIR set.
fs::path fakes_source() { return fs::path(TAVRIN_SOURCE_DIR) / "linux/tavrind/tests/fakes/fake.sh"; }

// Wraps s in single quotes for sh and turns each embedded quote into '\'' (close, escaped quote,
// reopen), e.g. it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// create_directories applies the umask, so chmod sets the exact mode afterwards; only the last
// directory gets it, and the chmod result is not checked.
void make_dir(const fs::path& p, mode_t mode) {
  fs::create_directories(p);
  ::chmod(p.c_str(), mode);
}

// Overlayfs records a deletion in the upper layer as a character device numbered 0:0; read and
// mode report such an entry as missing, and snapshot reports it as "deleted".
bool is_whiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

}  // namespace

fs::path helper_ns_script() { return fs::path(TAVRIN_SOURCE_DIR) / "linux/tavrind/tests/helper_ns.sh"; }

HelperNamespace::HelperNamespace(std::vector<std::string> fakes) {
  const char* base = std::getenv("TAVRIN_NS_SCRATCH");
  // An empty TAVRIN_NS_SCRATCH counts as unset; mkdtemp rewrites the XXXXXX in place, so tmpl
  // holds the created path afterwards.
  std::string tmpl = (fs::path(base && *base ? base : "/var/tmp") / "tavrin-ns-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  dir_ = tmpl;
  // Other uids run the fakes and write their logs.
  ::chmod(dir_.c_str(), 0755);
  // Every directory that runs and snapshot rely on exists before the first run; state/tmp is then
  // given 01777, world-writable and sticky like a real /tmp.
  for (auto d : {"etc.up", "etc.wk", "vl.up", "vl.wk", "state/run", "state/cgroup", "state/tmp", "bin"})
    make_dir(dir_ / d, 0755);
  make_dir(dir_ / "state/tmp", 01777);
  // fakes and fakes/answers are 0777, so fakes running under another uid (as_uid) can write logs
  // and take answers.
  make_dir(fake_dir() / "answers", 0777);
  ::chmod(fake_dir().c_str(), 0777);
  for (const auto& name : fakes) {
    const fs::path p = bin() / name;
    // FAKE_NAME, FAKE_DIR and the sourced path are each quoted, so a name or path containing
    // spaces or quotes stays one shell word.
    spit(p, fmt::format("#!/bin/sh\nFAKE_NAME={}\nFAKE_DIR={}\n. {}\n", quoted(name), quoted(fake_dir().string()),
                        quoted(fakes_source().string())));
    ::chmod(p.c_str(), 0755);
  }
}

HelperNamespace::~HelperNamespace() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; whatever
  // cannot be removed stays on disk.
  fs::remove_all(dir_, ec);
}

const std::optional<std::string>& HelperNamespace::unavailable() {
  // The static is initialised only on the first call, so the probe namespace is built and run once
  // per process. The probe succeeds only if cat inside prints exactly "ok" from a file put into
  // /etc; otherwise the reason is the status, standard error and the scratch directory's ns.log.
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    HelperNamespace probe(std::vector<std::string>{});
    probe.put("/etc/tavrin-ns-probe", "ok");
    auto r = probe.run(NsCommand({"/bin/cat", "/etc/tavrin-ns-probe"}).with_deadline(std::chrono::seconds(20)));
    if (r.status == 0 && r.out == "ok") return std::nullopt;
    auto log = slurp(probe.dir() / "ns.log");
    return fmt::format("status {}: {}{}", r.status, r.err, log);
  }();
  return why;
}

// A tree root maps to the tree's directory, and a path under it (the prefix followed by '/') maps
// to the remainder appended; e.g. "/run/tavrin/f" gives dir_/state/run/tavrin/f, while "/running"
// matches nothing and throws.
fs::path HelperNamespace::host(std::string_view inside) const {
  for (const auto& t : kTrees) {
    if (inside == t.inside) return dir_ / t.below;
    if (inside.starts_with(t.inside) && inside.size() > t.inside.size() && inside[t.inside.size()] == '/')
      return dir_ / t.below / std::string(inside.substr(t.inside.size() + 1));
  }
  throw std::invalid_argument("not a writable tree of the namespace: " + std::string(inside));
}

void HelperNamespace::put(std::string_view inside, std::string_view body, mode_t mode) const {
  const fs::path p = host(inside);
  std::vector<fs::path> missing;
  // Walks up from the parent until a directory exists, then creates the missing ones top-down, so
  // each gets 0755; e.g. for /run/a/b/f with only state/run present, a is made, then a/b.
  for (fs::path d = p.parent_path(); !fs::exists(d); d = d.parent_path()) missing.push_back(d);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) make_dir(*it, 0755);
  spit(p, std::string(body));
  ::chmod(p.c_str(), mode);
}

std::optional<std::string> HelperNamespace::read(std::string_view inside) const {
  const fs::path p = host(inside);
  struct stat st{};
  // lstat never follows a symbolic link; a whiteout, a directory, a link or any other non-regular
  // entry reads as none.
  if (::lstat(p.c_str(), &st) != 0 || is_whiteout(st) || !S_ISREG(st.st_mode)) return std::nullopt;
  return slurp(p);
}

std::optional<mode_t> HelperNamespace::mode(std::string_view inside) const {
  struct stat st{};
  if (::lstat(host(inside).c_str(), &st) != 0 || is_whiteout(st)) return std::nullopt;
  // Masks off the file-type bits, keeping permission, setuid, setgid and sticky bits; a link
  // reports its own mode.
  return st.st_mode & 07777;
}

void HelperNamespace::add_slice(std::uint32_t uid, std::string_view body) const {
  put(fmt::format("/sys/fs/cgroup/user.slice/user-{}.slice/cgroup.freeze", uid), body);
}

std::map<std::string, std::string> HelperNamespace::snapshot() const {
  std::map<std::string, std::string> out;
  for (const auto& t : kTrees) {
    const fs::path root = dir_ / t.below;
    std::error_code ec;
    // An unopenable tree or an iteration error silently ends that tree's walk; entries that vanish
    // before lstat are skipped. Keys sort in the map, so two snapshots compare equal regardless of
    // walk order.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path p = it->path();
      const std::string inside = std::string(t.inside) + "/" + fs::relative(p, root).string();
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0) continue;
      const auto bits = st.st_mode & 07777;
      // A whiteout is a character device, so it is tested first; otherwise it would fall through
      // to "special".
      if (is_whiteout(st))
        out[inside] = "deleted";
      else if (S_ISDIR(st.st_mode))
        out[inside] = fmt::format("dir {:04o}", bits);
      else if (S_ISLNK(st.st_mode))
        out[inside] = "link -> " + fs::read_symlink(p).string();
      else if (S_ISREG(st.st_mode))
        out[inside] = fmt::format("file {:04o} {}", bits, slurp(p));
      else
        out[inside] = fmt::format("special {:o}", st.st_mode);
    }
  }
  return out;
}

void HelperNamespace::answer(const std::string& fake, int status, std::string_view out) {
  const fs::path queue = fake_dir() / "answers" / fake;
  make_dir(queue, 0777);
  // Answer files are named by a six-digit zero-padded counter per fake (000000, 000001, ...), so
  // they sort in queue order; the file holds the status line, then the output. queued_ counts only
  // within this object.
  spit(queue / fmt::format("{:06}", queued_[fake]++), fmt::format("{}\n{}", status, out));
}

void HelperNamespace::fake_script(const std::string& fake, std::string_view body) const {
  spit(fake_dir() / (fake + ".sh"), std::string(body) + "\n");
}

void HelperNamespace::log_env(const std::string& fake, const std::vector<std::string>& names) const {
  std::string lines;
  for (const auto& n : names) lines += n + "\n";
  spit(fake_dir() / (fake + ".env-names"), lines);
}

std::vector<std::vector<std::string>> HelperNamespace::calls(const std::string& fake) const {
  return split_fake_log(slurp(fake_dir() / (fake + ".log")));
}

std::vector<std::vector<std::string>> HelperNamespace::env_calls(const std::string& fake) const {
  return split_fake_log(slurp(fake_dir() / (fake + ".env.log")));
}

std::optional<std::string> HelperNamespace::stdin_of(const std::string& fake, std::size_t n) const {
  // The file is <fake>.stdin.<n>; if no file was kept for that call, the result is none.
  const fs::path p = fake_dir() / fmt::format("{}.stdin.{}", fake, n);
  if (!fs::exists(p)) return std::nullopt;
  return slurp(p);
}

std::vector<std::string> HelperNamespace::order() const {
  std::vector<std::string> out;
  const std::string log = slurp(fake_dir() / "order.log");
  // Splits at each '\n'; text after the last newline is dropped, and an empty log gives an empty
  // list.
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(log.substr(start, end - start));
  return out;
}

process::Command HelperNamespace::inside(const NsCommand& cmd) const {
  const fs::path setup = dir_ / "setup.sh";
  std::error_code ec;
  // With no setup, setup.sh is removed, so an earlier command's setup never runs again.
  if (cmd.setup.empty())
    fs::remove(setup, ec);
  else
    spit(setup, cmd.setup + "\n");

  process::Command c;
  c.program = "unshare";
  // The script gets the scratch directory and the umask as four octal digits (022 gives "0022").
  // After "--", env -i starts from an empty environment with PATH, HOME and LANG, then the
  // caller's entries, then setpriv if a uid is set, and finally the command.
  c.args = {"-m", "--propagation", "private", "sh", helper_ns_script().string(), dir_.string(),
            fmt::format("{:04o}", cmd.umask), "--", "/usr/bin/env", "-i",
            fmt::format("PATH={}:{}", bin().string(), kSystemPath), "HOME=/root", "LANG=C.UTF-8"};
  // These come after the base entries, and env applies them in order, so one naming PATH, HOME or
  // LANG overrides the base value.
  c.args.insert(c.args.end(), cmd.env.begin(), cmd.env.end());
  if (cmd.uid) {
    // Real and effective uid and gid are both set to the given uid, and supplementary groups are
    // cleared.
    c.args.insert(c.args.end(), {"/usr/bin/setpriv", fmt::format("--reuid={}", *cmd.uid),
                                 fmt::format("--regid={}", *cmd.uid), "--clear-groups", "--"});
  }
  c.args.insert(c.args.end(), cmd.argv.begin(), cmd.argv.end());
  c.input = cmd.input;
  c.deadline = cmd.deadline;
  // The source and build trees stay visible inside even when they lie under
  // /tmp or /run, which get fresh tmpfs mounts there.
  c.env = process::current_environment();
  c.env->push_back("TAVRIN_NS_KEEP=" TAVRIN_NS_KEEP);
  return c;
}

NsOutcome HelperNamespace::run(const NsCommand& cmd) const {
  const process::Command c = inside(cmd);
  process::RealProcessRunner runner;
  auto r = runner.run(c);
  // A failure to start unshare yields status -1 with the runner's error text in err.
  if (!r) return {-1, {}, "cannot run unshare: " + r.error().to_string(), false};
  NsOutcome out{r->status.value, std::move(r->out), std::move(r->err), r->timed_out};
  // A signal N becomes 128+N, e.g. SIGKILL (9) gives 137, as a shell reports it.
  if (r->status.kind == process::ExitStatus::Kind::Signalled) out.status = 128 + r->status.value;
  return out;
}

NsOutcome HelperNamespace::run_on_terminal(const NsCommand& cmd) const {
  const process::Command c = inside(cmd);
  // Everything the child needs is made before the fork: it only execs.
  const std::vector<std::string> argv = c.argv();
  std::vector<char*> argv_c, env_c;
  for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
  argv_c.push_back(nullptr);
  for (const auto& e : *c.env) env_c.push_back(const_cast<char*>(e.c_str()));
  env_c.push_back(nullptr);

  int master = -1;
  // forkpty makes the new terminal the child's controlling terminal and standard streams; master
  // is the parent's side.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return {-1, {}, fmt::format("forkpty failed: errno {}", errno), false};
  if (pid == 0) {
    ::execvpe(argv_c[0], argv_c.data(), env_c.data());
    ::_exit(127);
  }
  NsOutcome out;
  const auto deadline = std::chrono::steady_clock::now() + cmd.deadline;
  int status = 0;
  bool ended = false;
  // Read until the child has ended and the terminal has nothing more: once
  // every process that had it open is gone, reading it fails with EIO.
  for (;;) {
    // The exit status is reaped once without blocking; after that the loop only drains what
    // remains on the terminal.
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    // On timeout only the direct child is killed and reaped; output read so far is kept and status
    // reports the signal.
    if (!ended && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      out.timed_out = true;
      break;
    }
    pollfd p{master, POLLIN, 0};
    // Polls in 50 ms steps; once the child has ended, a quiet poll ends the loop.
    if (::poll(&p, 1, 50) <= 0) {
      if (ended) break;
      continue;
    }
    char buf[4096];
    // A non-positive read before the child ends pauses 10 ms and retries; after it ends, such a
    // read (EIO once no process holds the terminal) ends the loop.
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      out.out.append(buf, static_cast<std::size_t>(n));
    } else if (ended) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ::close(master);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

std::vector<std::string> XvfbServer::env() const {
  auto env = Xvfb::env();
  // Appended after the server's own entries; the bus address names a socket path that does not
  // exist.
  env.insert(env.end(), {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "HOME=/tmp"});
  return env;
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes one empty entry, so the program is looked up relative to the current
  // directory only.
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    // Each ':'-separated entry is joined with the program and checked for execute permission; an
    // empty entry yields a relative path.
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> help_fault(const HelperNamespace& ns, const std::string& exe, std::string_view first,
                                      std::uint32_t uid) {
  // Four runs in order: --help as root, --help as uid, -h as root, -h as uid; the first fault
  // found is returned.
  for (const char* flag : {"--help", "-h"}) {
    for (const std::optional<std::uint32_t> as : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{uid}}) {
      // Each run is bracketed by a snapshot and a count of fake calls, so side effects of that run
      // alone are detected.
      const auto before = ns.snapshot();
      const auto called = ns.order().size();
      NsCommand cmd({exe, flag});
      if (as) cmd.as_uid(*as);
      const auto r = ns.run(cmd);
      std::string fault;
      // Checks in order: exit status, output starting with first and ending in a newline, empty
      // standard error, no new fake call (the last one is named), and unchanged files.
      if (r.status != 0) fault = fmt::format("status {}", r.status);
      else if (!r.out.starts_with(first) || !r.out.ends_with('\n')) fault = "standard output: " + r.out;
      else if (!r.err.empty()) fault = "standard error: " + r.err;
      else if (ns.order().size() != called) fault = "started " + ns.order().back();
      else if (ns.snapshot() != before) fault = "changed a file";
      if (!fault.empty()) return fmt::format("{} {} as {}: {}", exe, flag, as ? std::to_string(*as) : "root", fault);
    }
  }
  return std::nullopt;
}

}  // namespace tavrind::testing
