#pragma once
// A child's ask as it travels to the guardian (content of a kind-31111
// event). The device only ever writes requests.

#include <cstdint>
#include <string>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/op.hpp"

namespace tavrin::proto {

struct RequestPayload {
  std::uint32_t v = 1;
  OpType op = OpType::TimeExtend;
  primitives::ReqId req_id;
  primitives::Nonce nonce;
  primitives::PubKey subject;
  primitives::PubKey machine;
  std::uint64_t ts = 0;
  // The operation's parameters as the asker gave them; written compact with
  // object keys in ascending byte order at every depth.
  primitives::json::Value params = primitives::json::Value::object();

  // Compact JSON, the eight keys always present in this order:
  // v, op, reqId, nonce, subject, machine, ts, params.
  std::string to_json() const;

  friend bool operator==(const RequestPayload&, const RequestPayload&) = default;
};

}  // namespace tavrin::proto
