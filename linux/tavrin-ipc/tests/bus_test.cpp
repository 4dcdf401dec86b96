// The client against a fake daemon on a private system bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "fake_daemon.hpp"
#include "private_bus.hpp"
#include "tavrin/ipc/real.hpp"
#include "tavrin/primitives/threads.hpp"

namespace tavrin::ipc {
namespace {

using client::Lagged;
using client::Received;
using error::IpcError;
using real::RealTavrindClient;

// Upper bound on every wait for an event, so a missing event fails the test instead of hanging it.
constexpr std::chrono::seconds kWait{10};

// Builds the signal text for one request status with a fixed op and creation time; the state word
// goes in as given, so a case can send a word the reader refuses, such as "Pending".
std::string status_json(const std::string& id, const std::string& state = "enacted") {
  return R"({"req_id":")" + id + R"(","op":"time.extend","state":")" + state + R"(","created_at":5})";
}

// The parsed form that status_json gives with the same id and default state: op TimeExtend, no
// detail and created_at 5, so a comparison checks the whole text-to-view path.
dto::RequestStatusView status_view(const std::string& id, dto::ReqState state = dto::ReqState::Enacted) {
  return dto::RequestStatusView{id, dto::Op::TimeExtend, state, std::nullopt, 5};
}

// Waits at most kWait and throws unless a DaemonEvent arrived; a Lagged report or a closed channel
// in its place also fails the test, which makes an unexpected lag visible.
dto::DaemonEvent next_event(client::EventReceiver& rx) {
  auto r = rx.recv_for(kWait);
  if (!r) throw std::runtime_error("no event in time");
  auto* e = std::get_if<dto::DaemonEvent>(&*r);
  if (!e) throw std::runtime_error("not an event");
  return *e;
}

// Members are built in declaration order: the private bus first, then the fake daemon on it, and
// the client only once both exist; they are torn down in reverse.
class BusTest : public ::testing::Test {
 protected:
  testing::PrivateBus bus;
  testing::FakeDaemon fake;
  RealTavrindClient client = connect();

  // Turns a failed connect into an exception, so the fixture fails loudly instead of holding an
  // empty client.
  static RealTavrindClient connect() {
    auto c = RealTavrindClient::connect();
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }
};

// 600 and -1 are what the fake daemon's default TimeLeft reply reads as; an empty object lacks the
// required keys, so the client reports an Io error with the "bad time-left json: " prefix.
TEST_F(BusTest, TimeLeftReadsTheReplyAndRefusesAnUnreadableOne) {
  auto v = client.time_left();
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->effective_seconds, 600);
  EXPECT_EQ(v->budget_day_seconds, -1);

  fake.set_reply("TimeLeft", "{}");
  auto bad = client.time_left();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IpcError::Io);
  EXPECT_TRUE(bad.error().to_string().starts_with("io error: bad time-left json: ")) << bad.error().to_string();
}

// The daemon's own refusals come back in its words, over the real bus.
TEST_F(BusTest, ErrorRepliesKeepTheDaemonsSentence) {
  // The Failed and InvalidArgs names keep the message as a refusal, AccessDenied counts as the
  // daemon being away, and only a name ending in ".NotFound" is NotFound; "x.FileNotFound" is not.
  const std::tuple<const char*, const char*, IpcError::Kind> cases[] = {
      {"org.freedesktop.DBus.Error.Failed", "not paired", IpcError::Refused},
      {"org.freedesktop.DBus.Error.InvalidArgs", "unknown op: install.apk", IpcError::Refused},
      {"org.freedesktop.DBus.Error.AccessDenied", "no", IpcError::DaemonUnavailable},
      {"x.NotFound", "gone", IpcError::NotFound},
      {"x.FileNotFound", "gone", IpcError::DaemonUnavailable},
  };
  // Both methods are set to fail the same way, so the mapping is checked on each call path.
  for (const auto& [name, message, kind] : cases) {
    fake.set_error("TimeLeft", name, message);
    fake.set_error("SubmitRequest", name, message);
    EXPECT_EQ(client.time_left().error().kind, kind) << name;
    auto s = client.submit_request(dto::Op::TimeExtend, "{}");
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().kind, kind) << name;
  }
  fake.set_error("TimeLeft", "org.freedesktop.DBus.Error.Failed", "not paired");
  // A refusal's text is the daemon's sentence alone, with no prefix added.
  EXPECT_EQ(client.time_left().error().to_string(), "not paired");
}

