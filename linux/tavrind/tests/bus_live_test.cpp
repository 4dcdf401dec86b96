// The bus service on a private bus daemon: the harness program serves, and
// busctl and gdbus call it as root and as other uids (setpriv).
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "link_flipper.hpp"
#include "owned_child.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/crypto/crypto.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrin/sys/process.hpp"
#include "tavrind/dbus_service/interface.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = tavrin::primitives::json;
namespace proc = tavrin::sys::process;
using namespace std::chrono_literals;
using tavrin::ipc::testing::OwnedChild;
using tavrin::sys::testing::TempDir;
using tavrin::sys::testing::slurp;
using tavrin::sys::testing::spit;

const char* kName = "org.quorvel.tavrind";
const char* kPath = "/org/quorvel/tavrind";
const char* kIface = "org.quorvel.Tavrin1";

const proc::RealProcessRunner& runner() {
  static const proc::RealProcessRunner r;
  return r;
}

// setpriv's words that run a program as `uid`, ended with the test.
std::vector<std::string> as_uid(std::uint32_t uid) {
  return {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups", "--pdeathsig", "KILL"};
}

proc::Output run(std::vector<std::string> argv, std::optional<std::uint32_t> uid = std::nullopt,
                 std::chrono::milliseconds deadline = 30s) {
  proc::Command c;
  if (uid) {
    c.program = "setpriv";
    c.args = as_uid(*uid);
    c.args.insert(c.args.end(), argv.begin(), argv.end());
  } else {
    c.program = argv.front();
    c.args.assign(argv.begin() + 1, argv.end());
  }
  c.deadline = deadline;
  auto r = runner().run(c);
  if (!r) ADD_FAILURE() << "cannot run " << argv.front() << ": " << r.error().to_string();
  return r ? *r : proc::Output{};
}

std::string sha_hex(std::string_view bytes) {
  const auto d = tavrin::crypto::sha256(bytes);
  return tavrin::sys::fsutil::hex_bytes(std::span<const std::uint8_t>(d.data(), d.size()));
}

// busctl's answer to one method call: the first result, or null when the
// call failed.
json::Value call(std::optional<std::uint32_t> uid, const std::string& method, std::vector<std::string> args = {}) {
  // Generous: a submission hashes its file and waits for the relays.
  std::vector<std::string> argv{"busctl", "--system", "--json=short", "--timeout=120", "call", kName, kPath, kIface, method};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run(argv, uid, 150s);
  if (!out.status.success()) return nullptr;
  auto v = json::parse_value(out.out);
  if (!v || !v->contains("data")) return nullptr;
  return (*v)["data"][0];
}

std::string call_text(std::optional<std::uint32_t> uid, const std::string& method, std::vector<std::string> args = {}) {
  auto v = call(uid, method, std::move(args));
  return v.is_string() ? v.get<std::string>() : v.is_boolean() ? (v.get<bool>() ? "true" : "false") : "<failed>";
}

// How many requests the service holds, as root sees them.
std::size_t stored_requests() {
  return json::parse_value(call_text(0, "ListRequests", {"u", "0"})).value_or(json::Value()).size();
}

// gdbus's error line for a refused call: "NAME: message".
std::string refusal(std::optional<std::uint32_t> uid, const std::string& member, std::vector<std::string> args) {
  std::vector<std::string> argv{"gdbus", "call", "--system", "-d", kName, "-o", kPath, "-m", member};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = run(argv, uid);
  if (out.status.success()) return "<answered> " + out.out;
  const std::string prefix = "Error: GDBus.Error:";
  auto pos = out.err.find(prefix);
  if (pos == std::string::npos) return out.err;
  std::string line = out.err.substr(pos + prefix.size());
  return line.substr(0, line.find('\n'));
}

bool name_owned() {
  auto out = run({"busctl", "--system", "--json=short", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                  "org.freedesktop.DBus", "NameHasOwner", "s", kName});
  return out.status.success() && out.out.find("true") != std::string::npos;
}

class Harness {
 public:
  explicit Harness(std::vector<std::string> args = {}) {
    ::chmod(dir_.path().c_str(), 0755);
    fs::create_directories(root());
    proc::Command c;
    c.program = TAVRIND_BUS_HARNESS;
    c.args = {"--root", root().string(), "--passwd", (dir_ / "passwd").string(), "--group", (dir_ / "group").string(),
              "--snapshot", "1000:1800"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.out = proc::Stdio::Null;
    c.err = proc::Stdio::Inherit;
    spit(dir_ / "passwd", "root:x:0:0::/root:/bin/sh\nkid:x:1000:1000::" + home().string() + ":/bin/sh\n" +
                              "other:x:1001:1001::/nonexistent:/bin/sh\n");
    spit(dir_ / "group", "kid:x:1000:\ntavrin-managed:x:990:kid\n");
    fs::create_directories(home());
    EXPECT_EQ(::chown(home().c_str(), 1000, 1000), 0);
    ::chmod(home().c_str(), 0755);
    auto child = runner().spawn(c);
    if (!child) {
      ADD_FAILURE() << child.error().to_string();
      return;
    }
    child_ = OwnedChild(std::move(*child));
    for (int i = 0; i < 200 && !name_owned(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_TRUE(name_owned()) << "the harness never took the name";
  }
  ~Harness() {
    child_.reset();
    // The next test's harness needs the name.
    for (int i = 0; i < 200 && name_owned(); ++i) std::this_thread::sleep_for(25ms);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  fs::path root() const { return dir_ / "root"; }
  fs::path dir() const { return dir_.path(); }
  fs::path home() const { return dir_ / "home"; }
  proc::Child& child() { return *child_; }

  // The payloads handed to the relays, in order.
  std::vector<json::Value> published() const {
    std::vector<json::Value> out;
    std::ifstream in(root() / "published.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse_value(line).value());
    return out;
  }
  // The stored record of a request.
  json::Value stored(const std::string& id) const {
    for (const auto& e : fs::directory_iterator(root() / "pending")) {
      // Each file wraps the record's text: {"id": …, "json": "<record>"}.
      auto v = json::parse_value(slurp(e.path()));
      if (!v || !v->is_object() || v->value("id", "") != id) continue;
      return json::parse_value(v->value("json", "")).value_or(nullptr);
    }
    return nullptr;
  }
  std::string file(const std::string& name, const std::string& body, mode_t mode, uid_t owner) const {
    const fs::path p = home() / name;
    fs::create_directories(p.parent_path());
    spit(p, body);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    ::chmod(p.c_str(), mode);
    return p.string();
  }

 private:
  TempDir dir_;
  OwnedChild child_;
};

class BusLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for setpriv";
    // Under CTest the fixture starts one bus per CTest run, in a directory
    // named after that run's process, so that two runs on one build tree
    // never share (or stop) each other's bus.
    if (const char* runs = getenv("TAVRIND_BUS_RUNS")) {
      const fs::path socket = fs::path(runs) / ("ctest-" + std::to_string(::getppid())) / "system_bus_socket";
      if (!fs::exists(socket)) GTEST_SKIP() << "no private bus at " << socket;
      setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    }
    if (!getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "no private bus";
  }
};

TEST_F(BusLive, IntrospectionListsFiveMethodsThreeSignalsNoProperty) {
  Harness h;
  auto out = run({"busctl", "--system", "--json=short", "call", kName, kPath, "org.freedesktop.DBus.Introspectable",
                  "Introspect"});
  ASSERT_TRUE(out.status.success()) << out.err;
  const std::string xml = json::parse_value(out.out).value()["data"][0].get<std::string>();
  const auto start = xml.find("<interface name=\"org.quorvel.Tavrin1\">");
  ASSERT_NE(start, std::string::npos);
  const std::string ours = xml.substr(start, xml.find("</interface>", start) - start);
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto p = ours.find(what); p != std::string::npos; p = ours.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<method name="), 5u);
  EXPECT_EQ(count("<signal name="), 3u);
  EXPECT_EQ(count("<property"), 0u);
  EXPECT_EQ(count("<!--"), 5u);
  for (const char* m : {"SubmitRequest", "QueryStatus", "ListRequests", "CancelRequest", "TimeLeft"}) {
    const auto at = ours.find(std::string("<method name=\"") + m + "\"");
    ASSERT_NE(at, std::string::npos) << m;
    EXPECT_NE(ours.rfind("-->", at), std::string::npos) << m;
  }
  for (const char* arg : {"<arg name=\"op\" type=\"s\" direction=\"in\"/>",
                          "<arg name=\"params_json\" type=\"s\" direction=\"in\"/>",
                          "<arg name=\"limit\" type=\"u\" direction=\"in\"/>", "<arg type=\"b\" direction=\"out\"/>",
                          "<arg name=\"locked\" type=\"b\"/>", "<arg name=\"reason_json\" type=\"s\"/>",
                          "<arg name=\"time_left_json\" type=\"s\"/>", "<arg name=\"status_json\" type=\"s\"/>"})
    EXPECT_NE(ours.find(arg), std::string::npos) << arg;
  // Results carry no name.
  EXPECT_EQ(count("<arg type="), 5u);
}

TEST_F(BusLive, RefusalTable) {
  const std::string inv = "org.freedesktop.DBus.Error.InvalidArgs: ", failed = "org.freedesktop.DBus.Error.Failed: ";
  const std::string submit = std::string(kIface) + ".SubmitRequest";
  {
    Harness h;
    EXPECT_EQ(refusal(1000, submit, {"install.apk", "{}"}), inv + "unknown op: install.apk");
    EXPECT_EQ(refusal(1000, submit, {"Time.extend", "{}"}), inv + "unknown op: Time.extend");
    EXPECT_EQ(refusal(1000, submit, {std::string(100000, 'o'), "{}"}),
              inv + "unknown op: " + std::string(64, 'o') + "\u2026");
    EXPECT_EQ(refusal(1000, submit, {"time.extend", "{"}).rfind(inv + "params: ", 0), 0u);
    EXPECT_EQ(refusal(1000, submit, {"time.extend", "[1]"}), failed + "invalid request: params must be a JSON object");
    EXPECT_EQ(refusal(1000, submit, {"time.extend", "5"}), failed + "invalid request: params must be a JSON object");
    // Refused before it is read, however it is written.
    const std::string huge = "[" + std::string(8192, ' ') + "]";
    EXPECT_EQ(refusal(1000, submit, {"time.extend", huge}),
              inv + "params: 8194 bytes, more than the 8192 a request may carry");
    // Another account may not speak for the child.
    EXPECT_EQ(refusal(1001, submit, {"time.extend", "{}"}),
              failed + "only a managed child's account can send requests to the guardian");
    EXPECT_EQ(refusal(1000, std::string(kIface) + ".timeleft", {}).rfind("org.freedesktop.DBus.Error.UnknownMethod", 0), 0u);
    auto wrong = run({"busctl", "--system", "call", kName, kPath, kIface, "ListRequests", "s", "x"}, 1000);
    EXPECT_FALSE(wrong.status.success());
    EXPECT_NE(wrong.err.find("Invalid arguments 's' to call org.quorvel.Tavrin1.ListRequests(), expecting 'u'."),
              std::string::npos)
        << wrong.err;
    EXPECT_EQ(refusal(1000, "org.freedesktop.DBus.Properties.Get", {kIface, "TimeLeft"})
                  .rfind("org.freedesktop.DBus.Error.UnknownProperty", 0),
              0u);
    auto all = run({"busctl", "--system", "--json=short", "call", kName, kPath, "org.freedesktop.DBus.Properties",
                    "GetAll", "s", kIface}, 1000);
    EXPECT_EQ(all.out, "{\"type\":\"a{sv}\",\"data\":[{}]}\n");
    EXPECT_TRUE(h.published().empty());
    EXPECT_EQ(call_text(0, "QueryStatus", {"s", ""}), "[]");
  }
  Harness unpaired({"--unpaired"});
  EXPECT_EQ(refusal(1000, submit, {"install.apk", "{}"}), inv + "unknown op: install.apk");
  EXPECT_EQ(refusal(1000, submit, {"time.extend", "{}"}),
            failed + "Tavrin isn't connected to a phone guardian yet — ask your parent to connect their phone "
                "(Connect a "
                     "phone, in Tavrin's console) to send this request.");
  EXPECT_EQ(call_text(1000, "ListRequests", {"u", "0"}), "[]");
  EXPECT_EQ(call_text(1000, "CancelRequest", {"s", std::string(64, 'a')}), "false");
  EXPECT_EQ(call_text(1000, "TimeLeft"),
            R"({"effective_seconds":1800,"schedule_seconds":-1,"budget_seconds":1800,"extension_seconds":0,"locked":false,"offline":false,"budget_day_seconds":1800,"budget_week_seconds":-1})");
}

// One call of `member` with string arguments, from a connection of its own;
// its reply as text: "s:…", "b:…" or "e:NAME: message".
std::string fresh_call(const char* iface, const char* member, const std::vector<std::string>& args) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return "<no bus>";
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, kName, kPath, iface, member);
  for (const auto& a : args)
    if (r >= 0) r = sd_bus_message_append_basic(call, 's', a.c_str());
  // Generous: a message as large as the bus allows may wait behind others.
  if (r >= 0) r = sd_bus_call(bus, call, 120'000'000, &err, &reply);
  std::string out;
  const char* s = nullptr;
  int b = 0;
  if (r < 0)
    out = std::string("e:") + (err.name ? err.name : "?") + ": " + (err.message ? err.message : "");
  else if (sd_bus_message_has_signature(reply, "b") > 0 && sd_bus_message_read(reply, "b", &b) >= 0)
    out = std::string("b:") + (b ? "true" : "false");
  else if (sd_bus_message_read(reply, "s", &s) >= 0)
    out = std::string("s:") + s;
  sd_bus_error_free(&err);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(bus);
  return out;
}

// Calls whose arguments no method takes, as large as the bus lets a message
// be, each from a fresh connection: each gets the answer that needs no
// state, a refusal that does not repeat the argument whole, and the service
// goes on serving.
TEST_F(BusLive, CallsLargerThanAnyMethodTakesAreAnsweredAsTheyAreRead) {
  Harness h;
  const std::string big(24 << 20, 'x');
  const std::string shown = std::string(64, 'x') + "\u2026";
  const std::string props = "org.freedesktop.DBus.Properties";
  const std::string unknown_property = "e:org.freedesktop.DBus.Error.UnknownProperty: Unknown interface ";
  const struct {
    std::string iface, member;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {kIface, "SubmitRequest", {"time.extend", big},
       "e:org.freedesktop.DBus.Error.InvalidArgs: params: 25165824 bytes, more than the 8192 a request may carry"},
      {kIface, "SubmitRequest", {big, "{}"}, "e:org.freedesktop.DBus.Error.InvalidArgs: unknown op: " + shown},
      {kIface, "QueryStatus", {big}, "s:[]"},
      {kIface, "CancelRequest", {big}, "b:false"},
      {props, "Get", {big, "TimeLeft"}, unknown_property + shown + " or property TimeLeft."},
      {props, "Get", {kIface, big}, unknown_property + kIface + " or property " + shown + "."},
      {props, "GetAll", {big}, "e:org.freedesktop.DBus.Error.UnknownInterface: Unknown interface '" + shown + "'."},
  };
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases)
      EXPECT_EQ(fresh_call(c.iface.c_str(), c.member.c_str(), c.args), c.want) << c.member << " " << c.args[0].substr(0, 20);
  // Names of a possible size still reach the bus library's own answers.
  EXPECT_EQ(fresh_call(props.c_str(), "Get", {kIface, "TimeLeft"}),
            unknown_property + kIface + " or property TimeLeft.");
  EXPECT_EQ(call_text(1000, "ListRequests", {"u", "0"}), "[]");
  EXPECT_TRUE(h.published().empty());
}

// The service's RequestUpdated signals, over a connection of the test's
// own whose match is in place once the constructor returns.
class UpdateWatch {
 public:
  UpdateWatch() {
    if (sd_bus_open_system(&bus_) < 0 ||
        sd_bus_add_match(bus_, nullptr, "type='signal',interface='org.quorvel.Tavrin1',member='RequestUpdated'",
                         on_signal, this) < 0)
      ADD_FAILURE() << "cannot watch the signals";
  }
  ~UpdateWatch() { sd_bus_flush_close_unref(bus_); }
  UpdateWatch(const UpdateWatch&) = delete;
  UpdateWatch& operator=(const UpdateWatch&) = delete;

  // Every (req_id, status_json) received, waiting up to `wait` for `n`.
  std::vector<std::pair<std::string, std::string>> until(std::size_t n, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (bus_ && got_.size() < n && std::chrono::steady_clock::now() < deadline) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus_, 50'000);
    }
    return got_;
  }

 private:
  static int on_signal(sd_bus_message* m, void* self, sd_bus_error*) {
    const char* id = nullptr;
    const char* status = nullptr;
    if (sd_bus_message_read(m, "ss", &id, &status) >= 0) static_cast<UpdateWatch*>(self)->got_.emplace_back(id, status);
    return 0;
  }
  sd_bus* bus_ = nullptr;
  std::vector<std::pair<std::string, std::string>> got_;
};

TEST_F(BusLive, RequestsAreScopedToTheirCaller) {
  Harness h;
  UpdateWatch watch;
  const std::string id = call_text(1000, "SubmitRequest", {"ss", "time.extend", R"({"minutes":15})"});
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
  auto views = json::parse_value(call_text(1000, "QueryStatus", {"s", id})).value_or(json::Value::array());
  EXPECT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["state"], "pending");
  EXPECT_EQ(views[0]["detail"], "waiting for approval");
  EXPECT_EQ(call_text(1001, "QueryStatus", {"s", id}), "[]");
  EXPECT_EQ(json::parse_value(call_text(0, "QueryStatus", {"s", id})).value().size(), 1u);
  std::string upper = id;
  for (auto& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  if (upper != id) {
    EXPECT_EQ(call_text(1000, "QueryStatus", {"s", upper}), "[]");
  }
  EXPECT_EQ(call_text(1001, "ListRequests", {"u", "0"}), "[]");

  EXPECT_EQ(call_text(1001, "CancelRequest", {"s", id}), "false");
  EXPECT_EQ(call_text(1000, "CancelRequest", {"s", id}), "true");
  EXPECT_EQ(call_text(1000, "CancelRequest", {"s", id}), "false");
  // Two updates, and (within a short look) no third.
  watch.until(2, 20s);
  const auto signals = watch.until(3, 300ms);
  ASSERT_EQ(signals.size(), 2u);
  for (const auto& [req_id, status] : signals) EXPECT_EQ(req_id, id);
  EXPECT_NE(signals[0].second.find("\"state\":\"pending\",\"detail\":\"waiting for approval\""), std::string::npos)
      << signals[0].second;
  EXPECT_NE(signals[1].second.find("\"state\":\"cancelled\""), std::string::npos) << signals[1].second;

  const std::string unknown =
      R"({"effective_seconds":0,"schedule_seconds":0,"budget_seconds":0,"extension_seconds":0,"locked":true,"reason":"unknown","offline":true,"budget_day_seconds":-1,"budget_week_seconds":-1})";
  EXPECT_NE(call_text(1000, "TimeLeft"), unknown);
  EXPECT_EQ(json::parse_value(call_text(1000, "TimeLeft")).value()["effective_seconds"], 1800);
  EXPECT_EQ(call_text(1001, "TimeLeft"), unknown);
  EXPECT_EQ(call_text(0, "TimeLeft"), unknown);
}

TEST_F(BusLive, ExecAllowChecksTheFileAsTheCaller) {
  Harness h;
  const auto game = h.file("Games/My Game!.x86_64", "game bytes", 0755, 1000);
  const auto secret = h.file("secret.bin", "root only", 0600, 0);
  ::symlink(game.c_str(), (h.home() / "link").c_str());
  const std::string failed = "org.freedesktop.DBus.Error.Failed: can't approve this file: ";
  const std::string submit = std::string(kIface) + ".SubmitRequest";
  auto params = [](const std::string& p) { return json::dump(json::Value{{"path", p}}); };
  EXPECT_EQ(refusal(1000, submit, {"exec.allow", params(h.home().string() + "/../passwd")}),
            failed + "the path contains '..'");
  EXPECT_EQ(refusal(1000, submit, {"exec.allow", params("/etc/passwd")}), failed + "the file is outside your home folder");
  EXPECT_EQ(refusal(1000, submit, {"exec.allow", params(secret)}), failed + "you don't have read access to that file");
  EXPECT_EQ(refusal(1000, submit, {"exec.allow", params((h.home() / "link").string())}),
            failed + "that isn't a regular file");
  EXPECT_TRUE(h.published().empty());

  json::Value sent = {{"path", game}, {"name", "evil"}, {"sha256", std::string(64, '0')}, {"size", 1}, {"origin", "x"}};
  const std::string id = call_text(1000, "SubmitRequest", {"ss", "exec.allow", json::dump(sent)});
  ASSERT_EQ(id.size(), 64u) << id;
  auto pub = h.published();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(json::dump(pub[0]["params"]),
            R"({"name":"My Game","sha256":")" + sha_hex("game bytes") + R"(","size":10})");
  EXPECT_EQ(h.stored(id)["source_path"], game);
}

TEST_F(BusLive, ALinkRaceNeverHashesAFileTheCallerCannotRead) {
  Harness h;
  const std::string mine = "child's own bytes", theirs = "root only bytes";
  // A root-only directory holding the same name, and a root-only file.
  const fs::path vault = h.root() / "vault";
  fs::create_directories(vault / "dir");
  spit(vault / "dir" / "run", theirs);
  spit(vault / "flip", theirs);
  ::chmod((vault / "dir" / "run").c_str(), 0644);
  ::chmod((vault / "flip").c_str(), 0644);
  ::chmod(vault.c_str(), 0700);
  h.file("dir/run", mine, 0644, 1000);
  h.file("flip", mine, 0644, 1000);
  const fs::path dir = h.home() / "dir", flip = h.home() / "flip";

  std::optional<tavrind::testing::LinkFlipper> flipper;
  flipper.emplace(h.home(), vault, "dir", "flip");
  int accepted = 0;
  for (int i = 0; i < 30; ++i) {
    const auto path = (i % 2 ? dir / "run" : flip).string();
    const std::string id = call_text(1000, "SubmitRequest", {"ss", "exec.allow", json::dump(json::Value{{"path", path}})});
    if (id.size() == 64) ++accepted;
  }
  flipper.reset();
  for (const auto& p : h.published()) {
    EXPECT_EQ(p["params"]["sha256"], sha_hex(mine)) << json::dump(p);
    EXPECT_NE(p["params"]["sha256"], sha_hex(theirs));
  }
  EXPECT_EQ(h.published().size(), static_cast<std::size_t>(accepted));
}

TEST_F(BusLive, ASlowPublishNeverDelaysTimeLeft) {
  Harness h({"--publish-delay-ms", "5000"});
  std::atomic<bool> submitted{false};
  std::string id;
  std::thread slow([&] {
    id = call_text(1000, "SubmitRequest", {"ss", "time.extend", "{}"});
    submitted = true;
  });
  // The submission is stored before it is published: from then on it
  // waits for the relays.
  for (int i = 0; i < 400 && stored_requests() == 0; ++i)
    std::this_thread::sleep_for(25ms);
  const auto timed = [](const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::steady_clock::now() - t0;
  };
  std::string view;
  const auto took = timed([&] { view = call_text(1000, "TimeLeft"); });
  EXPECT_FALSE(submitted.load());
  // The same client's call of the bus daemon's own GetId, as a loaded
  // machine starts and runs it now.
  const auto reference = timed([] {
    EXPECT_TRUE(run({"busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus", "GetId"},
                    1000)
                    .status.success());
  });
  EXPECT_LT(took, reference + 3s);
  EXPECT_NE(view.find("\"effective_seconds\":1800"), std::string::npos) << view;
  slow.join();
  EXPECT_EQ(id.size(), 64u) << id;
}

// Times another user's TimeLeft, over a connection of its own, while the
// test loads the service, and beside it the bus daemon's own GetId over
// another connection of the same user's: a loaded machine stretches both
// alike, and what the service adds is the difference. `stop()` ends the
// timing and gives the longest call of each.
class TimeLeftTimer {
 public:
  TimeLeftTimer(fs::path stop_file, std::uint32_t uid) : stop_(std::move(stop_file)) {
    service_.thread =
        std::thread([this, uid] { service_.out = run({TAVRIND_BUS_TIMER, stop_.string(), "300"}, uid, 330s); });
    bus_.thread =
        std::thread([this, uid] { bus_.out = run({TAVRIND_BUS_TIMER, stop_.string(), "300", "bus"}, uid, 330s); });
  }
  ~TimeLeftTimer() {
    if (service_.thread.joinable()) stop();
  }
  struct Figures {
    long calls = 0, failed = 0, max_ms = -1;
    // The bus daemon's GetId, timed alongside.
    long bus_calls = 0, bus_failed = 0, bus_max_ms = -1;
  };
  Figures stop() {
    spit(stop_, "");
    service_.thread.join();
    bus_.thread.join();
    Figures f;
    if (std::sscanf(service_.out.out.c_str(), "calls=%ld failed=%ld max_ms=%ld", &f.calls, &f.failed, &f.max_ms) != 3)
      ADD_FAILURE() << "timer: " << service_.out.out << service_.out.err;
    if (std::sscanf(bus_.out.out.c_str(), "calls=%ld failed=%ld max_ms=%ld", &f.bus_calls, &f.bus_failed,
                    &f.bus_max_ms) != 3)
      ADD_FAILURE() << "bus timer: " << bus_.out.out << bus_.out.err;
    // The reference was measured, every call of it answered.
    EXPECT_GE(f.bus_calls, 1);
    EXPECT_EQ(f.bus_failed, 0) << bus_.out.out;
    return f;
  }

 private:
  struct Timing {
    proc::Output out;
    std::thread thread;
  };
  fs::path stop_;
  Timing service_, bus_;
};

// Whether the worst TimeLeft is within half a second of the bus daemon's
// own worst round trip in the same run.
testing::AssertionResult near_the_bus(const TimeLeftTimer::Figures& f) {
  if (f.max_ms < f.bus_max_ms + 500) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "TimeLeft took at worst " << f.max_ms << " ms, the bus daemon's own GetId "
                                     << f.bus_max_ms << " ms";
}

// `busctl call` of SubmitRequest as the uid, left running.
OwnedChild submit_in_background(std::uint32_t uid, const std::string& op, const std::string& params) {
  proc::Command c;
  c.program = "setpriv";
  c.args = as_uid(uid);
  for (const std::string word :
       {"busctl", "--system", "--timeout=300", "call", kName, kPath, kIface, "SubmitRequest", "ss"})
    c.args.push_back(word);
  c.args.push_back(op);
  c.args.push_back(params);
  c.out = proc::Stdio::Null;
  c.err = proc::Stdio::Null;
  auto child = runner().spawn(c);
  if (!child) ADD_FAILURE() << child.error().to_string();
  return child ? OwnedChild(std::move(*child)) : OwnedChild();
}

TEST_F(BusLive, SixtyFourSlowSubmissionsNeverDelayAnotherUsersTimeLeft) {
  // Each publication hangs as long as an unanswering relay holds one.
  Harness h({"--publish-delay-ms", "16000", "--snapshot", "1001:900"});
  std::vector<OwnedChild> submissions;
  for (int i = 0; i < 64; ++i) submissions.push_back(submit_in_background(1000, "time.extend", "{}"));
  // All 64 reach the service: its first ones are stored while they publish.
  for (int i = 0; i < 400 && stored_requests() < 4; ++i)
    std::this_thread::sleep_for(25ms);
  TimeLeftTimer timer(h.dir() / "stop", 1001);
  std::this_thread::sleep_for(8s);
  const auto figures = timer.stop();
  EXPECT_GE(figures.calls, 10);
  EXPECT_EQ(figures.failed, 0);
  EXPECT_TRUE(near_the_bus(figures)) << "another user's TimeLeft waited behind the submissions";
  // They were held, not turned away: every one still waits for its reply.
  std::size_t waiting = 0;
  for (auto& c : submissions)
    if (c && c->try_wait() == proc::Child::State::Running) ++waiting;
  EXPECT_EQ(waiting, submissions.size());
  EXPECT_GE(stored_requests(), 4u);
}

// One account keeping many quick calls in flight on many connections of
// its own, run as `uid` by tavrind-bus-load; `stop()` ends it and gives its
// figures.
class Flood {
 public:
  Flood(const fs::path& dir, std::uint32_t uid, int connections, int in_flight)
      : ready_(dir / "flood" / "ready"), stop_(dir / "flood" / "stop") {
    // The account writes its ready file here.
    fs::create_directories(dir / "flood");
    EXPECT_EQ(::chown((dir / "flood").c_str(), uid, uid), 0);
    thread_ = std::thread([=, this] {
      out_ = run({TAVRIND_BUS_LOAD, std::to_string(connections), std::to_string(in_flight), ready_.string(),
                  stop_.string(), "120"},
                 uid, 150s);
    });
  }
  ~Flood() {
    if (thread_.joinable()) stop();
  }
  // Every connection has all its calls out.
  bool ready(std::chrono::seconds within) const {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (fs::exists(ready_)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  struct Figures {
    long connections = 0, answered = 0, failed = -1, fallback = -1;
  };
  Figures stop() {
    spit(stop_, "");
    thread_.join();
    Figures f;
    if (std::sscanf(out_.out.c_str(), "connections=%ld answered=%ld failed=%ld fallback=%ld", &f.connections,
                    &f.answered, &f.failed, &f.fallback) != 4)
      ADD_FAILURE() << "load: " << out_.out << out_.err;
    return f;
  }

 private:
  fs::path ready_, stop_;
  proc::Output out_;
  std::thread thread_;
};

// 128 connections of one account with 128 TimeLeft calls waiting on each
// (what a system bus lets one user keep): another account's TimeLeft is
// still answered within half a second, every time, and the flood itself is
// served all along, each call with the account's own view, none turned
// away with the fail-safe one.
TEST_F(BusLive, OneAccountsFloodOfQuickCallsNeverDelaysAnotherUsersTimeLeft) {
  Harness h({"--snapshot", "1001:900"});
  Flood flood(h.dir(), 1000, 128, 128);
  ASSERT_TRUE(flood.ready(60s)) << "the flood never got its calls out";
  std::this_thread::sleep_for(1s);
  TimeLeftTimer timer(h.dir() / "stop", 1001);
  std::this_thread::sleep_for(8s);
  const auto figures = timer.stop();
  const auto load = flood.stop();
  EXPECT_GE(figures.calls, 10);
  EXPECT_EQ(figures.failed, 0);
  EXPECT_TRUE(near_the_bus(figures)) << "another user's TimeLeft waited behind the flood";
  EXPECT_EQ(load.connections, 128);
  EXPECT_EQ(load.failed, 0);
  EXPECT_EQ(load.fallback, 0);
  EXPECT_GT(load.answered, 128 * 16) << "the flood was not served while it lasted";
}

TEST_F(BusLive, LargeCandidatesAreHashedInBoundedMemory) {
  Harness h({"--snapshot", "1001:900"});
  // Eight sparse files of the largest size taken: no disk space, 8 GiB to
  // read.
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    const auto p = h.file("big" + std::to_string(i) + ".bin", "", 0755, 1000);
    ASSERT_EQ(::truncate(p.c_str(), std::int64_t{1} << 30), 0);
    paths.push_back(p);
  }
  TimeLeftTimer timer(h.dir() / "stop", 1001);
  std::vector<std::string> ids(paths.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < paths.size(); ++i)
    callers.emplace_back([&, i] {
      ids[i] = call_text(1000, "SubmitRequest", {"ss", "exec.allow", json::dump(json::Value{{"path", paths[i]}})});
    });
  for (auto& t : callers) t.join();
  const auto figures = timer.stop();
  EXPECT_EQ(figures.failed, 0);
  EXPECT_TRUE(near_the_bus(figures)) << "another user's TimeLeft waited behind the hashing";

  const auto zeros = [] {
    tavrin::crypto::Sha256Stream d;
    const std::string block(1 << 20, '\0');
    for (int i = 0; i < 1024; ++i) d.update(block);
    return tavrin::sys::fsutil::hex_bytes(std::span<const std::uint8_t>(d.finish()));
  }();
  for (const auto& id : ids) EXPECT_EQ(id.size(), 64u) << id;
  for (const auto& p : h.published()) {
    EXPECT_EQ(p["params"]["sha256"], zeros);
    EXPECT_EQ(p["params"]["size"], std::uint64_t{1} << 30);
  }
  const std::string status = slurp(fs::path("/proc") / std::to_string(h.child().pid()) / "status");
  std::smatch hwm;
  ASSERT_TRUE(std::regex_search(status, hwm, std::regex("VmHWM:\\s+(\\d+) kB"))) << status;
  EXPECT_LT(std::stol(hwm[1]), 64 * 1024) << "peak resident kB";
}

// The service in this process: each client connection is named once and
// remembered while it lasts, and forgotten once the bus says it has gone.
TEST_F(BusLive, ANamedConnectionIsForgottenOnceItsNameIsGone) {
  auto served = tavrind::dbus_service::serve(nullptr, tavrind::dbus_service::make_snapshots());
  ASSERT_TRUE(served) << served.error();
  auto& service = **served;
  const auto known = [&] {
    std::promise<std::size_t> n;
    service.post([&](sd_bus* b) { n.set_value(b ? service.callers().known() : 0); });
    return n.get_future().get();
  };
  const auto settles_at = [&](std::size_t want) {
    for (int i = 0; i < 200 && known() != want; ++i) std::this_thread::sleep_for(25ms);
    return known();
  };
  std::vector<sd_bus*> clients(12, nullptr);
  for (auto& c : clients) {
    ASSERT_GE(sd_bus_open_system(&c), 0);
    for (int i = 0; i < 3; ++i) {
      sd_bus_message* reply = nullptr;
      EXPECT_GE(sd_bus_call_method(c, kName, kPath, kIface, "TimeLeft", nullptr, &reply, ""), 0);
      sd_bus_message_unref(reply);
    }
  }
  EXPECT_EQ(known(), clients.size());
  for (std::size_t i = 0; i < clients.size() / 2; ++i) clients[i] = sd_bus_flush_close_unref(clients[i]);
  EXPECT_EQ(settles_at(clients.size() / 2), clients.size() / 2);
  for (auto& c : clients) c = sd_bus_flush_close_unref(c);
  EXPECT_EQ(settles_at(0), 0u);
}

// Fresh connections, four at a time, each with one call as large as the bus
// lets a message be, of every kind answered without state, while other
// fresh connections ask TimeLeft: the book that holds calls until their
// senders are named never holds the large ones (only their small replies
// wait for a name), so they never fill it and stop the reading of other
// callers' calls. Every call gets its answer.
TEST_F(BusLive, LargeCallsFromFreshConnectionsAreNeverHeldWhileTheirSendersAreNamed) {
  auto served = tavrind::dbus_service::serve(nullptr, tavrind::dbus_service::make_snapshots());
  ASSERT_TRUE(served) << served.error();
  auto& service = **served;
  const std::string big(24 << 20, 'x');
  const struct {
    const char* member;
    std::vector<std::string> args;
    const char* error;  // the refusal's name; null for an answer
  } cases[] = {
      {"SubmitRequest", {"time.extend", big}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"SubmitRequest", {big, "{}"}, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"QueryStatus", {big}, nullptr},
      {"CancelRequest", {big}, nullptr},
  };
  // Whether one call got the reply it should: the refusal named, or an
  // answer.
  const auto ask = [](const char* member, const std::vector<std::string>& args, const char* error) {
    const std::string reply = fresh_call(kIface, member, args);
    return error ? reply.rfind(std::string("e:") + error + ":", 0) == 0
                 : reply.rfind("s:", 0) == 0 || reply.rfind("b:", 0) == 0;
  };
  std::atomic<int> wrong{0};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[(i + t) % std::size(cases)];
        if (!ask(c.member, c.args, c.error)) ++wrong;
      }
    });
  int small = 0;
  std::thread timer([&] {
    while (flooding) {
      if (!ask("TimeLeft", {}, nullptr)) ++wrong;
      ++small;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (auto& s : senders) s.join();
  flooding = false;
  timer.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(small, 0);
  std::promise<std::size_t> most;
  service.post([&](sd_bus* b) { most.set_value(b ? service.callers().most_held_bytes() : SIZE_MAX); });
  // Small replies and small calls only: far below one large argument, and
  // below the bound that stops reading.
  EXPECT_LT(most.get_future().get(), std::size_t{1} << 20);
}

// Whether `pid` has ended (gone, or a zombie no one has reaped yet) within
// ten seconds.
bool ends(pid_t pid) {
  for (int i = 0; i < 400; ++i) {
    const std::string stat = slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 4, ") Z ") == 0) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The harness started by a shell that ignores SIGTERM (which the harness
// would inherit) and then waits: the harness ends on SIGTERM all the same,
// and on its own when its starter is killed.
TEST_F(BusLive, TheHarnessEndsOnSigtermAndWithItsStarter) {
  for (const bool kill_starter : {false, true}) {
    SCOPED_TRACE(kill_starter ? "starter killed" : "SIGTERM");
    TempDir dir;
    fs::create_directories(dir / "root");
    proc::Command c;
    c.program = "sh";
    c.args = {"-c", "trap '' TERM; \"$0\" --root \"$1\" & echo $! > \"$2\"; exec sleep 600", TAVRIND_BUS_HARNESS,
              (dir / "root").string(), (dir / "pid").string()};
    c.out = proc::Stdio::Null;
    auto spawned = runner().spawn(c);
    ASSERT_TRUE(spawned) << spawned.error().to_string();
    OwnedChild starter(std::move(*spawned));
    for (int i = 0; i < 200 && !name_owned(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(name_owned());
    const pid_t harness = std::stoi(slurp(dir / "pid"));
    if (kill_starter)
      starter.reset();
    else
      ASSERT_EQ(::kill(harness, SIGTERM), 0);
    const bool ended = ends(harness);
    EXPECT_TRUE(ended);
    if (!ended) ::kill(harness, SIGKILL);
    for (int i = 0; i < 200 && name_owned(); ++i) std::this_thread::sleep_for(25ms);
  }
}

TEST_F(BusLive, LosingTheBusLeavesTheHarnessRunning) {
  // A bus of this test's own, so the shared one stays up.
  TempDir bus_dir;
  ::chmod(bus_dir.path().c_str(), 0755);
  const fs::path dir = bus_dir / "bus";
  // However the test ends, its bus is stopped and the shared one used again.
  struct Restore {
    std::string address;
    fs::path dir;
    ~Restore() {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
      run({"sh", TAVRIND_BUS_FIXTURE, "stop", dir.string()});
    }
  } restore{getenv("DBUS_SYSTEM_BUS_ADDRESS"), dir};
  ASSERT_TRUE(run({"sh", TAVRIND_BUS_FIXTURE, "start", dir.string()}).status.success());
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "system_bus_socket").string()).c_str(), 1);
  {
    Harness h;
    EXPECT_EQ(call_text(1000, "ListRequests", {"u", "0"}), "[]");
    const pid_t bus_pid = std::stoi(slurp(dir / "pid"));
    ASSERT_EQ(::kill(bus_pid, SIGKILL), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(h.child().try_wait(), proc::Child::State::Running);
  }
}

}  // namespace
