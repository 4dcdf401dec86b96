/*
 * Checks the protocol layer's wire words, error text, request writing, grant reading and canonical
 * event string against exact expected bytes. Each id field is filled from a 64-character string of
 * one repeated letter, so expected texts can be built by concatenation and a field written in the
 * wrong place shows up in the bytes. The grant reader table passes each text to
 * GrantPayload::from_json and turns the result into "ok" or the error's display text with outcome,
 * then compares that with the row's want using matches, where a trailing "*" accepts any text with
 * that prefix. The request tests check that params keys are sorted at every depth whatever the
 * insertion order, and that unwritable params stop the process.
 */
#include <gtest/gtest.h>

#include "outcome.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/canonical.hpp"
#include "tavrin/proto/grant.hpp"
#include "tavrin/proto/request.hpp"

namespace tavrin::proto {
namespace {

namespace json = primitives::json;
using testing::matches;
using testing::outcome;
using testing::Row;

// 64 lowercase hex characters are the length the id readers accept; the "short nonce" row shows
// "abcd" refused with "incorrect hex length".
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kD(64, 'd');

template <class T>
T id(const std::string& hex) {
  // The result of from_hex is dereferenced unchecked, so this is only called with the constants
  // above.
  return *T::from_hex(hex);
}

// Each of the five ops is written with op::wire and parsed back, so wire and parse_op must agree
// on every word.
TEST(OpWords, EveryWordRoundTripsAndOthersAreRefusedWithTheList) {
  for (auto op : {OpType::InstallFlatpak, OpType::InstallApk, OpType::ExecAllow, OpType::TimeExtend, OpType::AppOpen})
    EXPECT_EQ(op::parse_op(op::wire(op)).value(), op);
  EXPECT_EQ(op::wire(OpType::TimeExtend), "time.extend");
  EXPECT_EQ(op::wire(Decision::Deny), "deny");
  EXPECT_EQ(op::wire(LimitHit::Bucket), "bucket");

  // This differs from "time.extend" only in case, so parse_op is case-sensitive, and the error
  // lists the accepted words in the same order as the loop above.
  auto bad = op::parse_op("Time.extend");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "unknown variant `Time.extend`, expected one of `install.flatpak`, `install.apk`, `exec.allow`, "
            "`time.extend`, `app.open`");
  // Decision and LimitHit parsing are case-sensitive too: "Allow" and "Budget" are refused, though
  // "deny" and "bucket" are wire words.
  EXPECT_FALSE(op::parse_decision("Allow"));
  EXPECT_FALSE(op::parse_limit_hit("Budget"));
}

TEST(ProtoErrorText, EachKindHasItsPrefix) {
  EXPECT_EQ(ProtoError::json("x").to_string(), "json: x");
  // bad_version formats its number after the prefix, while json and bad_params append the given
  // text.
  EXPECT_EQ(ProtoError::bad_version(7).to_string(), "unsupported version: 7");
  EXPECT_EQ(ProtoError::bad_params("y").to_string(), "bad params: y");
}

// Every field except params is fixed, so two results can differ only in their params bytes; v is
// never set here, yet the output shows "v":1.
RequestPayload sample_request(json::Value params) {
  RequestPayload r;
  r.op = OpType::TimeExtend;
  r.req_id = id<primitives::ReqId>(kA);
  r.nonce = id<primitives::Nonce>(kB);
  r.subject = id<primitives::PubKey>(kC);
  r.machine = id<primitives::PubKey>(kD);
  r.ts = 1700000000;
  r.params = std::move(params);
  return r;
}

TEST(RequestPayload, WrittenByteForByteWithParamsSortedAtEveryDepth) {
  // Keys arrive out of order, nested two deep, with one non-ASCII key that
  // must sort after every ASCII one.
  auto params = json::parse_value(R"({"zeta":1,"limitHit":"budget","nested":{"b":[{"y":1,"x":2}],"a":"\n\u00e9","Z":null},"é":true,"minutesRequested":15})").value();
  const std::string want =
      R"({"v":1,"op":"time.extend","reqId":")" + kA + R"(","nonce":")" + kB + R"(","subject":")" + kC +
      R"(","machine":")" + kD +
      R"(","ts":1700000000,"params":{"limitHit":"budget","minutesRequested":15,"nested":{"Z":null,"a":"\né","b":[{"x":2,"y":1}]},"zeta":1,"é":true}})";
  EXPECT_EQ(sample_request(params).to_json(), want);

  // The same values built in another order give the same bytes.
  json::Value again = json::Value::object();
  again["minutesRequested"] = 15;
  again["é"] = true;
  again["zeta"] = 1;
  again["nested"] = params["nested"];
  again["limitHit"] = "budget";
  EXPECT_EQ(sample_request(again).to_json(), want);
}

