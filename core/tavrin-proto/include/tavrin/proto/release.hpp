#pragma once
// The guardian's release of this device (content of a kind-31116 event).

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/primitives/ids.hpp"
#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/error.hpp"

namespace tavrin::proto {

namespace json = primitives::json;

struct ReleasePayload {
  std::uint32_t v = 1;
  primitives::PubKey machine;  // the device being released
  std::uint64_t issued_at = 0;  // "issuedAt"

  static ProtoResult<ReleasePayload> from_json(std::string_view text);
  std::string to_json() const;

  static primitives::json::Result<ReleasePayload> read_json(const primitives::json::Value& v,
                                                            const primitives::json::Ctx& ctx);
  primitives::json::Ordered write_json() const;
  friend bool operator==(const ReleasePayload&, const ReleasePayload&) = default;
};

}  // namespace tavrin::proto
