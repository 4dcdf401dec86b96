#pragma once
// The guardian's answer to a request (content of a kind-31112 event).

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/error.hpp"
#include "tavrin/proto/op.hpp"
#include "tavrin/proto/params.hpp"

namespace tavrin::proto {

struct GrantPayload {
  std::uint32_t v = 1;
  OpType op = OpType::TimeExtend;
  primitives::ReqId req_id;   // "reqId"
  primitives::Nonce nonce;
  Decision decision = Decision::Deny;
  std::uint64_t ts = 0;
  std::uint64_t exp = 0;
  json::Value params;  // any value, null included; read by op in grant_params

  // The whole text as one grant: any reader fault is Json, then a version
  // other than 1 is BadVersion.
  static ProtoResult<GrantPayload> from_json(std::string_view text);
  // GrantParams::parse(op, params).
  ProtoResult<GrantParams> grant_params() const;

  // Compact JSON in declaration order (what a guardian sends).
  std::string to_json() const;

  static json::Result<GrantPayload> read_json(const json::Value& v, const json::Ctx& ctx);
  json::Ordered write_json() const;
  friend bool operator==(const GrantPayload&, const GrantPayload&) = default;
};

}  // namespace tavrin::proto
