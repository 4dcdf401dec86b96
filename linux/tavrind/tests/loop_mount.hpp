#pragma once
// A file system of a test's own (btrfs, ext4), in a 128 MiB loop image
// under `dir`, mounted at `at`; false where its mkfs is missing or
// mounting one is refused. The loop device is let go with the last mount.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/sys/process.hpp"

namespace tavrind::testing {

// Runs `program` with `args`, its errors dropped; whether it succeeded.
inline bool run_quietly(std::string program, std::vector<std::string> args) {
  tavrin::sys::process::Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  cmd.err = tavrin::sys::process::Stdio::Null;
  const auto out = tavrin::sys::process::system_runner().run(cmd);
  return out && out->status.success();
}

inline bool mount_loop(const std::string& type, const std::filesystem::path& dir, const std::filesystem::path& at) {
  const auto image = dir / (type + ".img");
  {
    const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, off_t{128} << 20) == 0;
    ::close(fd);
    if (!sized) return false;
  }
  std::filesystem::create_directories(at);
  return run_quietly("mkfs." + type, {"-q", image.string()}) &&
         run_quietly("mount", {"-t", type, "-o", "loop", image.string(), at.string()});
}

inline bool mount_loop_btrfs(const std::filesystem::path& dir, const std::filesystem::path& at) {
  return mount_loop("btrfs", dir, at);
}

}  // namespace tavrind::testing
