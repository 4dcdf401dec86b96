// The pair listener against a real Nostr relay (the npm @nostr-relay
// packages) on loopback behind TLS with a CA made by the test; the offer is
// gift-wrapped and published by nostr-tools. systemctl is a fake first on
// PATH.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "effects_test_support.hpp"
#include "relay_test_ca.hpp"
#include "tavrin/sys/clock.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/relay_real.hpp"
#include "tavrin/transport/entropy.hpp"
#include "tavrin/transport/pairing.hpp"
#include "tavrind/pair_listener.hpp"
#include "tavrind/pair_token.hpp"

extern char** environ;

namespace tavrind::pair_listener {
namespace {

namespace fs = std::filesystem;
namespace relay = tavrin::sys::relay;
using namespace std::chrono_literals;
using tavrin::primitives::PubKey;
using tavrin::sys::effects_testing::FakeBin;
using tavrin::sys::effects_testing::TempDir;
using tavrin::sys::testing::spit;

const fs::path kPeerDir = fs::path(TAVRIN_SOURCE_DIR) / "core/tavrin-sys/tests/relay-peer";

// The loopback relay, started with its standard output piped to us so the
// bound port can be read; ended by its pid.
class LoopbackRelay {
 public:
  LoopbackRelay(const fs::path& leaf, const fs::path& key) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv{"node", (kPeerDir / "relay.mjs").string(), "--host", "127.0.0.1", "--port", "0",
                                  "--cert", leaf.string(), "--key", key.string()};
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

// Forwards to the real relay client, counting queries.
class CountingRelay final : public relay::RelayTransport {
 public:
  explicit CountingRelay(relay::RelayTransport& real) : real_(real) {}
  std::vector<std::pair<std::string, relay::PublishOutcome>> publish(const tavrin::primitives::NostrEvent& e) override {
    return real_.publish(e);
  }
  std::expected<std::vector<tavrin::primitives::NostrEvent>, relay::RelayIoError> query(const relay::Filter& f) override {
    ++queries;
    return real_.query(f);
  }
  std::vector<std::string> relays() const override { return real_.relays(); }
  int queries = 0;

 private:
  relay::RelayTransport& real_;
};

struct Stop {};

class PairListenerRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrin::sys::process::Command version;
    version.program = "node";
    version.args = {"--version"};
    if (auto r = tavrin::sys::process::system_runner().run(version); !r || !r->status.success())
      GTEST_SKIP() << "node is not installed";
    if (!fs::exists(kPeerDir / "node_modules/@nostr-relay/core"))
      GTEST_SKIP() << "the relay peer is not installed: run `npm ci` in " << kPeerDir;
    ca_ = tavrin::sys::relay::testing::make_root("tavrind-pairing-ca");
    auto leaf = tavrin::sys::relay::testing::make_leaf(ca_, {});
    spit(tmp_ / "ca.pem", ca_.cert_pem);
    spit(tmp_ / "leaf.pem", leaf.cert_pem);
    spit(tmp_ / "leaf.key", leaf.key_pem);
    relay_ = std::make_unique<LoopbackRelay>(tmp_ / "leaf.pem", tmp_ / "leaf.key");
    ASSERT_GT(relay_->port(), 0) << "the relay did not report its port";
    url_ = "wss://127.0.0.1:" + std::to_string(relay_->port()) + "/";
    secret_.fill(0x42);
    device_ = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(secret_));
    paths_ = pair_commit::PinPaths{tmp_ / "pairing.json", tmp_ / "limits.d", tmp_ / "pair-token.json"};
    spit(paths_.limits_dir / "kid.json",
         R"({"limits":{"tz":"UTC","wake":"07:00","bedtime":"20:00","dailyMinutes":60}})");
    bin_.add("systemctl");
  }

