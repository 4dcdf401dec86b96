/*
 * Reads and writes the release payload, which has the three keys v, machine and issuedAt, both as
 * a parsed value and as JSON text.
 */
#include "tavrin/proto/release.hpp"

#include "internal.hpp"

namespace tavrin::proto {

// read_json takes any v. The release test table shows that version 2 and duplicate keys are
// refused on the from_json path.
json::Result<ReleasePayload> ReleasePayload::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "ReleasePayload", {"v", "machine", "issuedAt"}));
  TAVRIN_TRY(auto ver, r.req<std::uint32_t>("v"));
  TAVRIN_TRY(auto machine, r.req<primitives::PubKey>("machine"));
  TAVRIN_TRY(auto issued, r.req<std::uint64_t>("issuedAt"));
  return ReleasePayload{ver, machine, issued};
}

json::Ordered ReleasePayload::write_json() const {
  json::ObjectWriter w;
  w.field("v", v).field("machine", machine).field("issuedAt", issued_at);
  return w.take();
}

// Text goes through detail::read_payload, which returns ProtoResult errors rather than JSON reader
// results.
ProtoResult<ReleasePayload> ReleasePayload::from_json(std::string_view text) {
  return detail::read_payload<ReleasePayload>(text);
}
std::string ReleasePayload::to_json() const { return json::dump(write_json()); }

}  // namespace tavrin::proto
