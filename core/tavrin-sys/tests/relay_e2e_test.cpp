// The relay client against a real Nostr relay (the npm @nostr-relay
// packages served by ws) on loopback behind TLS with a CA made by the test,
// with nostr-tools publishing and reading on the other side.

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
#include <set>
#include <string>
#include <vector>

#include "relay_fake_relay.hpp"
#include "relay_test_ca.hpp"
#include "tavrin/crypto/event_sig.hpp"
#include "tavrin/sys/relay_real.hpp"

// Declared here so that spawn can hand the test's own environment on to each child, after any
// extra entries.
extern char** environ;

namespace tavrin::sys::relay::real {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using primitives::PubKey;

// The Node scripts relay.mjs and peer.mjs and their node_modules live in a relay-peer directory
// beside the test data directory.
const fs::path kPeerDir = fs::path(TAVRIN_TEST_DATA_DIR).parent_path() / "relay-peer";

// Splits PATH on ':' and returns the first entry holding an executable of that name; for PATH
// "/usr/bin:/bin" and "node" it checks /usr/bin/node, then /bin/node. When PATH is unset, or no
// entry has one, the result is nullopt.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // The last entry has no colon after it, so the loop stops here instead of trimming past the
    // end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A pid or descriptor of -1 means none, and end_child relies on that to skip what is already gone.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout
  int in = -1;   // its stdin
};

// Runs argv with the child's stdout and stdin tied to pipes. Both pipes are O_CLOEXEC so that no
// child inherits the other ends. The dup2 actions give the child plain copies on 0 and 1.
// posix_spawn does not search PATH, so argv[0] must be a full path, which is why the node binary
// comes from find_on_path.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int out_pipe[2], in_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  // The extra entries go ahead of the inherited ones.
  std::vector<std::string> env_store = extra_env;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copied because posix_spawn takes mutable char pointers.
  std::vector<std::string> argv_store = argv;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  Child c;
  int rc = posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(in_pipe[0]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  c.out = out_pipe[0];
  c.in = in_pipe[1];
  return c;
}

