/*
 * Unit tests that need no bus: the error texts, how bus error names and messages become an
 * IpcError, the event channel's fan-out, lag and close rules, and a client that never connected.
 * The channel tests drive EventSender directly. Each receiver sees only events sent after it
 * subscribed. A full receiver drops its oldest event and reports the count once, before the next
 * kept event. A receiver closes only when every copy of the sender is gone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tavrin/ipc/real.hpp"

namespace tavrin::ipc {
namespace {

using client::Closed;
using client::EventSender;
using client::Lagged;
using client::Received;
using error::IpcError;

// Numbers an event through its reason text, so the order of delivery can be checked.
dto::DaemonEvent lock_event(int n) { return dto::LockStateChanged{true, std::to_string(n)}; }

// Gives no reason for anything but an event, so a Lagged or Closed in place of an event fails the
// comparison.
std::optional<std::string> reason_of(const Received& r) {
  const auto* e = std::get_if<dto::DaemonEvent>(&r);
  if (!e) return std::nullopt;
  return std::get<dto::LockStateChanged>(*e).reason;
}

TEST(IpcErrorTest, Texts) {
  // Each kind has a fixed text; invalid_request and io append their detail verbatim, even when it
  // is empty.
  const std::pair<IpcError, const char*> cases[] = {
      {{IpcError::DaemonUnavailable, {}}, "daemon unavailable"},
      {{IpcError::NotPaired, {}}, "not paired"},
      {{IpcError::NotFound, {}}, "request not found"},
      {{IpcError::Denied, {}}, "request denied"},
      {{IpcError::Offline, {}}, "offline; cannot complete now"},
      {IpcError::invalid_request("bad \"x\""), "invalid request: bad \"x\""},
      {IpcError::invalid_request(""), "invalid request: "},
      {{IpcError::NotImplemented, {}}, "not implemented"},
      {IpcError::io(""), "io error: "},
      {IpcError::io("bad time-left json: x"), "io error: bad time-left json: x"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(IpcErrorTest, OnlyADotNotFoundNameIsNotFound) {
  // Only a name ending in exactly ".NotFound", case and dot included, maps to NotFound; every
  // other name means the daemon is unavailable.
  const std::pair<const char*, IpcError::Kind> cases[] = {
      {"x.NotFound", IpcError::NotFound},
      {"org.quorvel.Tavrin1.Error.NotFound", IpcError::NotFound},
      {".NotFound", IpcError::NotFound},
      {"x.FileNotFound", IpcError::DaemonUnavailable},
      {"NotFound", IpcError::DaemonUnavailable},
      {"x.notfound", IpcError::DaemonUnavailable},
      {"org.freedesktop.DBus.Error.Failed", IpcError::DaemonUnavailable},
      {"org.freedesktop.DBus.Error.ServiceUnknown", IpcError::DaemonUnavailable},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(real::ipc_err_name(name).kind, kind) << name;
}

// The daemon's refusals reach the caller in its own words; the bus's own
// errors, and a refusal with nothing to say, are the daemon being away.
TEST(IpcErrorTest, TheDaemonsRefusalKeepsItsSentence) {
  const std::string not_paired = "Tavrin isn't connected to a phone guardian yet \u2014 ask your parent.";
  struct Case {
    const char* name;
    std::string message;
    IpcError expected;
  };
  // The sentence is kept on one line: the newline becomes a space and the escape byte is dropped,
  // so "two\nlines\x1b[2J" reads "two lines [2J"; a message of only whitespace counts as nothing
  // to say.
  const Case cases[] = {
      {"org.freedesktop.DBus.Error.Failed", not_paired, IpcError::refused(not_paired)},
      {"org.freedesktop.DBus.Error.InvalidArgs", "unknown op: x", IpcError::refused("unknown op: x")},
      {"org.freedesktop.DBus.Error.Failed", "two\nlines\x1b[2J", IpcError::refused("two lines [2J")},
      {"org.freedesktop.DBus.Error.Failed", " \n ", {IpcError::DaemonUnavailable, {}}},
      {"org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable", {IpcError::DaemonUnavailable, {}}},
      {"org.freedesktop.DBus.Error.NoReply", "Did not receive a reply", {IpcError::DaemonUnavailable, {}}},
      {"x.NotFound", "no such request", {IpcError::NotFound, {}}},
  };
  // ServiceUnknown and NoReply come from the bus, not the daemon, so their messages are discarded
  // whatever they say.
  for (const auto& c : cases) EXPECT_EQ(real::ipc_err_reply(c.name, c.message), c.expected) << c.name << c.message;
  EXPECT_EQ(IpcError::refused(not_paired).to_string(), not_paired);
  // A long sentence is cut at a character's start, never inside one.
  const std::string long_text(real::kMaxRefusalBytes - 1, 'a');
  auto cut = real::ipc_err_reply("org.freedesktop.DBus.Error.Failed", long_text + "\u00e9\u00e9\u00e9");
  EXPECT_EQ(cut.text, long_text + "\u2026");
}

TEST(EventChannelTest, ReceiversSeeLaterEventsInOrderAndLagIsReportedOnce) {
  EventSender tx;
  // Sent before anyone subscribed, so no receiver ever gets it.
  tx.send(lock_event(-1));  // nobody listens: lost
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  // 70 events into receivers that keep 64 (70 − 6): the six oldest are lost.
  for (int i = 0; i < 70; ++i) tx.send(lock_event(i));
  // The lag is reported before the first kept event, and only once.
  EXPECT_EQ(a.recv(), Received(Lagged{6}));
  for (int i = 6; i < 70; ++i) EXPECT_EQ(reason_of(a.recv()), std::to_string(i));
  EXPECT_FALSE(a.try_recv());
  // A late subscriber starts with the next event, not with the backlog.
  auto late = tx.subscribe();
  tx.send(lock_event(70));
  EXPECT_EQ(reason_of(late.recv()), "70");
  EXPECT_EQ(reason_of(a.recv()), "70");
  // b has read nothing and still holds events 6 to 69; event 70 pushes out 6, so its lost count
  // grows to 7 and its first kept event is "7".
  EXPECT_EQ(b.recv(), Received(Lagged{7}));
  EXPECT_EQ(reason_of(b.recv()), "7");
}

TEST(EventChannelTest, ClosedOnlyWhenEverySenderIsGoneAndKeptEventsAreRead) {
  auto tx = std::make_unique<EventSender>();
  // A copy is a second sender on the same channel, so the channel stays open until both are gone.
  auto copy = std::make_unique<EventSender>(*tx);
  auto rx = tx->subscribe();
  tx->send(lock_event(1));
  tx.reset();
  // An event sent before the first sender went is still delivered.
  EXPECT_EQ(reason_of(rx.recv()), "1");
  // Still open, not closed: the copy remains.
  EXPECT_FALSE(rx.try_recv());
  // The last sender goes from another thread while recv_for is blocked, so the receiver must wake
  // on the close.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    copy.reset();
  });
  // Bounded: a receiver that is never closed fails the test, never hangs it.
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(10)), Received(Closed{}));
  t.join();
}

TEST(UnconnectedClientTest, CallsFailAtOnceAndReceiversCloseWithTheClient) {
  // A default-constructed client has no bus connection.
  auto c = std::make_unique<real::RealTavrindClient>();
  EXPECT_FALSE(c->connected());
  EXPECT_EQ(c->time_left().error().kind, IpcError::DaemonUnavailable);
  EXPECT_EQ(c->submit_request(dto::Op::TimeExtend, "{}").error().kind, IpcError::DaemonUnavailable);
  auto rx = c->subscribe();
  EXPECT_FALSE(rx.try_recv());
  c.reset();
  // Destroying the client closes every receiver it handed out.
  EXPECT_EQ(rx.try_recv(), std::optional<Received>(Closed{}));
}

}  // namespace
}  // namespace tavrin::ipc
