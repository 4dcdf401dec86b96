/*
 * Runs a Node.js peer script as a child process for the interoperability tests. node is located on
 * PATH, and the peer's packages must be installed under the source tree. The requests go to the
 * child's stdin as one JSON text. Its stdout is read as a JSON array holding one answer per
 * request. Every failure comes back as text in PeerRun.failure, and the caller must check it
 * before using the answers.
 */
#include "peer_process.hpp"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "tavrin/sys/process.hpp"

namespace tavrin::transport::testpeer {

namespace fs = std::filesystem;

namespace {

// TAVRIN_SOURCE_DIR must be defined when this file is compiled; the peer script and its
// node_modules live under it.
fs::path peer_dir() { return fs::path(TAVRIN_SOURCE_DIR) / "core/tavrin-transport/tests/peer"; }

// Walks PATH entries in order and returns the first "node" the process may execute; empty entries
// are skipped rather than read as the current directory.
std::optional<fs::path> find_node() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty()) {
      fs::path candidate = dir / "node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    // The last entry is tried before this break, since substr(0, npos) takes all that remains.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

// Node is checked first, so a machine without it is told that rather than to run npm.
std::optional<std::string> unavailable_reason() {
  if (!find_node()) return "Node.js (node) is not on PATH: the nostr-tools interoperability test cannot run";
  if (!fs::exists(peer_dir() / "node_modules/nostr-tools/package.json"))
    return "the test peer's packages are not installed: run `npm ci` in " + peer_dir().string();
  return std::nullopt;
}

PeerRun run(const primitives::json::Value& requests) {
  PeerRun out;
  auto node = find_node();
  if (!node) {
    out.failure = "node not found";
    return out;
  }
  sys::process::Command cmd;
  cmd.program = node->string();
  cmd.args = {(peer_dir() / "peer.mjs").string()};
  cmd.input = requests.dump();
  // stderr is inherited, so the peer's own diagnostics appear in the test output, while stdout is
  // kept for the answers.
  cmd.err = sys::process::Stdio::Inherit;
  auto result = sys::process::system_runner().run(cmd);
  if (!result) {
    out.failure = "spawn node: " + result.error().to_string();
    return out;
  }
  if (!result->status.success()) {
    out.failure = "node peer failed (" + result->status.to_string() + ")";
    return out;
  }
  const std::string& output = result->out;
  auto parsed = primitives::json::parse_value(output);
  if (!parsed) {
    out.failure = "peer output is not JSON: " + parsed.error().message;
    return out;
  }
  out.answers = std::move(*parsed);
  // The answers stay set even when their count is wrong; only failure tells the caller not to
  // trust them.
  if (!out.answers.is_array() || out.answers.size() != requests.size())
    out.failure = "peer gave " + std::to_string(out.answers.size()) + " answers for " +
                  std::to_string(requests.size()) + " requests";
  return out;
}

}  // namespace tavrin::transport::testpeer
