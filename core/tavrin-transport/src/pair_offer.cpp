#include "tavrin/transport/pair_offer.hpp"

#include "tavrin/primitives/text.hpp"

namespace tavrin::transport {

namespace json = primitives::json;

json::Result<RawOffer> RawOffer::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "RawOffer", {"token", "relays", "ts"});
  if (!r) return std::unexpected(r.error());
  auto token = r->req<std::string>("token");
  if (!token) return std::unexpected(token.error());
  auto relays = r->req<std::vector<std::string>>("relays");
  if (!relays) return std::unexpected(relays.error());
  auto ts = r->req<std::uint64_t>("ts");
  if (!ts) return std::unexpected(ts.error());
  return RawOffer{std::move(*token), std::move(*relays), *ts};
}

json::Ordered RawOffer::write_json() const {
  return json::ObjectWriter().field("token", token).field("relays", relays).field("ts", ts).take();
}

namespace pair_offer {

std::optional<RawOffer> parse_pair_offer(std::string_view content) {
  auto raw = json::from_text<RawOffer>(content);
  if (!raw) return std::nullopt;
  if (raw->token.size() != kTokenLength) return std::nullopt;
  for (char c : raw->token)
    if (!primitives::text::is_ascii_hexdigit(c)) return std::nullopt;
  RawOffer out;
  out.token = primitives::text::ascii_lower(raw->token);
  for (auto& r : raw->relays)
    if (r.starts_with("wss://")) out.relays.push_back(std::move(r));
  if (out.relays.empty()) return std::nullopt;
  out.ts = raw->ts;
  return out;
}

bool token_matches(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are ORed over every byte with no early exit, so the loop runs the whole length
  // wherever the first mismatch lies. Only a length mismatch ends it early.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    acc = static_cast<unsigned char>(acc | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return acc == 0;
}

}  // namespace pair_offer
}  // namespace tavrin::transport
