#pragma once
// A process's executable header, read and kept before the code under test
// asks for it. The daemon waits a few milliseconds for a header and counts
// one not read by then as one that may load programs; on a loaded machine
// the worker that reads it may start later than that. A test of what a
// header that was read decides reads it first.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/fd.hpp"
#include "tavrind/proc/exe_headers.hpp"
#include "tavrind/proc/proc_root.hpp"

namespace tavrind::testing {

// Reads the header of the file `pid`'s exe link names under the proc root
// `proc`, as the process's owner's, into the shared answers. An answer is
// kept only under a stamp that has settled (a file copied or chowned just
// now has not), so this first waits the few seconds that takes. Kept for
// good only on a disk file system of the machine's own, as a temp
// directory on ext4 is; on tmpfs or btrfs it stands a couple of seconds.
inline void know_exe_header(const std::filesystem::path& proc, std::uint32_t pid) {
  const proc::ProcRoot root(proc);
  const auto owner = proc::owner_of(root, pid);
  ASSERT_TRUE(owner) << pid;
  const auto link = proc / std::to_string(pid) / "exe";
  auto open = [&] { return tavrin::sys::Fd(::open(link.c_str(), O_PATH | O_CLOEXEC)); };
  const auto stamp = proc::cached_stamp(open().get(), "");
  ASSERT_TRUE(stamp) << link;
  const tavrin::sys::RealClock clock;
  while (!stamp->settled_at({static_cast<std::int64_t>(clock.now_utc()), 0}))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto& headers = proc::ExeHeaders::shared();
  (void)headers.may_load_programs(*owner, *stamp, open());
  ASSERT_TRUE(headers.settle(std::chrono::seconds(60)));
}

}  // namespace tavrind::testing
