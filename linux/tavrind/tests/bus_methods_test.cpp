// The five methods over a real broker on fakes, without a bus: the caller
// is whatever `identify` says.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "broker_harness.hpp"
#include "tavrin/primitives/threads.hpp"
#include "tavrind/dbus_service/caller.hpp"
#include "tavrind/dbus_service/event_sink.hpp"
#include "tavrind/dbus_service/interface.hpp"

namespace tavrind::dbus_service {
namespace {

namespace json = tavrin::primitives::json;
namespace dto = tavrin::ipc::dto;
using tavrin::spine::testing::Harness;
using namespace std::chrono_literals;

// Accounts: kid (1000) and kid2 (1002, no home field) are managed
// children, other (1001) is not.
constexpr const char* kPasswd =
    "root:x:0:0::/root:/bin/sh\nkid:x:1000:1000::/home/kid:/bin/sh\nother:x:1001:1001::/home/other:/bin/sh\n"
    "kid2:x:1002:1002\n";
constexpr const char* kGroup = "tavrin-managed:x:990:kid,kid2\n";

struct Service {
  Harness h;
  TavrinInterface iface;
  explicit Service(bool paired = true) {
    h.build();
    if (paired) iface.broker = std::shared_ptr<tavrin::spine::Broker>(h.broker.get(), [](auto*) {});
    iface.snapshots = make_snapshots();
    iface.files = {h.dir / "passwd", h.dir / "group"};
    tavrin::sys::testing::spit(iface.files.passwd, kPasswd);
    tavrin::sys::testing::spit(iface.files.group, kGroup);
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

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SubmitRequest, Refusals) {
  const std::string inv = kInvalidArgs, failed = kFailed;
  const std::string huge = "{\"x\":\"" + std::string(8185, 'a') + "\"}";  // 8193 bytes of valid JSON
  struct Case {
    bool paired;
    std::string op;
    std::string params;
    std::string want;
    std::optional<std::uint32_t> uid = 1000;
  } cases[] = {
      {true, "install.apk", "{}", inv + ": unknown op: install.apk"},
      {false, "install.apk", "{}", inv + ": unknown op: install.apk"},
      {true, "Time.extend", "{}", inv + ": unknown op: Time.extend"},
      // A long op is shown by its first bytes, cut between characters: the
      // refusal is never as large as the call.
      {true, std::string(64, 'o'), "{}", inv + ": unknown op: " + std::string(64, 'o')},
      {true, std::string(1 << 20, 'o'), "{}", inv + ": unknown op: " + std::string(64, 'o') + "\u2026"},
      {true, "a" + repeat("\u00e9", 100), "{}", inv + ": unknown op: a" + repeat("\u00e9", 31) + "\u2026"},
      {true, "time.extend", "[1]", failed + ": invalid request: params must be a JSON object"},
      {true, "time.extend", "5", failed + ": invalid request: params must be a JSON object"},
      {false, "time.extend", "{}", failed + ": " + kNotPairedText},
      {false, "app.open", "{", ""},
      {true, "exec.allow", "{}", failed + ": no file path in the exec.allow request"},
      // Too long is refused before it is parsed, unpaired too.
      {true, "time.extend", huge, inv + ": params: 8193 bytes, more than the 8192 a request may carry"},
      {false, "app.open", huge + "{", inv + ": params: 8194 bytes, more than the 8192 a request may carry"},
      // Only a managed child or root, and only a caller the bus named.
      {true, "time.extend", "{}", failed + ": " + kNotManagedText, 1001},
      {true, "exec.allow", R"({"path":"/home/other/x"})", failed + ": " + kNotManagedText, 1001},
      {true, "time.extend", "{}", failed + ": " + kNotManagedText, 1003},
      {true, "app.open", "{}", failed + ": couldn't identify the requesting user", std::nullopt},
      {true, "exec.allow", R"({"path":"/home/kid/x"})", failed + ": couldn't identify the requesting user",
       std::nullopt},
      {false, "time.extend", "{}", failed + ": " + kNotPairedText, 1001},
  };
  for (const auto& c : cases) {
    Service s(c.paired);
    const auto got = text_of(submit_request(s.iface, Service::as(c.uid), c.op, c.params));
    if (c.want.empty())
      EXPECT_EQ(got.rfind(inv + ": params: ", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.want) << c.op.substr(0, 40) << " " << c.params.substr(0, 40);
    EXPECT_TRUE(s.h.broker->status("").empty());
    EXPECT_TRUE(s.h.facade->requests.empty());
    EXPECT_TRUE(s.h.sink->updates.empty());
  }
  EXPECT_EQ(std::string(kNotPairedText),
            "Tavrin isn't connected to a phone guardian yet — ask your parent to connect their phone (Connect a "
            "phone, in Tavrin's console) to send this request.");
  // The largest request a client makes fits: an exec.allow path of PATH_MAX.
  Service s;
  const std::string longest = R"({"path":")" + std::string(4095, 'p') + R"("})";
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(1000), "app.open", longest)).size(), 64u);
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(0), "time.extend", "{}")).size(), 64u) << "root may";
}