TEST_F(BusTest, SubmitPassesParametersThroughAndReturnsTheReplyAsItCame) {
  // An empty reply must come back as an empty id, not as an error.
  fake.set_reply("SubmitRequest", "");
  auto empty = client.submit_request(dto::Op::AppOpen, R"({"label":"Ünï \"q\" \\","pkg":"p"})");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(*empty, "");
  fake.set_reply("SubmitRequest", "not-hex");
  // The client validates neither side: parameters that are not JSON go out, and an id that is not
  // hex comes back unchanged.
  EXPECT_EQ(client.submit_request(dto::Op::TimeExtend, "{not json").value(), "not-hex");
  EXPECT_EQ(client.submit_request(dto::Op::InstallApk, "").value(), "not-hex");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"app.open", R"({"label":"Ünï \"q\" \\","pkg":"p"})"}, {"time.extend", "{not json"}, {"install.apk", ""}};
  // The fake records each submit as the op's wire word and the parameters, in order, byte for
  // byte, including the non-ASCII and escaped text.
  EXPECT_EQ(fake.submitted(), want);
}

TEST_F(BusTest, CallsCarryNoTimeLimitOfTheirOwn) {
  ::setenv("SYSTEMD_BUS_TIMEOUT", "1", 1);
  RealTavrindClient patient = connect();
  fake.set_delay("TimeLeft", 3000);
  fake.set_delay("SubmitRequest", 3000);
  // The premise: a call with the bus library's default limit gives up.
  auto conn = sdbus::createSystemBusConnection();
  auto proxy = sdbus::createProxy(*conn, "org.quorvel.tavrind", "/org/quorvel/tavrind");
  // A plain proxy call under the default limit must throw; this proves the delay really exceeds
  // the limit, so the checks below mean something.
  EXPECT_THROW(proxy->callMethod("TimeLeft").onInterface("org.quorvel.Tavrin1"), sdbus::Error);

  // Starts as an error, so a thread that never assigns leaves the check failing.
  std::expected<std::string, IpcError> id = std::unexpected(IpcError{});
  // Both slow calls run at once on the same client, so neither may stop the other from completing.
  std::thread t([&] { id = patient.submit_request(dto::Op::TimeExtend, "{}"); });
  auto v = patient.time_left();
  t.join();
  EXPECT_TRUE(v) << v.error().to_string();
  EXPECT_TRUE(id) << id.error().to_string();
}

TEST_F(BusTest, SameClientWorksAcrossADaemonRestart) {
  // A subscription taken before the restart must still receive events after it.
  auto rx = client.subscribe();
  fake.stop();
  // With the daemon gone, both calls fail as DaemonUnavailable.
  EXPECT_EQ(client.time_left().error().kind, IpcError::DaemonUnavailable);
  EXPECT_EQ(client.submit_request(dto::Op::TimeExtend, "{}").error().kind, IpcError::DaemonUnavailable);
  fake.start();
  // The same client object reaches the restarted daemon without connecting again.
  EXPECT_TRUE(client.time_left());
  fake.emit_request_updated("r", status_json("r"));
  EXPECT_EQ(next_event(rx), dto::DaemonEvent(dto::RequestUpdated{status_view("r")}));
}

TEST_F(BusTest, SignalsBecomeEventsAndUnreadableOnesAreDropped) {
  auto rx = client.subscribe();
  auto second = client.subscribe();
  // Three of these eight signals are dropped: an empty status object, the state word "Pending"
  // (case matters) and an empty time-left object.
  fake.emit_request_updated("x", "{}");
  fake.emit_request_updated("x", status_json("x", "Pending"));
  fake.emit_time_left_changed("{}");
  // The signal's id argument is not used; the id inside the JSON is the one kept.
  fake.emit_request_updated("other-id", status_json("own-id", "granted"));
  fake.emit_time_left_changed(dto::TimeLeftView::unknown().to_json());
  // A lock reason of "null" or of text that is not JSON both become no reason.
  fake.emit_lock_state_changed(true, "null");
  fake.emit_lock_state_changed(false, "not json");
  fake.emit_lock_state_changed(true, R"("budget")");
  const std::vector<dto::DaemonEvent> want = {
      dto::RequestUpdated{status_view("own-id", dto::ReqState::Granted)},
      dto::TimeLeftChanged{dto::TimeLeftView::unknown()},
      dto::LockStateChanged{true, std::nullopt},
      dto::LockStateChanged{false, std::nullopt},
      dto::LockStateChanged{true, "budget"},
  };
  // Each subscriber gets its own full copy of the stream, in the order sent.
  for (const auto& w : want) EXPECT_EQ(next_event(rx), w);
  for (const auto& w : want) EXPECT_EQ(next_event(second), w);
  // Nothing else was queued; the 200 ms wait only bounds the check.
  EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(200)));
}

