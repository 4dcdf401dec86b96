/*
 * Renders a ProtoError as text with a prefix naming its kind; BadVersion shows the version number
 * instead of a message.
 */
#include "tavrin/proto/error.hpp"

namespace tavrin::proto {

std::string ProtoError::to_string() const {
  switch (kind_) {
    case Kind::Json: return "json: " + message_;
    case Kind::BadVersion: return "unsupported version: " + std::to_string(version_);
    case Kind::BadParams: return "bad params: " + message_;
  }
  return {};
}

}  // namespace tavrin::proto
