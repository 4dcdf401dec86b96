#pragma once
// Public curator list events (kind 30100) and the lists they carry.

#include <cstdint>
#include <optional>
#include <string>

#include "tavrin/content/curator.hpp"
#include "tavrin/primitives/event.hpp"
#include "tavrin/primitives/ids.hpp"

namespace tavrin::transport {

// A curator list as the transport facade collects it.
struct FetchedCuratorList {
  std::string list_id;          // the event's "d" value
  content::CuratorList list;
  primitives::PubKey author;    // the event's signer
  std::uint64_t created_at = 0;

  friend bool operator==(const FetchedCuratorList&, const FetchedCuratorList&) = default;
};

namespace curator {

inline constexpr const char* kLabelNamespace = "app.tavrin.web";

// The list of a kind-30100 event labelled ["L", "app.tavrin.web"]: one entry
// per ["r", domain, rating] tag whose domain checks and whose rating is
// "kid-safe", "block" or "category:<name>". Nothing for any other event.
// Neither id nor signature is looked at here.
std::optional<content::CuratorList> parse_curator_list(const primitives::NostrEvent& event);

// The second element of the first "d" tag with at least two; "" without one.
std::string list_id(const primitives::NostrEvent& event);

}  // namespace curator
}  // namespace tavrin::transport
