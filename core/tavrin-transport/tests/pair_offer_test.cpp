#include <gtest/gtest.h>

#include <string>

#include "tavrin/transport/pair_offer.hpp"

using namespace tavrin::transport;

namespace {
const std::string kToken = "0123456789abcdefABCDEF0123456789";
// Builds an object offer; an empty ts leaves the field out, e.g. offer(t, "[]", "") gives
// {"token":"t","relays":[]}, the "no ts" row.
std::string offer(const std::string& token, const std::string& relays, const std::string& ts = "\"ts\":42") {
  return "{\"token\":\"" + token + "\",\"relays\":" + relays + (ts.empty() ? "" : "," + ts) + "}";
}
}  // namespace

TEST(PairOffer, Table) {
  struct Case {
    const char* name;
    std::string content;
    bool accepted;
    std::vector<std::string> relays = {};
  };
  const Case cases[] = {
      {"mixed-case token", offer(kToken, R"(["wss://r.example"])"), true, {"wss://r.example"}},
      {"array form", "[\"" + kToken + R"(",["wss://r.example"],42])", true, {"wss://r.example"}},
      {"unknown keys skipped", offer(kToken, R"(["wss://r.example"])", R"("ts":42,"x":[null])"), true,
       {"wss://r.example"}},
      {"plain ws dropped", offer(kToken, R"(["ws://a.example","wss://b.example","WSS://c.example"])"), true,
       {"wss://b.example"}},
      {"only plain ws", offer(kToken, R"(["ws://a.example","https://b.example"])"), false},
      {"no relays", offer(kToken, "[]"), false},
      {"31 characters", offer(kToken.substr(1), R"(["wss://r.example"])"), false},
      {"33 characters", offer(kToken + "0", R"(["wss://r.example"])"), false},
      {"a g among them", offer("g" + kToken.substr(1), R"(["wss://r.example"])"), false},
      {"32 bytes but not ASCII", offer("\xc3\xa9" + kToken.substr(2), R"(["wss://r.example"])"), false},
      {"negative ts", offer(kToken, R"(["wss://r.example"])", "\"ts\":-1"), false},
      {"fraction ts", offer(kToken, R"(["wss://r.example"])", "\"ts\":1.5"), false},
      {"no ts", offer(kToken, R"(["wss://r.example"])", ""), false},
      {"ts twice", offer(kToken, R"(["wss://r.example"])", "\"ts\":1,\"ts\":2"), false},
      {"relays not strings", offer(kToken, "[1]"), false},
      {"array of 2", "[\"" + kToken + R"(",["wss://r.example"]])", false},
      {"array of 4", "[\"" + kToken + R"(",["wss://r.example"],42,1])", false},
      {"not an object", "\"offer\"", false},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    auto got = pair_offer::parse_pair_offer(c.content);
    // ASSERT ends the whole test at the first row that disagrees, and the row name is printed with
    // it.
    ASSERT_EQ(got.has_value(), c.accepted) << c.name;
    if (!got) continue;
    // Every accepted row uses kToken, whose uppercase A-F must come back lowercased.
    EXPECT_EQ(got->token, "0123456789abcdefabcdef0123456789") << c.name;
    EXPECT_EQ(got->relays, c.relays) << c.name;
    // Every accepted row carries ts 42, either from the offer default or written out in the array
    // form.
    EXPECT_EQ(got->ts, 42u) << c.name;
  }
}

// Unlike parsing, matching is exact on bytes: case differs, length differs and an embedded NUL all
// count, while two empty strings match.
TEST(PairOffer, TokenMatches) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  std::string changed = t;
  // Index 17 lies in the second half, so the two strings differ only in the middle.
  changed[17] = 'c';
  EXPECT_TRUE(pair_offer::token_matches(t, t));
  EXPECT_FALSE(pair_offer::token_matches(t, changed));
  EXPECT_FALSE(pair_offer::token_matches(t, t.substr(0, 31)));
  EXPECT_FALSE(pair_offer::token_matches("A", "a"));
  EXPECT_TRUE(pair_offer::token_matches("", ""));
  EXPECT_FALSE(pair_offer::token_matches(std::string("a\0b", 3), std::string("a\0c", 3)));
}
