/*
 * Reads and writes the guardian's clause envelope and two clause bodies, gift and stand-down.
 * ClausePayload carries the kind and keeps the body as a generic value, which it writes back
 * uninterpreted, so this layer needs to know no kind's body. from_json checks v on the envelope
 * only; nothing in this file checks a body's v. StandDownBody keeps the grace exactly as sent, and
 * grace_secs applies the default and the cap when the value is used.
 */
#include "tavrin/proto/clause.hpp"

#include <algorithm>

#include "internal.hpp"

namespace tavrin::proto {

namespace clause {
std::string_view wire(ClauseKind k) { return json::word_of(k); }
json::Result<ClauseKind> parse_kind(std::string_view word) {
  // The word is wrapped in a JSON string and read through the enum reader. So parse_kind accepts
  // exactly the spellings that a "kind" field accepts and fails with the same message.
  return json::read<ClauseKind>(json::Value(std::string(word)));
}
}  // namespace clause

json::Result<ClausePayload> ClausePayload::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "ClausePayload", {"v", "kind", "subject", "issuedAt", "body"}));
  ClausePayload c;
  TAVRIN_TRY(auto ver, r.req<std::uint32_t>("v"));
  TAVRIN_TRY(auto kind, r.req<ClauseKind>("kind"));
  // subject is optional on read, and opt() leaves it out on write when it is unset.
  TAVRIN_TRY(auto subject, r.opt<primitives::PubKey>("subject"));
  TAVRIN_TRY(auto issued, r.req<std::uint64_t>("issuedAt"));
  TAVRIN_TRY(auto body, r.req<json::Value>("body"));
  c.v = ver;
  c.kind = kind;
  c.subject = subject;
  c.issued_at = issued;
  c.body = std::move(body);
  return c;
}

json::Ordered ClausePayload::write_json() const {
  json::ObjectWriter w;
  // The body is re-emitted from the stored value through raw, without being read as any particular
  // body type.
  w.field("v", v).field("kind", kind).opt("subject", subject).field("issuedAt", issued_at).raw("body", json::Ordered(body));
  return w.take();
}

ProtoResult<ClausePayload> ClausePayload::from_json(std::string_view text) {
  return detail::read_payload<ClausePayload>(text);
}
std::string ClausePayload::to_json() const { return json::dump(write_json()); }

json::Result<GiftBody> GiftBody::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "GiftBody",
                                               {"v", "issuedAt", "id", "minutes", "expiresAt", "groupId"}));
  GiftBody g;
  TAVRIN_TRY(auto ver, r.req<std::uint32_t>("v"));
  TAVRIN_TRY(auto issued, r.req<std::uint64_t>("issuedAt"));
  TAVRIN_TRY(auto id, r.req<std::string>("id"));
  TAVRIN_TRY(auto minutes, r.req<std::uint16_t>("minutes"));
  TAVRIN_TRY(auto expires, r.req<std::uint64_t>("expiresAt"));
  TAVRIN_TRY(auto group, r.opt<std::string>("groupId"));
  g.v = ver;
  g.issued_at = issued;
  g.id = std::move(id);
  g.minutes = minutes;
  g.expires_at = expires;
  g.group_id = std::move(group);
  return g;
}

json::Ordered GiftBody::write_json() const {
  json::ObjectWriter w;
  w.field("v", v)
      .field("issuedAt", issued_at)
      .field("id", id)
      .field("minutes", minutes)
      .field("expiresAt", expires_at)
      .opt("groupId", group_id);
  return w.take();
}

json::Result<StandDownBody> StandDownBody::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "StandDownBody",
                                               {"v", "issuedAt", "id", "expiresAt", "graceSecs"}));
  StandDownBody s;
  TAVRIN_TRY(auto ver, r.req<std::uint32_t>("v"));
  TAVRIN_TRY(auto issued, r.req<std::uint64_t>("issuedAt"));
  TAVRIN_TRY(auto id, r.req<std::string>("id"));
  TAVRIN_TRY(auto expires, r.req<std::uint64_t>("expiresAt"));
  TAVRIN_TRY(auto grace, r.req<std::uint64_t>("graceSecs"));
  s.v = ver;
  s.issued_at = issued;
  s.id = std::move(id);
  s.expires_at = expires;
  // The sender's number is kept untouched so that write_json reproduces it. Clamping happens only
  // in grace_secs.
  s.raw_grace_secs = grace;
  return s;
}

json::Ordered StandDownBody::write_json() const {
  json::ObjectWriter w;
  w.field("v", v)
      .field("issuedAt", issued_at)
      .field("id", id)
      .field("expiresAt", expires_at)
      .field("graceSecs", raw_grace_secs);
  return w.take();
}

// 0 means the default of 60 seconds, and anything else is capped at 600. For example, 0 gives 60,
// 30 gives 30, and 900 gives 600.
std::uint64_t StandDownBody::grace_secs() const {
  if (raw_grace_secs == 0) return 60;
  return std::min<std::uint64_t>(raw_grace_secs, 600);
}

}  // namespace tavrin::proto