// Reads until EOF or the deadline.
std::string read_all(int fd, std::chrono::steady_clock::time_point deadline, bool first_line_only = false) {
  std::string text;
  char buf[4096];
  while (true) {
    // With first_line_only the loop stops once a newline is buffered, though a single read may
    // already have brought more than one line.
    if (first_line_only && text.find('\n') != std::string::npos) break;
    // The remaining time is recomputed on every pass, so the deadline bounds the whole read and
    // not each poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error ends the read with whatever has arrived.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Sends SIGTERM and reaps the child with a blocking waitpid. Because the fields are reset to -1, a
// second call does nothing.
void end_child(Child& c) {
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    c.pid = -1;
  }
  if (c.out >= 0) ::close(c.out);
  if (c.in >= 0) ::close(c.in);
  c.out = c.in = -1;
}

// Splits on '\n', dropping empty lines and keeping a last line that has no newline, so "a\n\nb"
// gives {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A secret key with all 32 bytes equal to b, so every test user gets a fixed key.
crypto::Bytes32 secret(std::uint8_t b) {
  crypto::Bytes32 s{};
  s.fill(b);
  return s;
}

std::string hex_of(const crypto::Bytes32& s) { return primitives::ids::to_hex(s); }

PubKey pub_of(const crypto::Bytes32& s) { return PubKey::from_bytes(*crypto::xonly_pubkey(s)); }

// SetUp skips the test when node or the relay peer's packages are missing. Otherwise it makes a
// temporary directory, a CA and a leaf signed by it as PEM files there, and starts the shared
// relay. TearDown stops that relay and removes the directory.
class RelayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = find_on_path("node").value_or("");
    if (node_.empty()) GTEST_SKIP() << "node is not installed; the end-to-end relay tests need Node 20";
    if (!fs::exists(kPeerDir / "node_modules/@nostr-relay/core"))
      GTEST_SKIP() << "the relay peer is not installed: run `npm ci` in " << kPeerDir;
    char tmpl[] = "/tmp/tavrin-relay-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ca_ = testing::make_root("tavrin-e2e-ca");
    auto leaf = testing::make_leaf(ca_, testing::LeafSpec{});
    write(dir_ / "ca.pem", ca_.cert_pem);
    write(dir_ / "leaf.pem", leaf.cert_pem);
    write(dir_ / "leaf.key", leaf.key_pem);
    // Port 0 is passed to the relay, which prints the port it bound as its first line.
    port_ = start_relay(relay_, {});
    ASSERT_GT(port_, 0) << "the relay did not report its port";
  }
  void TearDown() override {
    end_child(relay_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts the relay with `extra` options into `child`; its port, 0 when it
  // reported none.
  int start_relay(Child& child, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{node_, (kPeerDir / "relay.mjs").string(), "--host", "127.0.0.1", "--port", "0",
                                  "--cert", (dir_ / "leaf.pem").string(), "--key", (dir_ / "leaf.key").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = spawn(argv, {});
    // atoi of a first line without digits gives 0, which callers check with ASSERT_GT.
    return std::atoi(read_all(child.out, std::chrono::steady_clock::now() + 20s, true).c_str());
  }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  // A port of 0 selects the fixture's own relay.
  std::string url(const char* host, int port = 0) const {
    return "wss://" + std::string(host) + ":" + std::to_string(port ? port : port_) + "/";
  }

  // Runs the nostr-tools peer to its end and returns its output lines.
  std::vector<std::string> peer(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv{node_, (kPeerDir / "peer.mjs").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // NODE_EXTRA_CA_CERTS makes Node trust the test CA, so nostr-tools can reach the wss URL.
    Child c = spawn(argv, {"NODE_EXTRA_CA_CERTS=" + (dir_ / "ca.pem").string()});
    if (!input.empty()) {
      auto n = ::write(c.in, input.data(), input.size());
      EXPECT_EQ(n, static_cast<ssize_t>(input.size()));
    }
    ::close(c.in);
    c.in = -1;
    auto out = read_all(c.out, std::chrono::steady_clock::now() + 30s);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    // The child is already reaped here, so the pid is cleared to keep end_child from signalling
    // it; end_child then only closes the pipe.
    c.pid = -1;
    end_child(c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer failed: " << args[0];
    return lines_of(out);
  }

  // Sends one event template per stdin line to the peer, which signs and publishes each with sk.
  // Each output line is parsed back into an event.
  std::vector<NostrEvent> peer_publish(const crypto::Bytes32& sk, const std::vector<std::string>& templates) {
    std::string input;
    for (const auto& t : templates) input += t + "\n";
    std::vector<NostrEvent> out;
    for (const auto& line : peer({"publish", url("localhost"), hex_of(sk)}, input)) {
      auto e = NostrEvent::from_text(line);
      EXPECT_TRUE(e) << line;
      if (e) out.push_back(*e);
    }
    return out;
  }

  // Both URLs name the same relay, through a host name and through the address. The transport
  // trusts only the test CA.
  RealRelayTransport transport() {
    return RealRelayTransport({url("localhost"), url("127.0.0.1")}, 3s, TrustSet::from_pem({ca_.cert_pem}));
  }

  std::string node_;
  fs::path dir_;
  testing::TestCert ca_;
  Child relay_;
  int port_ = 0;
};

// Comparing id sets ignores order.
std::set<std::string> ids_of(const std::vector<NostrEvent>& es) {
  std::set<std::string> out;
  for (const auto& e : es) out.insert(e.id.to_hex());
  return out;
}

TEST_F(RelayEndToEnd, QueriesReturnWhatNostrToolsPublished) {
  const auto alice = secret(0x11), bob = secret(0x22);
  const std::string p1 = std::string(64, '1'), p2 = std::string(64, '2');
  auto tmpl = [](int kind, std::uint64_t at, const std::string& tags, const std::string& content) {
    return R"({"kind":)" + std::to_string(kind) + R"(,"created_at":)" + std::to_string(at) + R"(,"tags":)" + tags +
           R"(,"content":")" + content + "\"}";
  };
  // Against a filter for kind 1059, p1 and since 1000, only a[0], a[2] and b[0] qualify. a[1] tags
  // p2, a[3] is kind 1, and a[4] is at 999.
  auto a = peer_publish(alice, {
                                   tmpl(1059, 1000, R"([["p",")" + p1 + R"("]])", "to p1"),
                                   tmpl(1059, 1001, R"([["p",")" + p2 + R"("]])", "to p2"),
                                   tmpl(1059, 1002, R"([["p",")" + p1 + R"(","wss://x.example"]])", "to p1 again"),
                                   tmpl(1, 1003, R"([["p",")" + p1 + R"("]])", "a note"),
                                   tmpl(1059, 999, R"([["p",")" + p1 + R"("]])", "too old"),
                               });
  // The content holds JSON escapes for U+2028, a newline and quotes, so the round trip covers
  // escaped text.
  auto b = peer_publish(bob, {tmpl(1059, 1004, R"([["p",")" + p1 + R"("]])", "from bob \\u2028 \\n \\\"q\\\"")});
  ASSERT_EQ(a.size(), 5u);
  ASSERT_EQ(b.size(), 1u);

  auto t = transport();
  Filter f;
  f.kinds = {1059};
  f.p_tags = {*PubKey::from_hex(p1)};
  f.since = 1000;
  auto got = t.query(f);
  ASSERT_TRUE(got);
  // Both URLs reach the same relay: every event once, exactly as published.
  EXPECT_EQ(*got, (std::vector<NostrEvent>{b[0], a[2], a[0]}));

  f.authors = {pub_of(alice)};
  // Adding alice as the author leaves her two events addressed to p1.
  EXPECT_EQ(ids_of(*t.query(f)), ids_of({a[0], a[2]}));

  f.authors.clear();
  f.limit = 1;
  // With limit 1 only the newest match, bob's event at 1004, comes back.
  EXPECT_EQ(*t.query(f), (std::vector<NostrEvent>{b[0]}));

  Filter notes;
  notes.kinds = {1};
  // A kinds-only filter matches just the kind 1 note among all that was published.
  EXPECT_EQ(*t.query(notes), (std::vector<NostrEvent>{a[3]}));
}

TEST_F(RelayEndToEnd, OurEventsAreAcceptedAndForgeriesRejected) {
  const auto sk = secret(0x42);
  // The content mixes control characters, escapes and multi-byte UTF-8, so the relay's id check
  // shows that our serialization matches its own.
  auto ours = crypto::event::sign_event(
      sk, 1700000000, 1059, {{"p", std::string(64, '1')}, {"t", "tavrin-device"}},
      "line\nquote\" backslash\\ tab\t bell\x07 nul-ish\x01 u2028\xe2\x80\xa8 emoji\xf0\x9f\x98\x80 \xc3\xa9");
  ASSERT_TRUE(ours);
  auto tampered = *ours;
  // Changing the content makes the stored id no longer match the event.
  tampered.content += "!";
  auto bad_sig = *ours;
  // Flipping one signature bit keeps the id of ours.
  bad_sig.sig.bytes[10] ^= 1;

  auto t = transport();
  // The forgeries first: the relay takes a known id as a duplicate.
  for (const auto* e : {&tampered, &bad_sig})
    for (const auto& [url, outcome] : t.publish(*e)) EXPECT_EQ(outcome, PublishOutcome::failed("rejected by relay"));
  // Each of the two URLs must report the event as sent.
  for (const auto& [url, outcome] : t.publish(*ours)) EXPECT_EQ(outcome, PublishOutcome::sent()) << url;

  // Reads the event back through nostr-tools by id, over the other host name, and expects exactly
  // one copy equal in every field.
  auto stored = peer({"query", url("127.0.0.1"), R"({"ids":[")" + ours->id.to_hex() + R"("]})"});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(NostrEvent::from_text(stored[0]), *ours);
}

// A relay that counts answers with the number of all it holds in the
// span, whatever the filter's limit; one that refuses gives no count at
// once, and one that never answers none by the caller's deadline.
TEST_F(RelayEndToEnd, ACountIsExactWhereTheRelayCountsAndNoneElse) {
  const auto sk = secret(0x33);
  const std::string p1(64, '1'), p2(64, '2');
  {
    // Ten kind 1059 events to p1 at 1000 to 1009. Two more at 1004 miss the filter by their p tag
    // or their kind.
    std::ofstream preload(dir_ / "preload.jsonl");
    const auto line = [&](std::uint64_t at, std::uint16_t kind, const std::string& p) {
      auto e = crypto::event::sign_event(sk, at, kind, {{"p", p}}, "at " + std::to_string(at));
      ASSERT_TRUE(e);
      preload << e->to_text() << "\n";
    };
    for (std::uint64_t at = 1000; at < 1010; ++at) line(at, 1059, p1);
    line(1004, 1059, p2);
    line(1004, 1, p1);
  }
  Filter span;
  span.kinds = {1059};
  span.p_tags = {*PubKey::from_hex(p1)};
  // since and until are inclusive, so 1002 to 1006 holds five events, and the count ignores the
  // limit of 2.
  span.since = 1002;
  span.until = 1006;
  span.limit = 2;
  Filter empty_span = span;
  empty_span.since = 2000;
  empty_span.until = 3000;

  // The counting relay gets the same options plus --count. The no-COUNT case runs the relay with
  // no options.
  const std::vector<std::string> lax{"--lax", "0", "--preload", (dir_ / "preload.jsonl").string()};
  std::vector<std::string> counting = lax;
  counting.push_back("--count");
  const struct {
    const char* name;
    std::vector<std::string> relay;
    Filter filter;
    std::optional<std::uint64_t> want;
    bool answers = true;  // else the caller's deadline ends the wait
  } cases[] = {
      {"a span the relay counts", counting, span, 5},
      {"a span it holds nothing of", counting, empty_span, 0},
      {"a relay that does not count", lax, span, std::nullopt},
      {"a relay that knows no COUNT", {}, span, std::nullopt},
      {"a relay that never answers", {"--stall"}, span, std::nullopt, false},
  };
  for (const auto& c : cases) {
    Child relay;
    const int port = start_relay(relay, c.relay);
    ASSERT_GT(port, 0) << c.name;
    // The transport's 120s time-out far outlasts every deadline passed to count, so the per-call
    // deadline decides each wait.
    RealRelayTransport t({url("localhost", port)}, 120s, TrustSet::from_pem({ca_.cert_pem}));
    const auto start = std::chrono::steady_clock::now();
    // Far from each other, and from the port's own time-out.
    const auto deadline = c.answers ? 60s : 1s;
    // The outer optional must be set even when no count is given. The inner one holds the number,
    // or nothing.
    const auto got = t.count(url("localhost", port), c.filter, start + deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    // The relay is stopped before the assertions, because a failing ASSERT would return and leave
    // it running.
    end_child(relay);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    // Answering relays must finish well within 30s. The stalling one must end within its deadline
    // plus kCloseAllowance and five seconds.
    EXPECT_LT(took, c.answers ? 30s : deadline + kCloseAllowance + 5s) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::sys::relay::real
