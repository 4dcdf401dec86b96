// The per-user programs' daemon client against the daemon's own bus service
// (tavrind-bus-harness) on a private system bus: the method and signal
// types and the error names are the service's, not a fake's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "owned_child.hpp"
#include "private_bus.hpp"
#include "sys_temp_dir.hpp"
#include "tavrin/ipc/real.hpp"
#include "tavrin/sys/process.hpp"

namespace {

namespace dto = tavrin::ipc::dto;
namespace proc = tavrin::sys::process;
using namespace std::chrono_literals;
using tavrin::ipc::client::EventReceiver;
using tavrin::ipc::error::IpcError;
using tavrin::ipc::real::RealTavrindClient;
using tavrin::sys::testing::TempDir;
using tavrin::sys::testing::spit;

RealTavrindClient connect() {
  auto c = RealTavrindClient::connect();
  if (!c) throw std::runtime_error(c.error().to_string());
  return std::move(*c);
}

dto::DaemonEvent next_event(EventReceiver& rx) {
  auto r = rx.recv_for(10s);
  if (!r) throw std::runtime_error("no event in time");
  auto* e = std::get_if<dto::DaemonEvent>(&*r);
  if (!e) throw std::runtime_error("not an event");
  return *e;
}

// Whether the client reaches a service within a few seconds (`up`), or
// finds none (`!up`).
bool wait_for_service(const RealTavrindClient& client, bool up) {
  for (int i = 0; i < 400; ++i) {
    if (client.time_left().has_value() == up) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// The harness on the bus of this process, fed `input` once it holds the
// name; stopped by its pid.
class Service {
 public:
  Service(const RealTavrindClient& client, std::vector<std::string> args, std::string input = {})
      : client_(client) {
    std::filesystem::create_directories(dir_ / "root");
    spit(dir_ / "passwd", "root:x:0:0::/root:/bin/sh\n");
    spit(dir_ / "group", "root:x:0:\n");
    proc::Command c;
    c.program = TAVRIND_BUS_HARNESS;
    c.args = {"--root", (dir_ / "root").string(), "--passwd", (dir_ / "passwd").string(), "--group",
              (dir_ / "group").string()};
    c.args.insert(c.args.end(), args.begin(), args.end());
    if (!input.empty()) c.input = std::move(input);
    c.out = proc::Stdio::Null;
    c.err = proc::Stdio::Inherit;
    auto child = proc::RealProcessRunner().spawn(c);
    if (!child) throw std::runtime_error(child.error().to_string());
    child_ = tavrin::ipc::testing::OwnedChild(std::move(*child));
    if (!wait_for_service(client_, true)) throw std::runtime_error("the harness never answered");
  }
  ~Service() { stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void stop() {
    if (!child_) return;
    child_.reset();
    EXPECT_TRUE(wait_for_service(client_, false)) << "the name outlived the harness";
  }

 private:
  const RealTavrindClient& client_;
  TempDir dir_;
  // Killed with the service, or when its constructor throws.
  tavrin::ipc::testing::OwnedChild child_;
};

std::string own_snapshot(std::int64_t seconds) { return std::to_string(::geteuid()) + ":" + std::to_string(seconds); }

TEST(ClientAgainstService, CallsAndTheThreeSignalsRoundTrip) {
  tavrin::ipc::testing::PrivateBus bus;
  auto client = connect();
  auto rx = client.subscribe();

  const auto sent = dto::TimeLeftView::from_json(
                        R"({"effective_seconds":0,"schedule_seconds":600,"budget_seconds":0,"extension_seconds":-300,)"
                        R"("locked":true,"reason":"budget","next_open":1797400000,"offline":false,)"
                        R"("used_today_seconds":3900,"budget_day_seconds":3600,"budget_week_seconds":-1})")
                        .value();
  // The service never sends these two on its own; the harness sends them
  // with the argument types the service declares.
  Service service(client, {"--snapshot", own_snapshot(1800)},
                  "signal TimeLeftChanged\t" + sent.to_json() + "\nsignal LockStateChanged\ttrue\t\"budget\"\n" +
                      "signal LockStateChanged\tfalse\tnull\n");
  EXPECT_EQ(next_event(rx), dto::DaemonEvent(dto::TimeLeftChanged{sent}));
  EXPECT_EQ(next_event(rx), dto::DaemonEvent(dto::LockStateChanged{true, "budget"}));
  EXPECT_EQ(next_event(rx), dto::DaemonEvent(dto::LockStateChanged{false, std::nullopt}));

  auto left = client.time_left();
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_EQ(left->to_json(),
            R"({"effective_seconds":1800,"schedule_seconds":-1,"budget_seconds":1800,"extension_seconds":0,)"
            R"("locked":false,"offline":false,"budget_day_seconds":1800,"budget_week_seconds":-1})");

  auto id = client.submit_request(dto::Op::TimeExtend, R"({"minutes":15})");
  ASSERT_TRUE(id) << id.error().to_string();
  ASSERT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{64}"))) << *id;
  const auto update = next_event(rx);
  const auto* updated = std::get_if<dto::RequestUpdated>(&update);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->view.req_id, *id);
  EXPECT_EQ(updated->view.op, dto::Op::TimeExtend);
  EXPECT_EQ(updated->view.state, dto::ReqState::Pending);
  EXPECT_EQ(updated->view.detail, "waiting for approval");

  // The service refuses with InvalidArgs (unreadable request) or Failed
  // (the rest); the client keeps the service's own sentence and makes no
  // NotFound of either.
  const std::pair<dto::Op, const char*> refused[] = {
      {dto::Op::InstallApk, "{}"}, {dto::Op::TimeExtend, "{"}, {dto::Op::TimeExtend, "[1]"}};
  for (const auto& [op, params] : refused) {
    auto r = client.submit_request(op, params);
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error().kind, IpcError::Refused) << params << ": " << r.error().to_string();
    EXPECT_FALSE(r.error().text.empty()) << params;
  }
  EXPECT_FALSE(rx.recv_for(300ms)) << "a refused request announces nothing";
}

TEST(ClientAgainstService, FollowsTheServiceAcrossARestartIntoUnpaired) {
  tavrin::ipc::testing::PrivateBus bus;
  auto client = connect();
  auto rx = client.subscribe();
  std::optional<Service> service;
  service.emplace(client, std::vector<std::string>{"--snapshot", own_snapshot(1800)});
  ASSERT_TRUE(client.submit_request(dto::Op::TimeExtend, "{}"));
  EXPECT_TRUE(std::holds_alternative<dto::RequestUpdated>(next_event(rx)));
  service.reset();
  EXPECT_EQ(client.time_left().error(), IpcError{});

  // Unpaired, without a snapshot for the caller.
  service.emplace(client, std::vector<std::string>{"--unpaired"});
  auto left = client.time_left();
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_EQ(*left, dto::TimeLeftView::unknown());
  auto r = client.submit_request(dto::Op::TimeExtend, "{}");
  ASSERT_FALSE(r);
  // The daemon's own reason, not that it is unavailable.
  EXPECT_EQ(r.error().kind, IpcError::Refused);
  EXPECT_TRUE(r.error().to_string().starts_with("Tavrin isn't connected to a phone guardian "
      "yet")) << r.error().to_string();
  EXPECT_FALSE(rx.recv_for(300ms));
}

}  // namespace