// A child locked because its limits cannot be read is offered no time ask
// (no time lifts that lock): one sent anyway is refused with the reason and
// reaches neither the broker nor the guardian. Its other asks, another
// lock's time ask and another child's stay open.
TEST(SubmitRequest, ATimeAskFromAChildLockedForUnreadableLimitsIsRefusedWithTheReason) {
  auto locked = [](const char* reason) {
    dto::TimeLeftView v;
    v.locked = true;
    v.reason = reason;
    return v;
  };
  struct Case {
    const char* name;
    std::string op;
    dto::TimeLeftView view;
    std::uint32_t uid;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{{"time, unreadable", "time.extend", locked("malformed"), 1000, true},
                                         {"app, unreadable", "app.open", locked("malformed"), 1000, false},
                                         {"time, budget spent", "time.extend", locked("budget"), 1000, false},
                                         {"time, another child", "time.extend", locked("malformed"), 1002, false}}) {
    Service s;
    s.iface.snapshots->with([&](SnapshotMap& m) { m[1000] = c.view; });
    const auto got = text_of(submit_request(s.iface, Service::as(c.uid), c.op, R"({"minutesRequested":15})"));
    if (c.refused) {
      EXPECT_EQ(got, std::string(kFailed) + ": " + kUnreadableLimitsText) << c.name;
      EXPECT_TRUE(s.h.broker->status("").empty()) << c.name;
      EXPECT_TRUE(s.h.facade->requests.empty()) << c.name;
    } else {
      EXPECT_EQ(got.size(), 64u) << c.name << ": " << got;
    }
  }
}

TEST(SubmitRequest, ExecAllowNeedsAKnownCallerWithAHome) {
  Service s;
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(1002), "exec.allow", R"({"path":"/home/kid/x"})")),
            std::string(kFailed) + ": no home directory for the requesting user");
  // Unreadable accounts make nobody a managed child.
  s.iface.files.passwd = s.h.dir / "missing";
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(1000), "exec.allow", R"({"path":"/home/kid/x"})")),
            std::string(kFailed) + ": " + kNotManagedText);
  EXPECT_TRUE(s.h.broker->status("").empty());
}

// A probe that counts how often a file would be looked at.
class CountingProbe final : public policy::exec_guard::ProbeExec {
 public:
  explicit CountingProbe(int& opened) : opened_(opened) {}
  bool can_read_as_uid(const std::string&, std::uint32_t) override { return true; }
  policy::exec_guard::FileKind file_kind(const std::string&) override {
    ++opened_;
    return policy::exec_guard::FileKind::Regular;
  }
  tavrin::sys::SysResult<tavrin::sys::effects::Inspection> inspect(const std::string&) override {
    return tavrin::sys::effects::Inspection{std::string(64, 'a'), 1};
  }

 private:
  int& opened_;
};

