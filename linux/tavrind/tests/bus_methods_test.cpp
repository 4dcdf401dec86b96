// The five methods over a real broker on fakes, without a bus: the caller
// is whatever `identify` says.
#include <gtest/gtest.h>

#include <thread>

#include "broker_harness.hpp"
#include "tavrind/dbus_service/event_sink.hpp"
#include "tavrind/dbus_service/interface.hpp"

namespace tavrind::dbus_service {
namespace {

namespace json = tavrin::primitives::json;
namespace dto = tavrin::ipc::dto;
using tavrin::spine::testing::Harness;

struct Service {
  Harness h;
  TavrinInterface iface;
  explicit Service(bool paired = true) {
    h.build();
    if (paired) iface.broker = std::shared_ptr<tavrin::spine::Broker>(h.broker.get(), [](auto*) {});
    iface.snapshots = make_snapshots();
  }
  static Identify as(std::optional<std::uint32_t> uid) {
    return [uid] { return uid; };
  }
};

std::string text_of(const MethodReply& r) {
  if (auto* s = std::get_if<std::string>(&r)) return *s;
  if (auto* b = std::get_if<bool>(&r)) return *b ? "true" : "false";
  const auto& e = std::get<BusError>(r);
  return e.name + ": " + e.message;
}

TEST(SubmitRequest, Refusals) {
  const std::string inv = kInvalidArgs, failed = kFailed;
  struct Case {
    bool paired;
    const char* op;
    const char* params;
    std::string want;
  } cases[] = {
      {true, "install.apk", "{}", inv + ": unknown op: install.apk"},
      {false, "install.apk", "{}", inv + ": unknown op: install.apk"},
      {true, "Time.extend", "{}", inv + ": unknown op: Time.extend"},
      {true, "time.extend", "[1]", failed + ": invalid request: params must be a JSON object"},
      {true, "time.extend", "5", failed + ": invalid request: params must be a JSON object"},
      {false, "time.extend", "{}", failed + ": " + kNotPairedText},
      {false, "app.open", "{", ""},
      {true, "exec.allow", "{}", failed + ": no file path in the exec.allow request"},
  };
  for (const auto& c : cases) {
    Service s(c.paired);
    s.iface.files.passwd = s.h.dir / "passwd";
    tavrin::sys::testing::spit(s.iface.files.passwd, "kid:x:1000:1000::/home/kid:/bin/sh\n");
    const auto got = text_of(submit_request(s.iface, Service::as(1000), c.op, c.params));
    if (c.want.empty())
      EXPECT_EQ(got.rfind(inv + ": params: ", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want) << c.op << " " << c.params;
    EXPECT_TRUE(s.h.broker->status("").empty());
    EXPECT_TRUE(s.h.facade->requests.empty());
    EXPECT_TRUE(s.h.sink->updates.empty());
  }
  EXPECT_EQ(std::string(kNotPairedText),
            "Tavrin isn't connected to a phone guardian yet — ask your parent to finish pairing (\"Tavrin — Pair "
            "Guardian\") to send this request.");
}

TEST(SubmitRequest, ExecAllowNeedsAKnownCallerWithAHome) {
  Service s;
  s.iface.files.passwd = s.h.dir / "passwd";
  tavrin::sys::testing::spit(s.iface.files.passwd, "kid:x:1000:1000::/home/kid:/bin/sh\n");
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(std::nullopt), "exec.allow", R"({"path":"/home/kid/x"})")),
            std::string(kFailed) + ": couldn't identify the requesting user");
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(1001), "exec.allow", R"({"path":"/home/kid/x"})")),
            std::string(kFailed) + ": no home directory for the requesting user");
  s.iface.files.passwd = s.h.dir / "missing";
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(1000), "exec.allow", R"({"path":"/home/kid/x"})")),
            std::string(kFailed) + ": no home directory for the requesting user");
  EXPECT_TRUE(s.h.broker->status("").empty());
}

