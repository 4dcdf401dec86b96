#pragma once
// The error of every payload reader of the guardian protocol.

#include <cstdint>
#include <expected>
#include <string>

namespace tavrin::proto {

class ProtoError {
 public:
  enum class Kind { Json, BadVersion, BadParams };

  static ProtoError json(std::string message) { return ProtoError(Kind::Json, std::move(message), 0); }
  static ProtoError bad_version(std::uint32_t v) { return ProtoError(Kind::BadVersion, {}, v); }
  static ProtoError bad_params(std::string message) { return ProtoError(Kind::BadParams, std::move(message), 0); }

  Kind kind() const { return kind_; }
  // The reader's message (Json, BadParams); empty for BadVersion.
  const std::string& message() const { return message_; }
  // The refused version (BadVersion only).
  std::uint32_t version() const { return version_; }

  // "json: {}", "unsupported version: {}", "bad params: {}"
  std::string to_string() const;

  friend bool operator==(const ProtoError&, const ProtoError&) = default;

 private:
  ProtoError(Kind k, std::string m, std::uint32_t v) : kind_(k), message_(std::move(m)), version_(v) {}
  Kind kind_;
  std::string message_;
  std::uint32_t version_;
};

template <class T>
using ProtoResult = std::expected<T, ProtoError>;

}  // namespace tavrin::proto