TEST(SubmitRequest, ACallerWithoutRoomIsRefusedBeforeItsFileIsLookedAt) {
  Service s;
  int opened = 0;
  s.iface.probes = [&](const std::string&, std::uint32_t) { return std::make_unique<CountingProbe>(opened); };
  const std::string exec = R"({"path":"/home/kid/game"})";
  ASSERT_EQ(text_of(submit_request(s.iface, Service::as(1000), "exec.allow", exec)).size(), 64u);
  EXPECT_EQ(opened, 1);
  for (std::size_t i = 1; i < tavrin::spine::broker::kMaxWaitingPerCaller; ++i)
    ASSERT_TRUE(s.h.broker->submit_as(1000, tavrin::proto::OpType::TimeExtend, json::Value::object(), std::nullopt));
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(1000), "exec.allow", exec)),
            std::string(kFailed) + ": invalid request: too many waiting requests");
  EXPECT_EQ(opened, 1);
  // Cancelling them all frees no place within the hour.
  for (const auto& r : s.h.broker->status("")) ASSERT_TRUE(s.h.broker->cancel_as(1000, r.req_id.to_hex()));
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(1000), "exec.allow", exec)),
            std::string(kFailed) + ": invalid request: too many requests in the last hour");
  EXPECT_EQ(opened, 1);
  // Another managed child has its own room.
  EXPECT_EQ(text_of(submit_request(s.iface, Service::as(1002), "time.extend", "{}")).size(), 64u);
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
  // A record stored without a caller (an earlier daemon took those).
  const auto id = s.h.broker->submit_as(std::nullopt, tavrin::proto::OpType::AppOpen, json::Value::object(), std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_EQ(text_of(query_status(s.iface, Service::as(std::nullopt), "")), "[]");
  EXPECT_EQ(text_of(list_requests(s.iface, Service::as(std::nullopt), 0)), "[]");
  EXPECT_EQ(text_of(cancel_request(s.iface, Service::as(std::nullopt), *id)), "false");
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

// One caller's blocked jobs: at most its share runs, the rest wait up to
// the bound and the next is turned away; another caller's job runs at once;
// closing lets every queued job finish.
TEST(FairPool, ACallerGetsItsShareAndNoMore) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0, done = 0;
  auto blocked = [&] {
    std::unique_lock g(m);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    --running;
    ++done;
  };
  FairPool pool({.max_threads = 4, .running_per_caller = 2, .waiting_per_caller = 3});
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(pool.submit(1000, blocked)) << i;
  {
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, 10s, [&] { return running == 2; }));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit(1000, blocked)) << i;
  EXPECT_FALSE(pool.submit(1000, blocked)) << "three already wait";

  std::promise<void> other;
  EXPECT_TRUE(pool.submit(1001, [&] { other.set_value(); }));
  EXPECT_TRUE(pool.submit(std::nullopt, [] {}));
  EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
  {
    std::lock_guard g(m);
    EXPECT_EQ(running, 2);
    release = true;
  }
  cv.notify_all();
  pool.close();
  EXPECT_EQ(done, 5);
  EXPECT_EQ(most, 2);
  EXPECT_FALSE(pool.submit(1001, [] {})) << "closed";
}

// A backlog of one caller's jobs never sits ahead of another caller's: with
// one thread, the other caller's job runs after at most one more of them.
TEST(FairPool, CallersTakeTurnsPastABacklog) {
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard g(m);
      order.push_back(what);
    };
  };
  FairPool pool({.max_threads = 1, .running_per_caller = 1, .waiting_per_caller = 1000});
  ASSERT_TRUE(pool.submit(1000, [released] { released.wait(); }));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(pool.submit(1000, note("flood")));
  ASSERT_TRUE(pool.submit(1001, note("other")));
  ASSERT_TRUE(pool.submit(std::nullopt, note("unnamed")));
  go.set_value();
  pool.close();
  ASSERT_EQ(order.size(), 502u);
  const auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  EXPECT_LE(at("other"), 1);
  EXPECT_LE(at("unnamed"), 2);
}