TEST(RequestPayloadDeathTest, UnwritableParamsStopTheProcess) {
  json::Value params = json::Value::object();
  // A lone 0xFF byte is not valid UTF-8, so this string cannot be written as JSON text. to_json
  // aborts, and the death message must contain "request serializes".
  params["name"] = std::string("\xff");
  EXPECT_DEATH((void)sample_request(params).to_json(), "request serializes");
}

TEST(RequestPayload, EmptyParamsAreStillWritten) {
  const std::string want = R"({"v":1,"op":"time.extend","reqId":")" + kA + R"(","nonce":")" + kB +
                           R"(","subject":")" + kC + R"(","machine":")" + kD + R"(","ts":1700000000,"params":{}})";
  // An empty params object is still written as "params":{} and not left out.
  EXPECT_EQ(sample_request(json::Value::object()).to_json(), want);
}

// v and decision are spliced in raw, so callers can pass tokens such as an unquoted huge number or
// a quoted "Allow". extra goes just before the closing brace, which lets a row add a key or repeat
// one such as "ts".
std::string grant_text(std::string_view v = "1", std::string_view decision = "\"allow\"",
                       std::string_view extra = "") {
  return std::string(R"({"v":)") + std::string(v) + R"(,"op":"time.extend","reqId":")" + kA + R"(","nonce":")" + kB +
         R"(","decision":)" + std::string(decision) +
         R"(,"ts":100,"exp":200,"params":{"minutesGranted":15,"limitHit":"budget"})" + std::string(extra) + "}";
}

TEST(GrantPayload, ReaderTable) {
  // The reader also accepts the eight fields positionally, in the order v, op, reqId, nonce,
  // decision, ts, exp, params. The "too short" row drops params and gets "invalid length 7".
  const std::string array_form = R"([1,"time.extend",")" + kA + R"(",")" + kB + R"(","deny",100,200,null])";
  // A well-formed version 2 gives "unsupported version: 2", but a version 2 text that lacks exp
  // reports the missing field instead, so field errors are raised before the version is checked. A
  // repeated top-level key is refused, an unknown key is ignored, and trailing whitespace is
  // allowed but any other trailing text is not.
  const Row rows[] = {
      {"well formed", grant_text(), "ok"},
      {"array form", array_form, "ok"},
      {"extra key ignored", grant_text("1", "\"allow\"", R"(,"note":"from the phone")"), "ok"},
      {"params null", R"({"v":1,"op":"time.extend","reqId":")" + kA + R"(","nonce":")" + kB +
                          R"(","decision":"deny","ts":1,"exp":2,"params":null})",
       "ok"},
      {"trailing whitespace", grant_text() + " \n\t", "ok"},
      {"version 2", grant_text("2"), "unsupported version: 2"},
      {"version 2 with a fault reports the fault",
       R"({"v":2,"op":"time.extend","reqId":")" + kA + R"(","nonce":")" + kB + R"(","decision":"deny","ts":1,"params":1})",
       "json: missing field `exp`"},
      {"missing params", R"({"v":1,"op":"time.extend","reqId":")" + kA + R"(","nonce":")" + kB +
                             R"(","decision":"deny","ts":1,"exp":2})",
       "json: missing field `params`"},
      {"ts twice", grant_text("1", "\"allow\"", R"(,"ts":101)"), "json: duplicate field `ts`"},
      {"decision capitalised", grant_text("1", "\"Allow\""),
       "json: unknown variant `Allow`, expected `allow` or `deny`"},
      {"unknown op", R"({"v":1,"op":"time.Extend","reqId":")" + kA + R"(","nonce":")" + kB +
                         R"(","decision":"deny","ts":1,"exp":2,"params":1})",
       "json: unknown variant `time.Extend`, expected one of `install.flatpak`, `install.apk`, `exec.allow`, "
       "`time.extend`, `app.open`"},
      {"upper-case reqId", R"({"v":1,"op":"time.extend","reqId":")" + std::string(64, 'A') + R"(","nonce":")" + kB +
                               R"(","decision":"deny","ts":1,"exp":2,"params":1})",
       "json: non-lowercase-hex character"},
      {"short nonce", R"({"v":1,"op":"time.extend","reqId":")" + kA +
                          R"(","nonce":"abcd","decision":"deny","ts":1,"exp":2,"params":1})",
       "json: incorrect hex length"},
      {"negative ts", R"({"v":1,"op":"time.extend","reqId":")" + kA + R"(","nonce":")" + kB +
                          R"(","decision":"deny","ts":-1,"exp":2,"params":1})",
       "json: invalid value: integer `-1`, expected u64"},
      {"fractional exp", R"({"v":1,"op":"time.extend","reqId":")" + kA + R"(","nonce":")" + kB +
                             R"(","decision":"deny","ts":1,"exp":2.5,"params":1})",
       "json: invalid type: floating point `2.5`, expected u64"},
      {"version beyond u32", grant_text("4294967296"), "json: invalid value: integer `4294967296`, expected u32"},
      {"array form too short", R"([1,"time.extend",")" + kA + R"(",")" + kB + R"(","deny",100,200])",
       "json: invalid length 7, expected struct GrantPayload with 8 elements"},
      {"text after the grant", grant_text() + " x", "json: *"},
      {"two grants", grant_text() + grant_text(), "json: *"},
      {"not an object", "\"grant\"", "json: invalid type: string \"grant\", expected struct GrantPayload"},
      {"empty text", "", "json: *"},
  };
  // The row name is streamed into the failure message so a failing row can be identified.
  for (const auto& row : rows) EXPECT_TRUE(matches(outcome(GrantPayload::from_json(row.text)), row.want)) << row.name;
}

