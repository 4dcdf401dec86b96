/*
 * Reads and writes the guardian's grant record, which answers a request identified by reqId and
 * nonce. read_json requires all eight keys and keeps params as a generic value. grant_params reads
 * that value later as the record for op, so a grant whose params do not fit its op still reads
 * here but fails there with BadParams. from_json adds the version check through read_payload.
 */
#include "tavrin/proto/grant.hpp"

#include "internal.hpp"

namespace tavrin::proto {

json::Result<GrantPayload> GrantPayload::read_json(const json::Value& v, const json::Ctx& ctx) {
  TAVRIN_TRY(auto r, json::RecordReader::open(v, ctx, "GrantPayload",
                                               {"v", "op", "reqId", "nonce", "decision", "ts", "exp", "params"}));
  GrantPayload g;
  TAVRIN_TRY(auto ver, r.req<std::uint32_t>("v"));
  TAVRIN_TRY(auto op, r.req<OpType>("op"));
  TAVRIN_TRY(auto req_id, r.req<primitives::ReqId>("reqId"));
  TAVRIN_TRY(auto nonce, r.req<primitives::Nonce>("nonce"));
  TAVRIN_TRY(auto decision, r.req<Decision>("decision"));
  TAVRIN_TRY(auto ts, r.req<std::uint64_t>("ts"));
  TAVRIN_TRY(auto exp, r.req<std::uint64_t>("exp"));
  // Kept unread here so the envelope can be accepted before the op-specific rules are applied.
  TAVRIN_TRY(auto params, r.req<json::Value>("params"));
  g.v = ver;
  g.op = op;
  g.req_id = req_id;
  g.nonce = nonce;
  g.decision = decision;
  g.ts = ts;
  g.exp = exp;
  g.params = std::move(params);
  return g;
}

// Keys are written in the same order as the read list, and params is re-emitted from the stored
// value.
json::Ordered GrantPayload::write_json() const {
  json::ObjectWriter w;
  w.field("v", v)
      .field("op", op)
      .field("reqId", req_id)
      .field("nonce", nonce)
      .field("decision", decision)
      .field("ts", ts)
      .field("exp", exp)
      .raw("params", json::Ordered(params));
  return w.take();
}

ProtoResult<GrantPayload> GrantPayload::from_json(std::string_view text) {
  return detail::read_payload<GrantPayload>(text);
}

std::string GrantPayload::to_json() const { return json::dump(write_json()); }

ProtoResult<GrantParams> GrantPayload::grant_params() const { return GrantParams::parse(op, params); }

}  // namespace tavrin::proto
