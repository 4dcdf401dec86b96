#include <gtest/gtest.h>

#include <string>

#include "tavrin/sys/relay_real.hpp"

namespace tavrin::sys::relay::real {
namespace {

using primitives::PubKey;

PubKey key(char digit) { return *PubKey::from_hex(std::string(64, digit)); }

NostrEvent sample_event() {
  NostrEvent e;
  e.id = *primitives::EventId::from_hex(std::string(64, 'a'));
  e.pubkey = key('b');
  e.created_at = 1700000000;
  e.kind = 1059;
  e.tags = {{"p", std::string(64, 'c'), "wss://r.example"}, {"t", "tavrin-device"}};
  e.content = "line\n\"quoted\" \\ \xe2\x80\xa8 \x01";
  e.sig = *primitives::Sig::from_hex(std::string(128, 'd'));
  return e;
}

TEST(RelayMessages, ReqTextsKeepKeyOrderAndCarryOnlyPresentKeys) {
  const std::string k(64, '1');
  struct Case {
    Filter filter;
    std::string text;
  };
  Filter full;
  full.kinds = {1059, 31112};
  full.authors = {key('2'), key('3')};
  full.p_tags = {key('1')};
  full.since = 100;
  full.limit = 5;
  Filter wrap_poll;
  wrap_poll.kinds = {1059};
  wrap_poll.p_tags = {key('1')};
  wrap_poll.since = 100;
  Filter big;
  big.since = 18446744073709551615ull;
  big.limit = 0;
  Filter page = wrap_poll;  // a poll asking further back
  page.until = 4000;
  const Case cases[] = {
      {page, R"(["REQ","tavrin",{"#p":[")" + k + R"("],"kinds":[1059],"since":100,"until":4000}])"},
      {Filter{}, R"(["REQ","tavrin",{}])"},
      {wrap_poll, R"(["REQ","tavrin",{"#p":[")" + k + R"("],"kinds":[1059],"since":100}])"},
      {full, R"(["REQ","tavrin",{"#p":[")" + k + R"("],"authors":[")" + std::string(64, '2') + R"(",")" +
                 std::string(64, '3') + R"("],"kinds":[1059,31112],"limit":5,"since":100}])"},
      {big, R"(["REQ","tavrin",{"limit":0,"since":18446744073709551615}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(req_message("tavrin", c.filter), c.text);
}

TEST(RelayFilter, SinceAndUntilAreInclusiveBounds) {
  Filter f;
  f.since = 100;
  f.until = 200;
  const struct {
    std::uint64_t at;
    bool matches;
  } cases[] = {{99, false}, {100, true}, {200, true}, {201, false}};
  for (const auto& c : cases) {
    auto e = sample_event();
    e.created_at = c.at;
    EXPECT_EQ(f.matches(e), c.matches) << c.at;
  }
}

TEST(RelayMessages, CloseAndEventTexts) {
  EXPECT_EQ(close_message("tavrin"), R"(["CLOSE","tavrin"])");
  EXPECT_EQ(event_message(sample_event()),
            R"(["EVENT",{"content":"line\n\"quoted\" \\ )"
            "\xe2\x80\xa8"
            R"( \u0001","created_at":1700000000,"id":")" +
                std::string(64, 'a') + R"(","kind":1059,"pubkey":")" + std::string(64, 'b') + R"(","sig":")" +
                std::string(128, 'd') + R"(","tags":[["p",")" + std::string(64, 'c') +
                R"(","wss://r.example"],["t","tavrin-device"]]}])");
}

TEST(RelayMessages, EventTextReadsBack) {
  const auto e = sample_event();
  auto m = parse_relay_message(R"(["EVENT","s",)" + e.to_text() + "]");
  ASSERT_TRUE(m.is<RelayMessage::Event>());
  EXPECT_EQ(*m.get<RelayMessage::Event>(), (RelayMessage::Event{"s", e}));
  // The same event in the byte-ordered form we send.
  auto sent = event_message(e);
  auto again = parse_relay_message(R"(["EVENT","tavrin",)" + sent.substr(9));
  ASSERT_TRUE(again.is<RelayMessage::Event>());
  EXPECT_EQ(again.get<RelayMessage::Event>()->event, e);
}

TEST(RelayMessages, ParseClassifiesEveryShape) {
  const std::string ev = sample_event().to_text();
  const std::string id(64, 'a');
  struct Case {
    std::string text;
    RelayMessage want;
  };
  using M = RelayMessage;
  const Case cases[] = {
      {R"(["OK",")" + id + R"(",true,""])", M{M::Ok{id, true}}},
      {R"(["OK","x",false,"blocked: no"])", M{M::Ok{"x", false}}},
      {R"(["OK","x",true])", M{M::Ok{"x", true}}},
      {R"(["OK","x"])", M{M::Malformed{}}},
      {R"(["OK","x","true"])", M{M::Malformed{}}},
      {R"(["OK",1,true])", M{M::Malformed{}}},
      {R"(["EOSE","tavrin"])", M{M::Eose{"tavrin"}}},
      {R"(["EOSE","tavrin","extra"])", M{M::Eose{"tavrin"}}},
      {R"(["EOSE"])", M{M::Malformed{}}},
      {R"(["EOSE",7])", M{M::Malformed{}}},
      {R"(["NOTICE","hello"])", M{M::Other{}}},
      {R"(["CLOSED","tavrin","auth-required: x"])", M{M::Other{}}},
      {R"(["AUTH"])", M{M::Other{}}},
      {R"(["EVENT","tavrin"])", M{M::Malformed{}}},
      {R"(["EVENT",1,)" + ev + "]", M{M::Malformed{}}},
      {R"(["EVENT","tavrin",{"id":"x"}])", M{M::Malformed{}}},
      {R"(["EVENT","tavrin",)" + ev.substr(0, ev.size() - 1) + R"(,"sig":")" + std::string(128, 'e') + "\"}]",
       M{M::Malformed{}}},  // a declared key given twice
      {"{}", M{M::Malformed{}}},
      {"[]", M{M::Malformed{}}},
      {"[1]", M{M::Malformed{}}},
      {"not json", M{M::Malformed{}}},
      {"", M{M::Malformed{}}},
      {R"(["EOSE","tavrin"] x)", M{M::Malformed{}}},
      {std::string(200, '[') + std::string(200, ']'), M{M::Malformed{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_message(c.text), c.want) << c.text;
}

TEST(RelayUrls, TakenApart) {
  struct Case {
    std::string url;
    RelayUrl want;
  };
  const Case cases[] = {
      {"wss://relay.example", {"relay.example", false, 443, "relay.example", "/"}},
      {"wss://relay.example/", {"relay.example", false, 443, "relay.example", "/"}},
      {"wss://relay.example:7447/nostr?x=1#frag", {"relay.example", false, 7447, "relay.example:7447", "/nostr?x=1"}},
      {"wss://relay.example?x=1", {"relay.example", false, 443, "relay.example", "/?x=1"}},
      {"wss://127.0.0.1:8443/", {"127.0.0.1", true, 8443, "127.0.0.1:8443", "/"}},
      {"wss://[::1]:8443", {"::1", true, 8443, "[::1]:8443", "/"}},
      {"wss://[::1]", {"::1", true, 443, "[::1]", "/"}},
      {"wss://127.0.0.1.example", {"127.0.0.1.example", false, 443, "127.0.0.1.example", "/"}},
  };
  for (const auto& c : cases) {
    auto got = parse_relay_url(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.url;
  }
}

TEST(RelayUrls, Refused) {
  const std::string refused[] = {
      "ws://relay.example",
      "https://relay.example",
      "WSS://relay.example",
      "wss://",
      "wss:///path",
      "wss://:443",
      "wss://relay.example:",
      "wss://relay.example:0",
      "wss://relay.example:65536",
      "wss://relay.example:+443",
      "wss://relay.example:44a",
      "wss://user@relay.example",
      "wss://[::1",
      "wss://[relay]",
      "wss://relay .example",
      "wss://relay.example/\tx",
      "wss://relay.example/x\x7f",
      std::string("wss://relay.example\0.evil", 25),
      "wss://relay.example\r\nHost: evil",
  };
  for (const auto& u : refused) EXPECT_FALSE(parse_relay_url(u)) << u;
}

}  // namespace
}  // namespace tavrin::sys::relay::real