TEST(GrantPayload, ReadsEveryFieldAndWritesThemBack) {
  auto g = GrantPayload::from_json(grant_text()).value();
  EXPECT_EQ(g.op, OpType::TimeExtend);
  EXPECT_EQ(g.req_id.to_hex(), kA);
  EXPECT_EQ(g.nonce.to_hex(), kB);
  EXPECT_EQ(g.decision, Decision::Allow);
  EXPECT_EQ(g.ts, 100u);
  EXPECT_EQ(g.exp, 200u);
  // grant_params reads the generic params value as the record type chosen by op; for time.extend
  // that is TimeExtendGrantParams holding 15 from "minutesGranted".
  auto p = g.grant_params().value();
  ASSERT_NE(p.get<TimeExtendGrantParams>(), nullptr);
  EXPECT_EQ(p.get<TimeExtendGrantParams>()->minutes_granted, 15);
  // Writing the parsed grant and reading it back must give an equal payload.
  EXPECT_EQ(GrantPayload::from_json(g.to_json()).value(), g);

  // Inside "params" (a generic value) a key given twice keeps its last value.
  auto dup = GrantPayload::from_json(R"({"v":1,"op":"app.open","reqId":")" + kA + R"(","nonce":")" + kB +
                                     R"(","decision":"allow","ts":1,"exp":2,"params":{"pkg":"a","pkg":"b","minutesGranted":3}})")
                 .value();
  // A repeated top-level key is an error (the "ts twice" row), but inside params the later "pkg"
  // wins, giving "b".
  EXPECT_EQ(dup.grant_params().value().get<AppOpenGrantParams>()->pkg, "b");
}

TEST(Canonical, ForwardsToTheEventString) {
  primitives::NostrEvent e;
  e.pubkey = id<primitives::PubKey>(kC);
  e.created_at = 5;
  e.kind = 31112;
  e.tags = {{"p", kD}};
  e.content = "a\"b";
  // The canonical form is the array [0, pubkey, created_at, kind, tags, content], and the quote
  // inside content is escaped.
  EXPECT_EQ(canonical::canonical_event_string(e), R"([0,")" + kC + R"(",5,31112,[["p",")" + kD + R"("]],"a\"b"])");
}

}  // namespace
}  // namespace tavrin::proto
