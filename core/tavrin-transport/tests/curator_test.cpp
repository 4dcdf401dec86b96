/*
 * Tests curator::parse_curator_list and curator::list_id on events built by list_event. An event
 * counts as a list only with kind 30100 and an "L" tag whose second element is exactly
 * "app.tavrin.web", wherever that tag sits among the others. Entries come from lower-case "r" tags
 * in tag order, and malformed or unknown ones are dropped without the list being refused. list_id
 * returns the first "d" tag that has a value, or an empty string when there is none.
 */
#include "tavrin/transport/curator.hpp"

#include <gtest/gtest.h>

#include "tavrin/primitives/kinds.hpp"

namespace {

using tavrin::content::CuratorEntry;
using tavrin::content::Rating;
using tavrin::primitives::NostrEvent;
using tavrin::primitives::PubKey;
using tavrin::primitives::Tags;
namespace curator = tavrin::transport::curator;

NostrEvent list_event(Tags tags, std::uint16_t kind = 30100) {
  NostrEvent e;
  // The author key is 62 'a' characters followed by "0f"; the curator expected later is that same
  // hex text.
  e.pubkey = *PubKey::from_hex(std::string(62, 'a') + "0f");
  e.kind = kind;
  e.created_at = 1000;
  e.tags = std::move(tags);
  e.content = "not read";
  return e;
}

TEST(CuratorListEvent, NeedsKindAndLabel) {
  const struct {
    const char* name;
    NostrEvent event;
    bool is_list;
  } cases[] = {
      {"labelled 30100", list_event({{"L", "app.tavrin.web"}}), true},
      {"label after entries", list_event({{"r", "a.com", "block"}, {"L", "app.tavrin.web", "extra"}}), true},
      {"no label", list_event({{"r", "a.com", "block"}}), false},
      {"other label", list_event({{"L", "app.tavrin.WEB"}}), false},
      {"label without value", list_event({{"L"}}), false},
      {"lower-case l", list_event({{"l", "app.tavrin.web"}}), false},
      {"kind 30101", list_event({{"L", "app.tavrin.web"}}, 30101), false},
  };
  // Only whether a list comes back is checked here; its entries are checked in the next test.
  for (const auto& c : cases) EXPECT_EQ(curator::parse_curator_list(c.event).has_value(), c.is_list) << c.name;
}

TEST(CuratorListEvent, EntriesInTagOrder) {
  const auto list = curator::parse_curator_list(list_event({
      {"d", "my-list"},
      {"r", "HTTPS://www.Kids.example/path", "kid-safe"},
      {"r", "bad.example", "block", "ignored", "more"},
      {"r", "arcade.example", "category:games"},
      {"L", "app.tavrin.web"},
      {"r", "two-elements.example"},
      {"r", "empty-category.example", "category:"},
      {"r", "other.example", "Block"},
      {"r", "other.example", "allow"},
      {"r", "not_a_domain", "block"},
      {"R", "capital.example", "block"},
      {},
  }));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->curator, std::string(62, 'a') + "0f");
  const std::vector<CuratorEntry> expected = {
      {"kids.example", Rating::kid_safe()},
      {"bad.example", Rating::block()},
      {"arcade.example", Rating::named("games")},
  };
  EXPECT_EQ(list->entries, expected);

  // The underscore makes "x_y" an invalid domain, so the list's only entry is dropped.
  const auto empty = curator::parse_curator_list(list_event({{"L", "app.tavrin.web"}, {"r", "x_y", "block"}}));
  ASSERT_TRUE(empty) << "a list without valid entries is still a list";
  EXPECT_TRUE(empty->entries.empty());
}

TEST(CuratorListEvent, ListId) {
  EXPECT_EQ(curator::list_id(list_event({{"d", "first"}, {"d", "second"}})), "first");
  // A "d" tag with no value is passed over rather than ending the search.
  EXPECT_EQ(curator::list_id(list_event({{"d"}, {"d", "after-short"}})), "after-short");
  EXPECT_EQ(curator::list_id(list_event({{"d"}})), "");
  EXPECT_EQ(curator::list_id(list_event({{"L", "app.tavrin.web"}})), "");
}

}  // namespace
