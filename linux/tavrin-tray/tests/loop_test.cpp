// The wake-up loop against the fake daemon on a private system bus.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "fake_daemon.hpp"
#include "private_bus.hpp"
#include "tavrin/ipc/real.hpp"
#include "tavrin/tray/loop.hpp"

namespace tavrin::tray::loop {
namespace {

using ipc::real::RealTavrindClient;
using model::TrayKind;

struct Recorded {
  std::string what;  // "show" or the notice's summary
  std::string body;
  std::optional<std::int64_t> seconds_then;  // the loop's view when it happened
  TrayKind kind = TrayKind::Unknown;
};

class RecordingSink final : public TraySink {
 public:
  const TrayLoop* loop = nullptr;
  std::vector<Recorded> log;

  void show(const TrayView& view, const std::vector<MenuRow>&) override {
    log.push_back({"show", view.title, seconds(), view.kind});
  }
  void notice(const Notice& n) override { log.push_back({n.summary, n.body, seconds(), TrayKind::Unknown}); }

 private:
  std::optional<std::int64_t> seconds() const {
    if (!loop || !loop->current()) return std::nullopt;
    return static_cast<std::int64_t>(loop->current()->effective_seconds);
  }
};

std::string time_left_json(int effective) {
  return R"({"effective_seconds":)" + std::to_string(effective) +
         R"(,"schedule_seconds":-1,"budget_seconds":)" + std::to_string(effective) +
         R"(,"extension_seconds":0,"locked":false,"offline":false})";
}

class LoopTest : public ::testing::Test {
 protected:
  ipc::testing::PrivateBus bus;
  ipc::testing::FakeDaemon fake;
  RealTavrindClient client = connect();
  AskQueue asks;
  RecordingSink sink;
  // A long period: only the first tick comes by itself, later wake-ups need an event.
  TrayLoop loop{client, asks, sink, std::chrono::hours(1)};

  void SetUp() override { sink.loop = &loop; }

  static RealTavrindClient connect() {
    auto c = RealTavrindClient::connect();
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  }
};

TEST_F(LoopTest, FirstWakeUpIsImmediateAndAsksWaitForTheNextOneInOrder) {
  loop.wake_once();
  ASSERT_EQ(sink.log.size(), 1u);
  EXPECT_EQ(sink.log[0].what, "show");
  EXPECT_EQ(sink.log[0].kind, TrayKind::Warn);  // 10 minutes left
  EXPECT_EQ(sink.log[0].seconds_then, 600);

  asks.push(model::ask::Minutes{30});
  asks.push(model::ask::Minutes{30});
  EXPECT_TRUE(fake.submitted().empty());

  // An unrelated request's update wakes the loop.
  fake.emit_request_updated("other", R"({"req_id":"other","op":"app.open","state":"pending","created_at":5})");
  loop.wake_once();
  std::vector<std::pair<std::string, std::string>> two(
      2, {"time.extend", R"({"limitHit":"budget","minutesRequested":30})"});
  EXPECT_EQ(fake.submitted(), two);
  std::vector<std::string> whats;
  for (const auto& r : sink.log) whats.push_back(r.what);
  ASSERT_GE(whats.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(whats.end() - 3, whats.end()),
            (std::vector<std::string>{"Asked!", "Asked!", "show"}));
}

// An ask is sent when it is chosen: a loop waiting for its next tick (an
// hour away) or event wakes for it, sends it and says so, whether the ask
// comes while it waits or just before.
TEST_F(LoopTest, AChosenAskIsSentAtOnceAndSaidSo) {
  loop.wake_once();  // the first tick
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "chosen before the wait" : "chosen during the wait");
    const auto sent = fake.submitted().size();
    if (before) asks.push(model::ask::Minutes{15});
    auto woke = std::async(std::launch::async, [&] { loop.wake_once(); });
    if (!before) asks.push(model::ask::Minutes{15});
    ASSERT_EQ(woke.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the ask waited for a tick";
    woke.get();
    ASSERT_EQ(fake.submitted().size(), sent + 1);
    EXPECT_EQ(fake.submitted().back(),
              (std::pair<std::string, std::string>{"time.extend", R"({"limitHit":"budget","minutesRequested":15})"}));
    ASSERT_GE(sink.log.size(), 2u);
    EXPECT_EQ(sink.log[sink.log.size() - 2].what, "Asked!");
  }
}

// The pause flag is looked at on every wake-up: the daemon's view stays
// what it was, the tray says paused while the flag exists.
TEST_F(LoopTest, PauseFlagShowsPausedOnTheNextWakeUp) {
  const std::string flag = ::testing::TempDir() + "tray-loop-paused-" + std::to_string(::getpid());
  std::filesystem::remove(flag);
  ASSERT_EQ(::setenv("TAVRIN_PAUSE_FLAG", flag.c_str(), 1), 0);
  const auto wake = [&] {
    fake.emit_request_updated("other", R"({"req_id":"other","op":"app.open","state":"pending","created_at":5})");
    loop.wake_once();
    return sink.log.back().body;
  };
  loop.wake_once();
  EXPECT_EQ(sink.log.back().body, "Tavrin — 10m left");
  std::ofstream(flag) << "paused\n";
  EXPECT_EQ(wake(), "Tavrin — paused");
  EXPECT_TRUE(loop.paused());
  std::filesystem::remove(flag);
  EXPECT_EQ(wake(), "Tavrin — 10m left");
  ::unsetenv("TAVRIN_PAUSE_FLAG");
}

// The menu runs on another thread: a child may choose an ask while the loop
// is still sending an earlier one.
class ChoosingSink final : public TraySink {
 public:
  explicit ChoosingSink(AskQueue& asks) : asks_(asks) {}
  std::vector<std::string> log;
  void show(const TrayView&, const std::vector<MenuRow>&) override { log.push_back("show"); }
  void notice(const Notice& n) override {
    log.push_back(n.summary);
    if (n.summary == "Asked!" && chosen_++ == 0) asks_.push(model::ask::Minutes{15});
  }