  // nostr-tools gift-wraps the offer to the device and publishes it.
  void publish_offer(const tavrin::crypto::Bytes32& guardian_secret, const std::string& offer) {
    tavrin::sys::process::Command cmd;
    cmd.program = "node";
    cmd.args = {(kPeerDir / "pair-offer.mjs").string(), "wss://localhost:" + std::to_string(relay_->port()) + "/", tavrin::primitives::ids::to_hex(guardian_secret),
                device_.to_hex(), offer};
    cmd.env = tavrin::sys::process::env_with_path_first(bin_.dir());
    std::erase_if(*cmd.env, [](const std::string& e) { return e.starts_with("NODE_EXTRA_CA_CERTS="); });
    cmd.env->push_back("NODE_EXTRA_CA_CERTS=" + (tmp_ / "ca.pem").string());
    cmd.deadline = 30s;
    auto out = tavrin::sys::process::system_runner().run(cmd);
    ASSERT_TRUE(out && out->status.success()) << (out ? out->err : out.error().to_string());
  }

  // Runs the listener until it ends or `cycles` cycles have passed.
  std::optional<PubKey> listen(CountingRelay& counting, int cycles) {
    tavrin::transport::RealEntropy entropy;
    const tavrin::transport::TavrinTransport transport(counting, entropy, secret_, device_);
    const tavrin::sys::RealClock clock;
    const auto runner = bin_.runner();
    int slept = 0;
    ListenerPorts ports{.transport = transport,
                        .clock = clock,
                        .runner = runner,
                        .subject = [] { return draw_subject(); },
                        .sleep =
                            [&](std::chrono::milliseconds d) {
                              if (slept++ == cycles) throw Stop{};
                              std::this_thread::sleep_for(d);
                            },
                        .log = log_,
                        .period = 20ms};
    try {
      return run(paths_, ports);
    } catch (const Stop&) {
      return std::nullopt;
    }
  }

  TempDir tmp_;
  FakeBin bin_{tmp_ / "bin"};
  tavrin::sys::relay::testing::TestCert ca_;
  std::unique_ptr<LoopbackRelay> relay_;
  std::string url_;
  tavrin::crypto::Bytes32 secret_{};
  PubKey device_;
  pair_commit::PinPaths paths_;
  std::ostringstream log_;
};

TEST_F(PairListenerRelayTest, PairsFromAGiftWrappedOfferOnlyWhileATokenIsCurrent) {
  relay::RealRelayTransport real({url_}, 3s, relay::TrustSet::from_pem({ca_.cert_pem}));
  CountingRelay counting(real);
  tavrin::crypto::Bytes32 guardian{};
  guardian.fill(0x17);
  const auto guardian_key = PubKey::from_bytes(*tavrin::crypto::xonly_pubkey(guardian));

  const std::uint64_t now = tavrin::sys::RealClock().now_utc();
  const std::array<std::uint8_t, 16> bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const std::string token = tavrin::sys::fsutil::hex_bytes(bytes);
  publish_offer(guardian, R"({"token":")" + token + R"(","relays":["wss://guardian.example","ws://no"],"ts":)" +
                              std::to_string(now) + "}");

  EXPECT_FALSE(listen(counting, 3));
  EXPECT_EQ(counting.queries, 0);

  ASSERT_TRUE(pair_token::mint(paths_.token, now, bytes));
  EXPECT_EQ(listen(counting, 50), guardian_key);
  EXPECT_GE(counting.queries, 1);
  EXPECT_EQ(log_.str(), "tavrind: paired by scan — pinned guardian " + guardian_key.to_hex().substr(0, 8) + "\n");
  EXPECT_EQ(bin_.argvs(), (std::vector<std::vector<std::string>>{{"systemctl", "try-restart", "tavrind.service"}}));
  auto pairing = tavrin::transport::Pairing::from_text(tavrin::sys::testing::slurp(paths_.pairing));
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->relays, std::vector<std::string>{"wss://guardian.example"});
  EXPECT_EQ(pairing->machine, device_);
  EXPECT_FALSE(fs::exists(paths_.token));
}

}  // namespace
}  // namespace tavrind::pair_listener
