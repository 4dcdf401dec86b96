#pragma once
// A fake proc tree for the daemon's /proc readers: one directory per pid
// with cmdline, stat and cgroup files and an exe link to a file owned by a
// chosen uid. Never a real process: nothing read from it may be signalled.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sys_temp_dir.hpp"

namespace tavrind::testing {

namespace fs = std::filesystem;
using tavrin::sys::testing::spit;
using tavrin::sys::testing::TempDir;

// argv words joined with NULs, each followed by one, as the kernel writes them.
inline std::string cmdline_of(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += w;
    out.push_back('\0');
  }
  return out;
}

struct FakeProcess {
  std::uint32_t pid = 0;
  std::uint32_t ppid = 1;
  std::string comm = "prog";                // the name in parentheses in stat
  std::optional<std::string> cmdline;       // raw bytes; none: no file
  std::optional<std::string> cgroup;        // none: no file
  std::optional<std::string> exe;           // link target name under the tree's bin/; none: no link
  std::uint32_t exe_owner = 0;
  bool exe_deleted = false;                 // the link text ends " (deleted)"
  // The real uid its status file shows, when the process was started by
  // another account than its owner (a setuid program); none: no file.
  std::optional<std::uint32_t> real_uid;
  // What its ns/user link names; none: the test's own user namespace.
  std::optional<std::string> user_ns;
  // What its status file shows besides the uids: "State:" ('T' stopped,
  // 't' held by a tracer) and "TracerPid:".
  char state = 'S';
  std::uint32_t tracer = 0;
  // The socket paths it holds listening ("@" first for the abstract name
  // space), as its net/unix table and its descriptors show them.
  std::vector<std::string> listening;

  explicit FakeProcess(std::uint32_t p) : pid(p) {}
  FakeProcess& parent(std::uint32_t p) { ppid = p; return *this; }
  FakeProcess& name(std::string c) { comm = std::move(c); return *this; }
  FakeProcess& args(const std::vector<std::string>& words);
  FakeProcess& raw_cmdline(std::string bytes) { cmdline = std::move(bytes); return *this; }
  FakeProcess& in_cgroup(std::string c) { cgroup = std::move(c); return *this; }
  FakeProcess& run_by(std::uint32_t uid) { real_uid = uid; return *this; }
  FakeProcess& in_user_ns(std::string link) { user_ns = std::move(link); return *this; }
  FakeProcess& held(char st, std::uint32_t by = 0) { state = st; tracer = by; return *this; }
  FakeProcess& listens(std::string path) { listening.push_back(std::move(path)); return *this; }
  // Root's X server process serving `display` (":N"): run by root, with the
  // display's socket listening.
  FakeProcess& serves(const std::string& display) {
    if (!real_uid) real_uid = 0;
    return listens("@/tmp/.X11-unix/X" + display.substr(1));
  }
  FakeProcess& exe_file(std::string name, std::uint32_t owner = 0, bool deleted = false) {
    exe = std::move(name);
    exe_owner = owner;
    exe_deleted = deleted;
    return *this;
  }
};

class FakeProc {
 public:
  FakeProc() = default;
  const fs::path& root() const { return root_; }
  fs::path bin() const { return dir_ / "bin"; }

  // With `uid`, the process is that user's: its directory and its files
  // are owned so, as the kernel shows a process's.
  void add(const FakeProcess& p, std::optional<std::uint32_t> uid = std::nullopt) {
    const fs::path d = root_ / std::to_string(p.pid);
    fs::create_directories(d);
    spit(d / "stat", std::to_string(p.pid) + " (" + p.comm + ") S " + std::to_string(p.ppid) + " 0 0 0 -1\n");
    if (p.cmdline) spit(d / "cmdline", *p.cmdline);
    if (p.cgroup) spit(d / "cgroup", *p.cgroup);
    if (p.real_uid) {
      // The kernel's layout: the name, then a few lines before the uids
      // (real, effective, saved, file system).
      const std::string e = std::to_string(uid.value_or(0));
      spit(d / "status", "Name:\t" + p.comm + "\nUmask:\t0022\nState:\t" + std::string(1, p.state) + " (" +
                             (p.state == 'S' ? "sleeping" : p.state == 't' ? "tracing stop" : "stopped") + ")\nTgid:\t" +
                             std::to_string(p.pid) + "\nPid:\t" + std::to_string(p.pid) + "\nPPid:\t" +
                             std::to_string(p.ppid) + "\nTracerPid:\t" + std::to_string(p.tracer) + "\nUid:\t" + std::to_string(*p.real_uid) +
                             "\t" + e + "\t" + e + "\t" + e + "\nGid:\t0\t0\t0\t0\n");
    }
    if (uid)
      for (const char* name : {"", "stat", "cmdline", "cgroup", "status"})
        if (fs::exists(d / name) && ::chown((d / name).c_str(), *uid, *uid) != 0) throw std::runtime_error("chown failed");
    if (!p.listening.empty()) {
      // Listening sockets (flags 00010000) with inodes of this pid's own.
      fs::create_directories(d / "net");
      fs::create_directories(d / "fd");
      std::string table = "Num       RefCount Protocol Flags    Type St Inode Path\n";
      for (std::size_t i = 0; i < p.listening.size(); ++i) {
        const std::string inode = std::to_string(p.pid * 100 + i);
        table += "0000000000000000: 00000002 00000000 00010000 0001 01 " + inode + " " + p.listening[i] + "\n";
        fs::create_symlink("socket:[" + inode + "]", d / "fd" / std::to_string(3 + i));
      }
      spit(d / "net" / "unix", table);
    }
    fs::create_directories(d / "ns");
    if (!fs::is_symlink(d / "ns" / "user"))
      fs::create_symlink(p.user_ns ? *p.user_ns : fs::read_symlink("/proc/self/ns/user").string(), d / "ns" / "user");
    if (p.exe) {
      // A deleted executable's link text carries the kernel's mark; the
      // fake keeps a file under that name so the link still resolves.
      const fs::path target = bin() / (*p.exe + (p.exe_deleted ? " (deleted)" : ""));
      if (!fs::exists(target)) spit(target, "#!/bin/sh\n");
      if (::chown(target.c_str(), p.exe_owner, p.exe_owner) != 0) throw std::runtime_error("chown failed");
      fs::create_symlink(target, d / "exe");
    }
  }
  // Writes a raw stat line for a pid (for malformed cases).
  void set_stat(std::uint32_t pid, const std::string& line) { spit(root_ / std::to_string(pid) / "stat", line); }

 private:
  TempDir dir_;
  fs::path root_ = dir_ / "proc";
};

inline FakeProcess& FakeProcess::args(const std::vector<std::string>& words) {
  cmdline = cmdline_of(words);
  return *this;
}

}  // namespace tavrind::testing
