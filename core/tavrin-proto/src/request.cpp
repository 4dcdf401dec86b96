#include "tavrin/proto/request.hpp"

#include <cstdio>
#include <cstdlib>

#include "tavrin/primitives/text.hpp"

namespace tavrin::proto {

namespace json = primitives::json;

namespace {

// Only text that is valid UTF-8 throughout can be written as JSON.
bool writable(const json::Value& v) {
  if (v.is_string()) return primitives::text::is_valid_utf8(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& e : v)
      if (!writable(e)) return false;
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!primitives::text::is_valid_utf8(it.key()) || !writable(it.value())) return false;
  }
  return true;
}

}  // namespace

std::string RequestPayload::to_json() const {
  // Requests are built by the system itself from checked input; one that
  // cannot be written is a broken invariant.
  if (!writable(params)) {
    std::fputs("request serializes\n", stderr);
    std::abort();
  }
  json::ObjectWriter w;
  w.field("v", v)
      .field("op", op)
      .field("reqId", req_id)
      .field("nonce", nonce)
      .field("subject", subject)
      .field("machine", machine)
      .field("ts", ts)
      // A generic value keeps its byte-ordered keys inside the record.
      .raw("params", json::Ordered(params));
  return json::dump(w.take());
}

}  // namespace tavrin::proto