TEST_F(BusTest, AnImpostorsSignalIsIgnored) {
  auto rx = client.subscribe();
  // The signal comes from a separate gdbus process, a different sender on the bus from the fake
  // daemon, and the client must not turn it into an event.
  sys::process::Command cmd;
  cmd.program = "gdbus";
  cmd.args = {"emit", "--system", "--object-path", "/org/quorvel/tavrind", "--signal",
              "org.quorvel.Tavrin1.RequestUpdated", "'fake'", "'" + status_json("fake") + "'"};
  auto out = sys::process::RealProcessRunner().run(cmd);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->status.success()) << out->err;
  // The genuine signal sent afterwards must be the first event seen, which shows the impostor's
  // signal was dropped and not merely delayed.
  fake.emit_request_updated("real", status_json("real"));
  EXPECT_EQ(next_event(rx), dto::DaemonEvent(dto::RequestUpdated{status_view("real")}));
}

TEST_F(BusTest, SeventyQuickSignalsGiveOneLagReportThenTheOldestKept) {
  auto slow = client.subscribe();
  auto quick = client.subscribe();
  // The quick subscriber takes each event before the next is sent, on this
  // thread: it never holds more than one, however slow the machine.
  for (int i = 0; i < 70; ++i) {
    // The id argument is left empty because the event's id comes from the JSON.
    fake.emit_request_updated("", status_json(std::to_string(i)));
    ASSERT_EQ(quick.recv_for(kWait), Received(dto::DaemonEvent(dto::RequestUpdated{status_view(std::to_string(i))})))
        << "event " << i;
  }
  // The slow receiver ends up holding events 6 to 69, 64 in all: the six oldest were lost and
  // reported once, as Lagged{6}, ahead of the kept ones.
  EXPECT_EQ(slow.recv_for(kWait), Received(Lagged{6}));
  for (int i = 6; i < 70; ++i) EXPECT_EQ(next_event(slow), dto::DaemonEvent(dto::RequestUpdated{status_view(std::to_string(i))}));
  // After the 64 kept events the queue is empty.
  EXPECT_FALSE(slow.try_recv());
}

TEST_F(BusTest, LosingTheBusLeavesTheProcessRunningAndCallsFail) {
  auto rx = client.subscribe();
  fake.set_delay("TimeLeft", 3000);
  // Starts as a success value, so the check fails unless the call really returned an error.
  std::expected<dto::TimeLeftView, IpcError> in_flight = dto::TimeLeftView{};
  std::thread t([&] { in_flight = client.time_left(); });
  // Lets the delayed call reach the daemon before the bus dies, so the kill hits a call that is in
  // flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bus.kill();
  t.join();
  ASSERT_FALSE(in_flight);
  // The in-flight call, later calls and the subscription all show the loss, and the test process
  // keeps running.
  EXPECT_EQ(in_flight.error().to_string(), "daemon unavailable");
  EXPECT_EQ(client.time_left().error().to_string(), "daemon unavailable");
  EXPECT_EQ(client.submit_request(dto::Op::TimeExtend, "{}").error().to_string(), "daemon unavailable");
  // Empty but not closed, because the client that owns the channel still exists.
  EXPECT_FALSE(rx.try_recv());
}

TEST(BusWithoutDaemonTest, ConnectSucceedsAndTheFirstCallFails) {
  testing::PrivateBus bus;
  // Connecting needs only the bus; the absent daemon shows up on the first call.
  auto c = RealTavrindClient::connect();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->time_left().error().kind, IpcError::DaemonUnavailable);
}

// A connection whose loop cannot start is no connection, told as the
// daemon being out of reach, and the process goes on to try again.
TEST_F(BusTest, NoThreadForTheLoopIsNoConnectionAndALaterTryConnects) {
  {
    // Thread starts are refused while this guard lives; the block ends it before the second try.
    const primitives::threads::RefuseStarts refuse;
    auto c = RealTavrindClient::connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, IpcError::DaemonUnavailable);
  }
  // A failed connect leaves nothing behind that stops a later connect in the same process.
  auto c = RealTavrindClient::connect();
  ASSERT_TRUE(c) << c.error().to_string();
  auto v = c->time_left();
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(v->effective_seconds, 600);
}

TEST(BusWithoutDaemonTest, NoBusMeansNoClient) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tavrin-test-socket", 1);
  auto c = RealTavrindClient::connect();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IpcError::DaemonUnavailable);
}

}  // namespace
}  // namespace tavrin::ipc
