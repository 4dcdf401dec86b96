#pragma once
// The loopback Nostr relay of the relay peer (the npm @nostr-relay packages,
// or with --forge a hostile relay), served over TLS on 127.0.0.1 with a
// certificate made by the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/crypto/crypto.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrin/transport/nip59.hpp"

extern char** environ;

namespace tavrind::testing {

inline const std::filesystem::path kRelayPeerDir =
    std::filesystem::path(TAVRIN_SOURCE_DIR) / "core/tavrin-sys/tests/relay-peer";

// The loopback relay, started with its standard output piped to us so the
// bound port can be read; ended by its pid.
class LoopbackRelay {
 public:
  LoopbackRelay(const std::filesystem::path& leaf, const std::filesystem::path& key,
                std::vector<std::string> extra = {}) {
    using namespace std::chrono_literals;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv{"node", (kRelayPeerDir / "relay.mjs").string(), "--host", "127.0.0.1", "--port", "0",
                                  "--cert", leaf.string(), "--key", key.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    char buf[256];
    while (pid_ > 0 && line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    out_ = out[0];  // kept open: the relay may write again
    port_ = std::atoi(line.c_str());
  }
  ~LoopbackRelay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

// Why the relay peer cannot run here (no node, or its packages not
// installed), or nothing when it can.
inline std::optional<std::string> relay_peer_missing() {
  tavrin::sys::process::Command version;
  version.program = "node";
  version.args = {"--version"};
  if (auto r = tavrin::sys::process::system_runner().run(version); !r || !r->status.success())
    return "node is not installed";
  if (!std::filesystem::exists(kRelayPeerDir / "node_modules/@nostr-relay/core"))
    return "the relay peer is not installed: run `npm ci` in " + kRelayPeerDir.string();
  return std::nullopt;
}

// Runs a script of the relay peer (nostr-tools): its file name, then its
// arguments. It trusts the CA in `ca_pem`; `path_first` goes first on PATH.
inline void run_relay_peer(std::vector<std::string> args, const std::filesystem::path& ca_pem,
                           const std::filesystem::path& path_first) {
  using namespace std::chrono_literals;
  tavrin::sys::process::Command cmd;
  cmd.program = "node";
  args.front() = (kRelayPeerDir / args.front()).string();
  cmd.args = std::move(args);
  cmd.env = tavrin::sys::process::env_with_path_first(path_first);
  std::erase_if(*cmd.env, [](const std::string& e) { return e.starts_with("NODE_EXTRA_CA_CERTS="); });
  cmd.env->push_back("NODE_EXTRA_CA_CERTS=" + ca_pem.string());
  cmd.deadline = 600s;  // thousands of events signed and checked on a loaded machine
  auto out = tavrin::sys::process::system_runner().run(cmd);
  ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().to_string());
}

// Writes `count` genuine gift wraps to `device` from strangers, one JSON
// line each, for the relay's --preload: each validly signed, sealed and
// wrapped, holding a rumor of `kind`, wrap and seal dated `at(i)`. Made
// here rather than by the relay peer, which takes a millisecond or more a
// wrap to make and as long again to check one it is sent. With `claimed`,
// each seal and its rumor name that key instead, the seal signed by the
// stranger (so its signature fails): the dearest wrap anyone can send to
// a device whose guardian that key is. With `size`, each rumor's content
// is padded to that many bytes; with `first`, the strangers and nonces are
// those from that index on, and the lines are added to the file.
inline void write_strangers_wraps(const std::filesystem::path& file, const tavrin::primitives::PubKey& device,
                                  int count, const std::function<std::uint64_t(int)>& at,
                                  std::uint16_t kind = 31113,
                                  const std::optional<tavrin::primitives::PubKey>& claimed = std::nullopt,
                                  std::size_t size = 0, int first = 0) {
  namespace nip44 = tavrin::transport::nip44;
  namespace nip59 = tavrin::transport::nip59;
  std::ofstream out(file, first > 0 ? std::ios::app : std::ios::trunc);
  for (int i = first; i < first + count; ++i) {
    const auto who = tavrin::crypto::sha256("stranger " + std::to_string(i % 97));
    const auto author = tavrin::crypto::xonly_pubkey(who);
    ASSERT_TRUE(author);
    const std::string n = std::to_string(i);
    const std::uint64_t when = at(i - first);
    std::string content = "stranger " + n;
    if (content.size() < size) content.resize(size, 'z');
    tavrin::transport::Rumor rumor{std::nullopt, claimed.value_or(tavrin::primitives::PubKey::from_bytes(*author)),
                                   when, kind, {}, std::move(content), std::nullopt};
    tavrin::transport::WrapParams p;
    p.ephemeral_secret = tavrin::crypto::sha256("ephemeral " + n);
    p.seal_nonce = tavrin::crypto::sha256("seal " + n);
    p.wrap_nonce = tavrin::crypto::sha256("wrap " + n);
    p.seal_created_at = p.wrap_created_at = when;
    if (!claimed) {
      auto wrap = nip59::wrap(rumor, who, device, p);
      ASSERT_TRUE(wrap);
      out << wrap->to_text() << "\n";
      continue;
    }
    auto seal_key = nip44::conversation_key(who, device.bytes);
    ASSERT_TRUE(seal_key);
    auto seal = nip59::sign_event_raw(who, nip59::kSealKind, when, {},
                                      *nip44::encrypt(*rumor.to_text(), seal_key->bytes, p.seal_nonce));
    ASSERT_TRUE(seal);
    seal->pubkey = *claimed;
    auto wrap_key = nip44::conversation_key(p.ephemeral_secret, device.bytes);
    ASSERT_TRUE(wrap_key);
    auto wrap = nip59::sign_event_raw(p.ephemeral_secret, nip59::kGiftWrapKind, when, {{"p", device.to_hex()}},
                                      *nip44::encrypt(seal->to_text(), wrap_key->bytes, p.wrap_nonce));
    ASSERT_TRUE(wrap);
    out << wrap->to_text() << "\n";
  }
  ASSERT_TRUE(out.flush());
}

// Writes `count` of the smallest wraps anyone can post to `device`: kind
// 1059, validly signed, holding a short text that opens to nothing, one
// JSON object a line (as --preload reads them), the i-th dated at(i),
// its text padded to `size` bytes.
inline void write_junk_wraps(const std::filesystem::path& file, const tavrin::primitives::PubKey& device, int count,
                             const std::function<std::uint64_t(int)>& at, std::size_t size = 0) {
  std::ofstream out(file, std::ios::trunc);
  for (int i = 0; i < count; ++i) {
    const auto who = tavrin::crypto::sha256("poster " + std::to_string(i % 97));
    std::string text = "junk " + std::to_string(i);
    if (text.size() < size) text.resize(size, 'j');
    auto wrap = tavrin::crypto::event::sign_event(who, at(i), tavrin::transport::nip59::kGiftWrapKind,
                                                  {{"p", device.to_hex()}}, std::move(text));
    ASSERT_TRUE(wrap);
    out << wrap->to_text() << "\n";
  }
  ASSERT_TRUE(out.flush());
}

}  // namespace tavrind::testing
