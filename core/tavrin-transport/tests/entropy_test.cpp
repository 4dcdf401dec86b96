/*
 * Tests RealEntropy, which fills a buffer with bytes read from a device path or, by default, from
 * the kernel's random device. Each fill opens the source again and reads from its start. A source
 * that cannot be opened or that holds too few bytes ends the process with a message naming the
 * device.
 */
#include "tavrin/transport/entropy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using tavrin::transport::RealEntropy;

// The directory name includes the process id, so parallel test processes write to different files;
// callers remove the whole directory when done.
std::filesystem::path temp_file(const std::string& name, const std::string& bytes) {
  auto dir = std::filesystem::temp_directory_path() / ("tavrin-entropy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

TEST(RealEntropy, FillsTheWholeBufferFromTheDevice) {
  std::string bytes;
  // The file holds 40 bytes whose values equal their offsets, so reading a[i] == i shows that the
  // reads start at the file's beginning and fill all 32 bytes.
  for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<char>(i));
  const auto path = temp_file("source", bytes);
  RealEntropy e(path.string());
  std::array<std::uint8_t, 32> a{};
  e.fill(a);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a[i], i);
  // Opened afresh each call: the same file gives the same bytes again.
  std::array<std::uint8_t, 32> b{};
  e.fill(b);
  EXPECT_EQ(a, b);
  std::filesystem::remove_all(path.parent_path());
}

TEST(RealEntropy, KernelDeviceGivesDifferentDraws) {
  RealEntropy e;
  std::array<std::uint8_t, 32> a{}, b{};
  e.fill(a);
  e.fill(b);
  // Two 32-byte draws match only by negligible chance, so equal draws point to a fixed or reused
  // source.
  EXPECT_NE(a, b);
}

TEST(RealEntropyDeathTest, StopsWhenTheDeviceFails) {
  // The "threadsafe" style runs each death statement in a freshly started copy of the test binary,
  // not in a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Ten bytes are fewer than the 32 the buffer needs, so a short read must be fatal too, not only
  // a missing file.
  const auto short_file = temp_file("short", "only 10 b.");
  std::array<std::uint8_t, 32> buf{};
  EXPECT_DEATH(RealEntropy("/nonexistent/tavrin-random").fill(buf),
               "tavrind: /dev/urandom unavailable — cannot generate entropy");
  EXPECT_DEATH(RealEntropy(short_file.string()).fill(buf), "tavrind: /dev/urandom unavailable");
  std::filesystem::remove_all(short_file.parent_path());
}

}  // namespace
