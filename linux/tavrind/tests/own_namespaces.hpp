#pragma once
// A test that mounts does it in a mount namespace of its own, never the
// host's, and what it mounts goes away with it even when it is killed at
// its time-out. TAVRIND_IN_OWN_NAMESPACES() at the start of such a test
// runs that one test again, alone, in a mount namespace and a pid
// namespace of their own (with a proc file system of that pid namespace,
// so that pids and the proc file system agree), and reports that run's
// outcome as the test's own. The run there is tied to this process: it
// ends when this one does, and every process in its pid namespace with it,
// so its mounts, and the loop devices they hold, are let go by the kernel
// (a loop device that `mount -o loop` attached is detached with its last
// mount). Needs root, setpriv and unshare.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/sys/process.hpp"

extern char** environ;

namespace tavrind::testing::own_namespaces {

inline constexpr const char* kInsideVar = "TAVRIND_TEST_IN_OWN_NAMESPACES";

struct Outside {
  bool ran = false;     // the test ran in namespaces of its own: its body is done
  std::string skipped;  // why it skipped there, when it did
};

// Where the calling test's body is to run: here (`ran` false), inside the
// namespaces; or it has run there already.
inline Outside enter() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* inside = std::getenv(kInsideVar); inside && name == inside) return {};
  if (::geteuid() != 0) return {true, "needs root for namespaces of its own"};
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    ADD_FAILURE() << "cannot name this test program: " << ec.message();
    return {true, {}};
  }
  tavrin::sys::process::Command cmd;
  // The run ends when this process does (setpriv's parent-death signal,
  // kept by unshare), and its pid namespace with it (unshare's
  // --kill-child). The shell is that namespace's first process, so that the
  // test is not: a namespace's first process is spared signals it has no
  // handler for.
  cmd.program = "setpriv";
  cmd.args = {"--pdeathsig", "KILL", "unshare", "--mount", "--propagation", "private", "--pid", "--fork",
              "--kill-child", "--mount-proc", "/bin/sh", "-c", "\"$@\" & wait $!", "sh", self.string(),
              "--gtest_filter=" + name, "--gtest_color=no"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kInsideVar) + "=")) env.emplace_back(*e);
  env.push_back(std::string(kInsideVar) + "=" + name);
  cmd.env = std::move(env);
  const auto out = tavrin::sys::process::system_runner().run(cmd);
  if (!out) {
    ADD_FAILURE() << "cannot run the test in namespaces of its own: " << out.error().to_string();
    return {true, {}};
  }
  std::cout << out->out;
  std::cerr << out->err;
  if (out->out.find("[  SKIPPED ] " + name) != std::string::npos) return {true, "skipped in its namespaces"};
  EXPECT_TRUE(out->status.success()) << "in namespaces of its own: " << out->status.to_string();
  EXPECT_NE(out->out.find("[       OK ] " + name), std::string::npos) << "it did not pass in namespaces of its own";
  return {true, {}};
}

// A display number for a test's own X server stand-in, apart from those
// of tests beside it: inside a pid namespace of its own every test's pid
// is the same few numbers, and the abstract sockets the stand-ins listen
// on are the network namespace's, shared with every other test.
inline unsigned spare_display_number() {
  std::random_device draw;
  return 40000 + draw() % 20000;
}

}  // namespace tavrind::testing::own_namespaces

// The rest of the calling test runs in namespaces of its own (above).
#define TAVRIND_IN_OWN_NAMESPACES()                                                   \
  do {                                                                                \
    const auto tavrind_outside = ::tavrind::testing::own_namespaces::enter();         \
    if (tavrind_outside.ran) {                                                        \
      if (!tavrind_outside.skipped.empty()) GTEST_SKIP() << tavrind_outside.skipped;  \
      return;                                                                         \
    }                                                                                 \
  } while (0)
