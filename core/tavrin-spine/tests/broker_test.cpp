/*
 * Exercises the Broker through the harness: reloading stored records, limits and failures on
 * submit, ordering of status and per-caller lists, who may cancel what, reading the pairing file
 * and the display texts of errors. Each test builds its own Harness, so no state carries between
 * tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "broker_harness.hpp"

namespace tavrin::spine {
namespace {

using testing::Harness;
namespace json = primitives::json;

// Concatenates `n` copies: rep("01", 32) is 64 hex digits.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// On reload an Enacting record turns Failed and is saved so, Pending stays, and an unreadable file
// is skipped yet left on disk, with no notification or audit.
TEST(BrokerReload, InterruptedRecordsFailAndUnreadableOnesStay) {
  Harness h;
  h.stored('a', RequestState::Enacting, 10, 1000);
  h.stored('b', RequestState::Pending, 20);
  const std::string bad(64, 'c');
  // This file lacks the fields of a request record, so it cannot be read back as one.
  ASSERT_TRUE(h.system->pending_.real().put(bad, R"({"state":"granted"})"));
  h.build();

  const std::string a(64, 'a');
  auto rec = h.broker->status(a);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].state, RequestState::Failed);
  EXPECT_EQ(rec[0].detail, "interrupted before completion; please re-request");
  EXPECT_EQ(rec[0].caller_uid, 1000u);
  EXPECT_EQ(h.on_disk(a), rec[0]);
  EXPECT_EQ(h.state_of(std::string(64, 'b')), RequestState::Pending);
  EXPECT_TRUE(h.broker->status(bad).empty());
  EXPECT_TRUE(h.system->pending_.real().list()->size() == 3);  // the unreadable file stays
  EXPECT_TRUE(h.sink->updates.empty());
  EXPECT_TRUE(h.facade->audits.empty());
}

// 300 terminal records and one open one: the 44 oldest terminal records go, leaving 256 terminal
// plus the open one.
TEST(BrokerReload, PrunesTheOldestTerminalRecordsBeyond256) {
  Harness h;
  // 300 terminal records, two per second, so that ties are broken by key;
  // open records never count.
  std::vector<std::pair<std::uint64_t, std::string>> terminal;
  const RequestState states[] = {RequestState::Enacted, RequestState::Denied, RequestState::Failed,
                                 RequestState::Cancelled, RequestState::Rejected, RequestState::Expired};
  for (int i = 0; i < 300; ++i) {
    RequestRecord r;
    char buf[65];
    // 7919 mod 1000 is 919, which shares no factor with 1000, so the 300 keys are distinct: i=1
    // gives 919, i=2 gives 838.
    std::snprintf(buf, sizeof buf, "%064x", (i * 7919) % 1000);  // keys not in created_at order
    r.req_id = *primitives::ReqId::from_hex(buf);
    r.nonce = *primitives::Nonce::from_hex(buf);
    r.state = states[i % 6];
    // i/2 puts two records in each second, created_at 0 to 149.
    r.created_at = static_cast<std::uint64_t>(i / 2);
    ASSERT_TRUE(h.system->pending_.real().put(buf, r.to_json()));
    terminal.emplace_back(r.created_at, buf);
  }
  h.stored('e', RequestState::Pending, 0);
  h.build();

  // Sorting by time and then key gives the order in which the test expects records to be pruned.
  std::sort(terminal.begin(), terminal.end());
  std::set<std::string> gone;
  for (int i = 0; i < 44; ++i) gone.insert(terminal[i].second);
  auto all = h.broker->status("");
  // The open record, though created at 0, survives alongside the 256 newest terminal ones.
  EXPECT_EQ(all.size(), 257u);
  for (const auto& r : all) EXPECT_FALSE(gone.count(r.req_id.to_hex())) << r.req_id.to_hex();
  auto listed = h.system->pending_.real().list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 257u);
  for (const auto& [id, text] : *listed) EXPECT_FALSE(gone.count(id)) << id;
}

// An array, a string and null are each refused before anything is drawn, stored, published or
// notified.
TEST(BrokerSubmit, RefusesParamsThatAreNoObject) {
  Harness h;
  h.build();
  for (const auto& params : {json::Value::array({1}), json::Value("x"), json::Value(nullptr)}) {
    auto r = h.broker->submit_as(1000, proto::OpType::TimeExtend, params, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BrokerError::Kind::InvalidRequest);
    EXPECT_EQ(r.error().to_string(), "invalid request: params must be a JSON object");
  }
  EXPECT_TRUE(h.broker->status("").empty());
  EXPECT_TRUE(h.system->pending_.real().list()->empty());
  EXPECT_TRUE(h.facade->requests.empty());
  EXPECT_TRUE(h.sink->updates.empty());
  EXPECT_EQ(h.entropy->draws, 0);
}

// Runs once with a known caller and once with an unknown one, each filling its
// kMaxWaitingPerCaller places.
TEST(BrokerSubmit, RefusesACallersSixtyFifthWaitingRequest) {
  for (const std::optional<std::uint32_t> caller : {std::optional<std::uint32_t>(1000), std::optional<std::uint32_t>()}) {
    Harness h;
    h.build();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < broker::kMaxWaitingPerCaller; ++i) {
      auto r = h.broker->submit_as(caller, proto::OpType::TimeExtend, json::Value::object(), std::nullopt);
      ASSERT_TRUE(r) << r.error().to_string();
      ids.push_back(*r);
    }
    const auto stored = h.system->pending_.real().list()->size();
    const auto published = h.facade->requests.size();
    const auto told = h.sink->updates.size();
    // A different op is refused too, and nothing is stored, published or notified.
    auto refused = h.broker->submit_as(caller, proto::OpType::AppOpen, json::Value::object(), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "invalid request: too many waiting requests");
    EXPECT_EQ(h.system->pending_.real().list()->size(), stored);
    EXPECT_EQ(h.facade->requests.size(), published);
    EXPECT_EQ(h.sink->updates.size(), told);
    EXPECT_EQ(h.broker->status("").size(), broker::kMaxWaitingPerCaller);

    // Another caller has places of its own; a finished request frees one
    // once the hour of its making has passed.
    const std::optional<std::uint32_t> other = caller ? std::optional<std::uint32_t>(1001) : std::optional<std::uint32_t>(1000);
    EXPECT_TRUE(h.broker->submit_as(other, proto::OpType::TimeExtend, json::Value::object(), std::nullopt));
    // Cancelling as uid 0 acts for root; the place is usable again only after the clock moves a
    // full window on.
    ASSERT_TRUE(h.broker->cancel_as(0, ids.front()));
    h.system->clock_.now += broker::kSubmitWindowSecs;
    EXPECT_TRUE(h.broker->submit_as(caller, proto::OpType::TimeExtend, json::Value::object(), std::nullopt));
  }
}

// Sixty-four submitted and cancelled requests still fill the hourly quota, while another caller
// keeps room.
TEST(BrokerSubmit, CancelledRequestsStillCountWithinTheHour) {
  Harness h;
  h.build();
  const auto submit = [&] {
    return h.broker->submit_as(1000, proto::OpType::TimeExtend, json::Value::object(), std::nullopt);
  };
  const std::uint64_t start = h.system->clock_.now;
  // 64 made and withdrawn at once, then one each minute: none gets through
  // until the hour of the first has passed.
  for (std::size_t i = 0; i < broker::kMaxSubmittedPerWindow; ++i) {
    auto id = submit();
    ASSERT_TRUE(id) << i << " " << id.error().to_string();
    ASSERT_TRUE(h.broker->cancel_as(1000, *id));
  }
  EXPECT_TRUE(h.broker->room_for(1001));
  // A refused submit each minute of the hour publishes nothing, which the count after the loop
  // checks.
  for (std::uint64_t t = start; t < start + broker::kSubmitWindowSecs; t += 60) {
    h.system->clock_.now = t;
    EXPECT_FALSE(h.broker->room_for(1000)) << t - start;
    auto refused = submit();
    ASSERT_FALSE(refused) << t - start;
    EXPECT_EQ(refused.error().to_string(), "invalid request: too many requests in the last hour");
  }
  EXPECT_EQ(h.facade->requests.size(), broker::kMaxSubmittedPerWindow);
  h.system->clock_.now = start + broker::kSubmitWindowSecs;
  EXPECT_TRUE(h.broker->room_for(1000));
  EXPECT_TRUE(submit());
  // A clock set back never frees room.
  h.system->clock_.now = start - 10 * broker::kSubmitWindowSecs;
  EXPECT_FALSE(submit());
}

// A request that could not be made, or that no relay took, ends failed at
// once, saying which, and holds no waiting place.
TEST(BrokerSubmit, ARequestThatCannotBeSentFailsVisibly) {
  struct Row {
    const char* name;
    std::size_t note_bytes;  // far more than one encrypted payload holds: not made
    bool out_of_reach;
    std::string error, detail;
  };
  // A 70000-byte note takes the not-made path; an unreachable relay takes the no-relay path.
  for (const auto& row : std::vector<Row>{
           {"too large", 70000, false, "invalid request: the request could not be sent to the guardian",
            "the request could not be sent to the guardian"},
           {"no relay took it", 10, true, broker::kNoRelayDetail, broker::kNoRelayDetail}}) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.build();
    h.facade->relays_out_of_reach = row.out_of_reach;
    json::Value params = json::Value::object();
    params["note"] = std::string(row.note_bytes, 'x');
    auto r = h.broker->submit_as(1000, proto::OpType::TimeExtend, params, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.error);
    EXPECT_TRUE(h.facade->requests.empty());
    auto all = h.broker->status("");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].state, RequestState::Failed);
    EXPECT_EQ(all[0].detail, row.detail);
    // The failed record is on disk and produced exactly one Failed notification.
    EXPECT_EQ(h.on_disk(all[0].req_id.to_hex()), all[0]);
    ASSERT_EQ(h.sink->updates.size(), 1u);
    EXPECT_EQ(h.sink->updates[0], std::make_pair(all[0].req_id.to_hex(), RequestState::Failed));
    // It holds no waiting place.
    h.facade->relays_out_of_reach = false;
    EXPECT_TRUE(h.broker->submit_as(1000, proto::OpType::TimeExtend, json::Value::object(), std::nullopt));
  }
}

// With counter entropy the id is 01 repeated and the nonce 02 repeated.
TEST(BrokerSubmit, StoresPublishesAndReports) {
  Harness h;
  h.build();
  // The published params come out with keys sorted, not in the order written here.
  auto params = json::parse_value(R"({"minutesRequested":30,"limitHit":"budget","bucketId":null})").value();
  auto id = h.broker->submit_as(1000, proto::OpType::TimeExtend, params, "/bin/x");
  ASSERT_TRUE(id) << id.error().to_string();
  // The id is the first draw, the nonce the second.
  EXPECT_EQ(*id, rep("01", 32));
  auto rec = h.broker->status(*id);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].nonce.to_hex(), rep("02", 32));
  EXPECT_EQ(rec[0].state, RequestState::Pending);
  EXPECT_EQ(rec[0].created_at, 1797328800u);
  EXPECT_EQ(rec[0].detail, "waiting for approval");
  EXPECT_EQ(rec[0].source_path, "/bin/x");
  EXPECT_EQ(rec[0].caller_uid, 1000u);
  EXPECT_EQ(h.on_disk(*id), rec[0]);

  ASSERT_EQ(h.facade->requests.size(), 1u);
  EXPECT_EQ(h.facade->requests[0].second, 1797328800u);
  EXPECT_EQ(h.facade->requests[0].first,
            "{\"v\":1,\"op\":\"time.extend\",\"reqId\":\"" + *id + "\",\"nonce\":\"" + rec[0].nonce.to_hex() +
                "\",\"subject\":\"" + h.child.to_hex() + "\",\"machine\":\"" + h.machine.to_hex() +
                "\",\"ts\":1797328800,\"params\":{\"bucketId\":null,\"limitHit\":\"budget\",\"minutesRequested\":30}}");
  ASSERT_EQ(h.sink->updates.size(), 1u);
  EXPECT_EQ(h.sink->updates[0], (std::pair<std::string, RequestState>{*id, RequestState::Pending}));
  // The record was already in the broker's map when the Pending notification went out.
  EXPECT_EQ(h.sink->seen_in_map, std::vector<std::string>{"pending"});
}

TEST(BrokerSubmit, AStoreFailureKeepsAndSendsNothing) {
  Harness h;
  h.build();
  h.system->pending_.fail_puts = true;
  auto r = h.broker->submit_as(std::nullopt, proto::OpType::AppOpen, json::Value::object(), std::nullopt);
  ASSERT_FALSE(r);
  // The store's error text comes through whole after the "system error" prefix.
  EXPECT_EQ(r.error().to_string(), "system error: io error: disk full");
  // A bound path that is no text cannot be written either.
  h.system->pending_.fail_puts = false;
  // A path holding byte 0xff is refused as an invalid request, and nothing is kept or sent.
  r = h.broker->submit_as(1000, proto::OpType::ExecAllow, json::Value::object(), std::string("/tmp/\xff"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BrokerError::Kind::InvalidRequest);
  EXPECT_TRUE(h.broker->status("").empty());
  EXPECT_TRUE(h.facade->requests.empty());
  EXPECT_TRUE(h.sink->updates.empty());
}

TEST(BrokerQueries, StatusAndListByCaller) {
  Harness h;
  h.stored('1', RequestState::Pending, 30, 1000);
  h.stored('2', RequestState::Denied, 50, 1001);
  h.stored('3', RequestState::Pending, 30);  // caller unknown
  h.stored('4', RequestState::Enacted, 10, 1000);
  h.build();
  auto ids = [](const std::vector<RequestRecord>& rs) {
    std::string out;
    for (const auto& r : rs) out += r.req_id.to_hex()[0];
    return out;
  };
  EXPECT_EQ(ids(h.broker->status("")), "2134");  // newest first, equal times by id
  EXPECT_EQ(ids(h.broker->status(std::string(64, '3'))), "3");
  EXPECT_TRUE(h.broker->status(std::string(64, '9')).empty());
  struct Row {
    std::uint32_t uid;
    std::size_t limit;
    std::string ids;
  };
  // uid 0 sees every record; limit 0 means no limit; the unknown-caller record '3' shows only for
  // uid 0.
  for (const auto& row : std::vector<Row>{{0, 0, "2134"}, {0, 2, "21"}, {1000, 0, "14"}, {1000, 1, "1"},
                                          {1001, 0, "2"}, {4242, 0, ""}})
    EXPECT_EQ(ids(h.broker->list_for(row.uid, row.limit)), row.ids) << row.uid << " " << row.limit;
}

TEST(BrokerCancel, OwnPendingRequestsOnlyRootAny) {
  Harness h;
  h.stored('1', RequestState::Pending, 30, 1000);
  h.stored('2', RequestState::Pending, 30, 1001);
  h.stored('3', RequestState::Pending, 30);
  h.stored('4', RequestState::Enacted, 10, 1000);
  h.stored('5', RequestState::Enacting, 10, 1000);  // comes back failed
  h.build();
  const auto id = [](char c) { return std::string(64, c); };
  struct Row {
    std::uint32_t uid;
    char id;
    bool cancelled;
  };
  const std::vector<Row> rows = {
      {1001, '1', false},  // someone else's
      {1000, '3', false},  // no known caller
      {1000, '4', false},  // terminal
      {1000, '5', false},  // terminal after reload
      {0, '9', false},     // unknown
      {1000, '1', true},   {1000, '1', false},  // once only
      {0, '2', true},      {0, '3', true},
  };
  // Rows run in order, so the second cancel of '1' finds it already cancelled.
  for (const auto& row : rows) EXPECT_EQ(h.broker->cancel_as(row.uid, id(row.id)), row.cancelled) << row.uid << row.id;
  for (char c : {'1', '2', '3'}) {
    EXPECT_EQ(h.state_of(id(c)), RequestState::Cancelled);
    EXPECT_EQ(h.on_disk(id(c))->state, RequestState::Cancelled);
    // Cancelling changes the state but keeps the detail.
    EXPECT_EQ(h.on_disk(id(c))->detail, "waiting for approval");
  }
  // Each of the three cancellations was read back as cancelled when it was notified.
  EXPECT_EQ(h.sink->seen_in_map, (std::vector<std::string>{"cancelled", "cancelled", "cancelled"}));
  EXPECT_TRUE(h.facade->audits.empty());
}

// Only a non-negative integer paired_at counts; a missing file, a negative, a string, a fraction,
// another key, an array or non-JSON all give 0.
TEST(BrokerPairing, PairedAtReadsOnlyANonNegativeInteger) {
  struct Row {
    std::optional<std::string> text;
    std::uint64_t expected;
  };
  const std::vector<Row> rows = {{std::nullopt, 0},           {R"({"paired_at":1234})", 1234},
                                 {R"({"paired_at":-5})", 0},  {R"({"paired_at":"1234"})", 0},
                                 {R"({"other":1})", 0},       {"not json", 0},
                                 {R"({"paired_at":1.5})", 0}, {R"([1234])", 0}};
  for (const auto& row : rows) {
    Harness h;
    // The file is written under the temporary root before the broker is built.
    if (row.text) testing::spit(h.dir.path() / "pairing.json", *row.text);
    h.build();
    EXPECT_EQ(h.broker->paired_at(), row.expected) << row.text.value_or("(none)");
  }
}

// Fixes the exact display text of each error constructor.
TEST(BrokerErrors, DisplayTexts) {
  EXPECT_EQ(BrokerError::invalid_request("x").to_string(), "invalid request: x");
  EXPECT_EQ(BrokerError::not_paired().to_string(), "not paired");
  EXPECT_EQ(BrokerError::system(sys::SysError::io("boom")).to_string(), "system error: io error: boom");
  EXPECT_EQ(BrokerError::stopped().to_string(), "broker stopped");
  EXPECT_EQ(EnactError::no_enactor().to_string(), "no enactor for op");
  EXPECT_EQ(EnactError::terminal("x").to_string(), "terminal: x");
  EXPECT_EQ(EnactError::transient("y").to_string(), "transient: y");
}

}  // namespace
}  // namespace tavrin::spine