// A thread that cannot be started is no call's end: with none running the
// call is turned away (its caller gets the answer of a call not run), with
// one running the call waits for it.
TEST(FairPool, ACallNoThreadCanRunIsTurnedAwayAndARunningThreadTakesTheRest) {
  FairPool pool({.max_threads = 4, .running_per_caller = 2, .waiting_per_caller = 8});
  {
    const tavrin::primitives::threads::RefuseStarts refuse;
    EXPECT_FALSE(pool.submit(1000, [] {}));
  }
  std::promise<void> go, started, other;
  std::shared_future<void> released = go.get_future().share();
  ASSERT_TRUE(pool.submit(1000, [&, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  {
    const tavrin::primitives::threads::RefuseStarts refuse;
    EXPECT_TRUE(pool.submit(1001, [&] { other.set_value(); }));
  }
  go.set_value();
  EXPECT_EQ(other.get_future().wait_for(10s), std::future_status::ready);
  pool.close();
}

// The caller book over a scripted bus daemon: questions are recorded and
// answered by the test.
struct Book {
  std::vector<std::pair<std::string, CallerAnswer>> questions;
  bool answer_at_once = false;
  CallerBook book;
  std::vector<std::string> delivered;  // "tag=uid" in delivery order

  explicit Book(CallerBook::Limits limits = {.asking = 8, .held = 100, .held_bytes = 1 << 20})
      : book(limits, [this](const std::string& sender, CallerAnswer answer) {
          if (answer_at_once) return answer(std::nullopt);
          questions.emplace_back(sender, std::move(answer));
        }) {}
  void call(const std::string& sender, const std::string& tag, std::size_t bytes = 0, bool answered = false) {
    book.name(
        sender,
        [this, tag](std::optional<std::uint32_t> uid) {
          delivered.push_back(tag + "=" + (uid ? std::to_string(*uid) : "none"));
        },
        bytes, answered);
  }
  // Answers the oldest question still out for the sender.
  void answer(const std::string& sender, std::optional<std::uint32_t> uid) {
    auto it = std::find_if(questions.begin(), questions.end(), [&](const auto& q) { return q.first == sender && q.second; });
    ASSERT_NE(it, questions.end()) << "no question out for " << sender;
    auto done = std::move(it->second);
    it->second = nullptr;
    done(uid);
  }
  std::size_t asked(const std::string& sender) const {
    return static_cast<std::size_t>(
        std::count_if(questions.begin(), questions.end(), [&](const auto& q) { return q.first == sender; }));
  }
};

TEST(CallerBook, EachConnectionIsAskedAboutOnce) {
  Book b;
  b.call(":1.7", "a");
  b.call(":1.7", "b");
  b.call(":1.8", "x");
  b.call(":1.7", "c");
  EXPECT_EQ(b.asked(":1.7"), 1u);
  EXPECT_EQ(b.asked(":1.8"), 1u);
  EXPECT_TRUE(b.delivered.empty()) << "nothing runs before its caller is named";
  EXPECT_EQ(b.book.held(), 4u);
  b.answer(":1.7", 1000);
  EXPECT_EQ(b.delivered, (std::vector<std::string>{"a=1000", "b=1000", "c=1000"}));
  // Known now: handed on at once, no question.
  b.call(":1.7", "d");
  EXPECT_EQ(b.delivered.back(), "d=1000");
  EXPECT_EQ(b.asked(":1.7"), 1u);
  b.answer(":1.8", 0);
  EXPECT_EQ(b.delivered.back(), "x=0");
  EXPECT_EQ(b.book.known(), 2u);
  EXPECT_EQ(b.book.held(), 0u);
}

// What is kept: an answer with a uid, until the name is gone; never an
// answer without one, nor one for a name that went while it was asked.
TEST(CallerBook, ForgetsGoneNamesAndKeepsNoFailedAnswer) {
  struct Case {
    const char* what;
    bool forget_before_answer;
    std::optional<std::uint32_t> uid;
    bool forget_after_answer;
    std::size_t questions_for_next_call;
  } cases[] = {
      {"kept", false, 1000, false, 1},
      {"forgotten once gone", false, 1000, true, 2},
      {"gone while asked", true, 1000, false, 2},
      {"no uid in the answer", false, std::nullopt, false, 2},
  };
  for (const auto& c : cases) {
    Book b;
    b.call(":1.9", "a");
    if (c.forget_before_answer) b.book.forget(":1.9");
    b.answer(":1.9", c.uid);
    if (c.forget_after_answer) b.book.forget(":1.9");
    EXPECT_EQ(b.delivered, (std::vector<std::string>{c.uid ? "a=" + std::to_string(*c.uid) : "a=none"})) << c.what;
    b.call(":1.9", "b");
    EXPECT_EQ(b.asked(":1.9"), c.questions_for_next_call) << c.what;
    EXPECT_EQ(b.book.known(), c.questions_for_next_call == 1 ? 1u : 0u) << c.what;
  }
  // Forgetting a name never seen, or twice, changes nothing.
  Book b;
  b.book.forget(":1.1");
  b.call(":1.2", "a");
  b.answer(":1.2", 5);
  b.book.forget(":1.2");
  b.book.forget(":1.2");
  EXPECT_EQ(b.book.known(), 0u);
}

// At most `asking` questions out, the rest asked in arrival order as answers
// come; `full` once `held` calls, or `held_bytes` bytes, wait, and not after
// they are handed on.
TEST(CallerBook, BoundsQuestionsAndHeldCallsWithoutTurningAnyAway) {
  {
    Book b({.asking = 1, .held = 100, .held_bytes = 1000});
    b.call(":1.1", "small", 10);
    b.call(":1.2", "big", 990);
    EXPECT_TRUE(b.book.full()) << "a thousand bytes wait to be named";
    b.answer(":1.1", 1);
    EXPECT_FALSE(b.book.full());
    b.answer(":1.2", 2);
    EXPECT_EQ(b.delivered, (std::vector<std::string>{"small=1", "big=2"}));
    b.call(":1.2", "known", 5000);
    EXPECT_FALSE(b.book.full()) << "a named caller's call is not held";
  }
  Book b({.asking = 2, .held = 5, .held_bytes = 1 << 20});
  for (const char* s : {":1.1", ":1.2", ":1.3", ":1.4"}) b.call(s, s);
  ASSERT_EQ(b.questions.size(), 2u);
  EXPECT_EQ(b.questions[0].first, ":1.1");
  EXPECT_EQ(b.questions[1].first, ":1.2");
  EXPECT_FALSE(b.book.full());
  b.call(":1.4", "again");
  EXPECT_TRUE(b.book.full()) << "five calls wait to be named";
  b.answer(":1.2", 2);
  ASSERT_EQ(b.questions.size(), 3u);
  EXPECT_EQ(b.questions[2].first, ":1.3");
  EXPECT_FALSE(b.book.full());
  b.answer(":1.1", 1);
  b.answer(":1.3", 3);
  ASSERT_EQ(b.questions.size(), 4u);
  b.answer(":1.4", 4);
  EXPECT_EQ(b.delivered, (std::vector<std::string>{":1.2=2", ":1.1=1", ":1.3=3", ":1.4=4", "again=4"}));
  EXPECT_EQ(b.book.held(), 0u);
}

// Calls refused as they were read wait for their caller's name with their
// reply alone: however many of them, from however many fresh names, they
// never stop the reading, until their replies' bytes reach the bound; they
// are handed on in order with the sender's other calls.
TEST(CallerBook, CallsAnsweredAsTheyAreReadNeverStopTheReading) {
  Book b({.asking = 4, .held = 8, .held_bytes = 1'000'000});
  for (int n = 0; n < 64; ++n)
    for (int i = 0; i < 16; ++i) b.call(":1." + std::to_string(n), "refused", 600, /*answered=*/true);
  EXPECT_FALSE(b.book.full()) << "1,024 refusals from 64 fresh names";
  EXPECT_EQ(b.book.held(), 0u);
  b.call(":1.0", "held");
  EXPECT_EQ(b.book.held(), 1u);
  b.call(":1.99", "past the bytes", 400'000, true);
  EXPECT_TRUE(b.book.full()) << "the replies' bytes reach the bound";
  b.answer(":1.0", 7);
  EXPECT_EQ(b.delivered.size(), 17u);
  EXPECT_EQ(b.delivered.back(), "held=7");
  EXPECT_EQ(b.book.held(), 0u);
  for (int n = 1; n < 4; ++n) b.answer(":1." + std::to_string(n), 7);
  EXPECT_FALSE(b.book.full());
}

// However many senders wait with refused calls only, one with a call to
// run is asked about at once: they take at most half the questions. A
// sender gone before it was asked about has its replies sent at once.
TEST(CallerBook, ACallToRunIsNamedAheadOfRefusedOnes) {
  Book b({.asking = 4, .held = 8, .held_bytes = 1 << 20});
  for (int n = 0; n < 100; ++n) b.call(":1." + std::to_string(n), "refused" + std::to_string(n), 600, true);
  EXPECT_EQ(b.questions.size(), 2u);
  b.call(":2.1", "other");
  b.call(":2.2", "another");
  ASSERT_EQ(b.questions.size(), 4u);
  EXPECT_EQ(b.questions[2].first, ":2.1");
  EXPECT_EQ(b.questions[3].first, ":2.2");
  b.answer(":2.1", 4310);
  EXPECT_EQ(b.delivered, (std::vector<std::string>{"other=4310"}));
  EXPECT_EQ(b.questions.size(), 4u) << "refused ones still take no more than half";
  b.book.forget(":1.50");
  EXPECT_EQ(b.delivered.back(), "refused50=none");
  b.answer(":1.0", 4300);
  EXPECT_EQ(b.delivered.back(), "refused0=4300");
  EXPECT_EQ(b.questions.back().first, ":1.2");
}

// A question that cannot be asked (the asking connection is gone) is
// answered at once, without a uid, for every caller; no sender at all
// likewise, without a question.
TEST(CallerBook, UnaskableQuestionsAnswerAtOnceWithoutAUid) {
  Book b({.asking = 1, .held = 100, .held_bytes = 1 << 20});
  b.answer_at_once = true;
  for (int i = 0; i < 50; ++i) b.call(":1." + std::to_string(i), "c" + std::to_string(i));
  b.call("", "nobody");
  ASSERT_EQ(b.delivered.size(), 51u);
  EXPECT_EQ(b.delivered.front(), "c0=none");
  EXPECT_EQ(b.delivered.back(), "nobody=none");
  EXPECT_EQ(b.book.known(), 0u);
  EXPECT_EQ(b.book.held(), 0u);
  EXPECT_FALSE(b.book.full());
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