 private:
  AskQueue& asks_;
  int chosen_ = 0;
};

TEST_F(LoopTest, AnAskChosenWhileAnotherIsSentGoesInTheSameWakeUp) {
  ChoosingSink choosing(asks);
  TrayLoop busy{client, asks, choosing, std::chrono::hours(1)};
  asks.push(model::ask::Minutes{30});
  busy.wake_once();
  EXPECT_EQ(fake.submitted(), (std::vector<std::pair<std::string, std::string>>{
                                  {"time.extend", R"({"limitHit":"budget","minutesRequested":30})"},
                                  {"time.extend", R"({"limitHit":"budget","minutesRequested":15})"}}));
  EXPECT_EQ(choosing.log, (std::vector<std::string>{"Asked!", "Asked!", "show"}));
}

TEST_F(LoopTest, EnactedExtensionReadsTheTimeLeftBeforeItsNoticeThenShows) {
  loop.wake_once();
  sink.log.clear();
  fake.set_reply("TimeLeft", time_left_json(2400));
  fake.emit_request_updated("r1", R"({"req_id":"r1","op":"time.extend","state":"enacted","created_at":5})");
  loop.wake_once();
  ASSERT_EQ(sink.log.size(), 2u);
  EXPECT_EQ(sink.log[0].what, "More time — yes!");
  EXPECT_EQ(sink.log[0].seconds_then, 2400);
  EXPECT_EQ(sink.log[1].what, "show");
  EXPECT_EQ(sink.log[1].seconds_then, 2400);
}

TEST_F(LoopTest, TimeLeftChangedTakesTheEventsViewWithoutANotice) {
  loop.wake_once();
  sink.log.clear();
  fake.set_reply("TimeLeft", time_left_json(60));  // would show if the loop asked
  fake.emit_time_left_changed(time_left_json(3000));
  loop.wake_once();
  ASSERT_EQ(sink.log.size(), 1u);
  EXPECT_EQ(sink.log[0].what, "show");
  EXPECT_EQ(sink.log[0].seconds_then, 3000);
}

// The daemon answers TimeLeft and refuses the ask: the notice gives its
// reason, never that the daemon is unavailable.
TEST_F(LoopTest, ARefusedAskShowsTheDaemonsReason) {
  const std::string why = "Tavrin isn't connected to a phone guardian yet \u2014 ask your parent to connect their "
      "phone.";
  fake.set_error("SubmitRequest", "org.freedesktop.DBus.Error.Failed", why);
  loop.wake_once();
  asks.push(model::ask::Minutes{15});
  fake.emit_request_updated("other", R"({"req_id":"other","op":"app.open","state":"pending","created_at":5})");
  loop.wake_once();
  std::vector<std::pair<std::string, std::string>> notices;
  for (const auto& r : sink.log)
    if (r.what != "show") notices.emplace_back(r.what, r.body);
  EXPECT_EQ(notices, (std::vector<std::pair<std::string, std::string>>{{"Couldn't ask", why}}));
}

TEST_F(LoopTest, WithoutTheDaemonTheViewIsMissingAndAsksFailWithTheirNotice) {
  fake.stop();
  asks.push(model::ask::Minutes{15});
  loop.wake_once();
  ASSERT_EQ(sink.log.size(), 2u);
  EXPECT_EQ(sink.log[0].what, "Couldn't ask");
  EXPECT_EQ(sink.log[0].body, "Tavrin isn't reachable right now, so your ask wasn't sent. Try again later.");
  EXPECT_EQ(sink.log[1].what, "show");
  EXPECT_EQ(sink.log[1].body, "Tavrin — not reachable");
  EXPECT_EQ(sink.log[1].kind, TrayKind::Unknown);
}

TEST(LoopBusLossTest, TheLoopRunsOnWhenTheSystemBusDiesAndTicksCatchUp) {
  ipc::testing::PrivateBus bus;
  ipc::testing::FakeDaemon fake;
  auto client = RealTavrindClient::connect();
  ASSERT_TRUE(client);
  AskQueue asks;
  RecordingSink sink;
  TrayLoop loop{*client, asks, sink, std::chrono::milliseconds(50)};
  loop.wake_once();
  bus.kill();
  // Every wake-up now comes from the timer alone and finds no view.
  for (int i = 0; i < 5; ++i) loop.wake_once();
  ASSERT_EQ(sink.log.size(), 6u);
  EXPECT_EQ(sink.log.back().body, "Tavrin — not reachable");
}

TEST(UnconnectedLoopTest, ShowsNotReachableAndAsksFailAsDaemonUnavailable) {
  RealTavrindClient client;
  AskQueue asks;
  RecordingSink sink;
  TrayLoop loop{client, asks, sink, std::chrono::milliseconds(20)};
  asks.push(model::ask::AppOpen{"org.example.App", "Example"});
  loop.wake_once();
  loop.wake_once();
  ASSERT_EQ(sink.log.size(), 3u);
  EXPECT_EQ(sink.log[0].what, "Couldn't ask");
  EXPECT_EQ(sink.log[0].body, "Tavrin isn't reachable right now, so your ask wasn't sent. Try again later.");
  EXPECT_EQ(sink.log[2].body, "Tavrin — not reachable");
}

}  // namespace
}  // namespace tavrin::tray::loop
