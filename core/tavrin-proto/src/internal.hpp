#pragma once
// Helpers shared by the payload readers of this library.

#include <string_view>
#include <utility>

#include "tavrin/primitives/json.hpp"
#include "tavrin/proto/error.hpp"

namespace tavrin::proto::detail {

namespace json = primitives::json;

// Reads a whole text as one T: a reader fault is Json; a `v` other than 1
// is BadVersion (judged only once the record has read cleanly).
template <class T>
ProtoResult<T> read_payload(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(ProtoError::json(doc.error().message));
  auto rec = json::read<T>(doc->root, doc->ctx());
  if (!rec) return std::unexpected(ProtoError::json(rec.error().message));
  if (rec->v != 1) return std::unexpected(ProtoError::bad_version(rec->v));
  return std::move(*rec);
}

}  // namespace tavrin::proto::detail
