/*
 * Fakes here return fixed values the tests can set: the environment, a wall clock and a steady
 * clock; the sink records every script and close in order. TempRoot makes a fresh directory under
 * the system temp directory and deletes it with everything in it when destroyed; its paths() names
 * files inside that directory, but creates none of them. Rig holds one of each fake, a recording
 * process runner and an invite state, and gives them all to ctx(). Before any test runs, Rig adds
 * an empty limits.d and a passwd file with three accounts.
 */
#pragma once
// Test doubles for console_core: environment, clocks, sink, temp root.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tavrin/console/console.hpp"
#include "tavrin/sys/process_fake.hpp"

namespace tavrin::console::testing {

class FakeEnvironment final : public Environment {
 public:
  // std::less<> lets find() look up a string_view directly, without building a std::string first.
  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
};

class FakeWall final : public sys::Clock {
 public:
  // Tests set this field to move wall time; suspended_secs() always reports zero.
  std::uint64_t now = 1'800'000'000;
  std::uint64_t now_utc() const override { return now; }
  std::uint64_t suspended_secs() const override { return 0; }
};

class FakeMono final : public sys::SteadyClock {
 public:
  // Begins 100 hours after the steady epoch and moves only when a test changes t.
  std::chrono::steady_clock::time_point t{std::chrono::hours(100)};
  std::chrono::steady_clock::time_point now() const override { return t; }
};

class RecordingSink final : public Sink {
 public:
  std::vector<std::string> events;  // scripts, or "<close>"
  void script(std::string js) override { events.push_back(std::move(js)); }
  void close() override { events.push_back("<close>"); }
};

class TempRoot {
 public:
  TempRoot() {
    std::random_device rd;
    // The name is two random_device draws written in decimal and joined. Uniqueness is only
    // likely, not guaranteed, and create_directories also succeeds when the directory already
    // exists.
    dir_ = std::filesystem::temp_directory_path() / ("tavrin-console-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~TempRoot() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  // Copying is deleted so that only one object ever removes the directory.
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::filesystem::path& dir() const { return dir_; }
  void write(const std::string& rel, const std::string& content) const {
    auto p = dir_ / rel;
    // Parent directories are created first, so rel may be a nested path such as "bin/pkexec".
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  Paths paths() const {
    // Every path points inside dir_ except sbin_dir, which stays the system /usr/sbin.
    return Paths{.limits_dir = (dir_ / "limits.d").string(),
                 .state_dir = (dir_ / "state").string(),
                 .pairing_file = (dir_ / "pairing.json").string(),
                 .pair_token_file = (dir_ / "pair-token.json").string(),
                 .device_pub = (dir_ / "device.pub").string(),
                 .pause_flag = (dir_ / "paused").string(),
                 .passwd = (dir_ / "passwd").string(),
                 .group = (dir_ / "group").string(),
                 .sbin_dir = "/usr/sbin",
                 .installed_dir = (dir_ / "sbin").string()};
  }

 private:
  std::filesystem::path dir_;
};

// Everything a Context needs, owned together.
struct Rig {
  TempRoot root;
  sys::process::RecordingProcessRunner runner;
  FakeEnvironment env;
  FakeWall wall;
  FakeMono mono;
  InviteState invite;
  Rig() {
    std::filesystem::create_directories(root.dir() / "limits.d");
    root.write("passwd", "root:x:0:0:root:/root:/bin/bash\nanna:x:1000:1000::/home/anna:/bin/bash\n"
                         "ben:x:1001:1001::/home/ben:/bin/bash\n");
  }
  Context ctx() { return Context{runner, env, wall, mono, invite, root.paths()}; }
};

}  // namespace tavrin::console::testing