TEST(Methods, ScopedToTheCaller) {
  Service s;
  s.h.entropy->draws = 0xa9;  // an id with letters: "aaaa…"
  const auto id = text_of(submit_request(s.iface, Service::as(1000), "time.extend", R"({"minutes":15})"));
  ASSERT_EQ(id.size(), 64u) << id;
  const auto pending = text_of(query_status(s.iface, Service::as(1000), id));
  EXPECT_EQ(pending, R"([{"req_id":")" + id + R"(","op":"time.extend","state":"pending","detail":"waiting for approval","created_at":1797328800}])");
  EXPECT_EQ(text_of(query_status(s.iface, Service::as(1001), id)), "[]");
  EXPECT_EQ(text_of(query_status(s.iface, Service::as(0), id)), pending);
  EXPECT_EQ(text_of(query_status(s.iface, Service::as(1000), "")), pending);
  std::string upper = id;
  for (auto& c : upper) if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  EXPECT_EQ(text_of(query_status(s.iface, Service::as(1000), upper)), "[]");
  EXPECT_EQ(text_of(list_requests(s.iface, Service::as(1001), 0)), "[]");
  EXPECT_EQ(text_of(list_requests(s.iface, Service::as(1000), 1)), pending);

  EXPECT_EQ(text_of(cancel_request(s.iface, Service::as(1001), id)), "false");
  EXPECT_EQ(text_of(cancel_request(s.iface, Service::as(std::nullopt), id)), "false");
  EXPECT_EQ(text_of(cancel_request(s.iface, Service::as(1000), id)), "true");
  EXPECT_EQ(text_of(cancel_request(s.iface, Service::as(1000), id)), "false");
  ASSERT_EQ(s.h.sink->updates.size(), 2u);
  EXPECT_EQ(s.h.sink->updates[1], std::make_pair(id, tavrin::spine::RequestState::Cancelled));
}

TEST(Methods, UnidentifiedCallers) {
  Service s;
  const auto id = text_of(submit_request(s.iface, Service::as(std::nullopt), "app.open", "{}"));
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(s.h.broker->status(id).at(0).caller_uid, std::nullopt);
  EXPECT_EQ(text_of(query_status(s.iface, Service::as(std::nullopt), "")), "[]");
  EXPECT_EQ(text_of(list_requests(s.iface, Service::as(std::nullopt), 0)), "[]");
  EXPECT_EQ(text_of(query_status(s.iface, Service::as(1000), "")), "[]");
  EXPECT_NE(text_of(query_status(s.iface, Service::as(0), "")), "[]");
  EXPECT_EQ(text_of(time_left(s.iface, Service::as(std::nullopt))), dto::TimeLeftView::unknown().to_json());
}

TEST(Methods, TimeLeftPerUid) {
  for (bool paired : {true, false}) {
    Service s(paired);
    dto::TimeLeftView v;
    v.effective_seconds = 1800;
    v.schedule_seconds = -1;
    v.budget_seconds = 1800;
    s.iface.snapshots->with([&](SnapshotMap& m) { m[1000] = v; });
    EXPECT_EQ(text_of(time_left(s.iface, Service::as(1000))), v.to_json());
    EXPECT_EQ(text_of(time_left(s.iface, Service::as(1001))), dto::TimeLeftView::unknown().to_json());
    EXPECT_EQ(text_of(time_left(s.iface, Service::as(0))), dto::TimeLeftView::unknown().to_json());
  }
  Service unpaired(false);
  EXPECT_EQ(text_of(query_status(unpaired.iface, Service::as(1000), "")), "[]");
  EXPECT_EQ(text_of(list_requests(unpaired.iface, Service::as(0), 0)), "[]");
  EXPECT_EQ(text_of(cancel_request(unpaired.iface, Service::as(0), std::string(64, 'a'))), "false");
}

TEST(ChannelEventSink, QueuesIdsInOrderAndEndsWithItsSenders) {
  auto ch = make_id_channel();
  std::vector<std::string> got;
  std::thread reader([&, rx = std::move(ch.receiver)]() mutable {
    while (auto id = rx.recv()) got.push_back(*id);
  });
  {
    ChannelEventSink sink(std::move(ch.sender));
    sink.request_updated("a", tavrin::spine::RequestState::Pending);
    sink.lock_state_changed(true, std::string("x"));
    sink.request_updated("b", tavrin::spine::RequestState::Cancelled);
  }
  reader.join();  // ends because the only sender is gone
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));

  // Without a receiver, sending drops the text silently.
  auto ch2 = make_id_channel();
  { auto gone = std::move(ch2.receiver); }
  ChannelEventSink sink(ch2.sender);
  sink.request_updated("c", tavrin::spine::RequestState::Pending);
}

}  // namespace
}  // namespace tavrind::dbus_service
