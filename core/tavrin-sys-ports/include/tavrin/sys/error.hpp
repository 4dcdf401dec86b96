/*
 * Defines the one error type that every system port returns: a kind plus a message, built only
 * through the named factories because the constructor is private. SysResult wraps any success type
 * in std::expected with SysError as its error side. NotImplemented and NotFound always carry an
 * empty message.
 */
#pragma once
#include <expected>
#include <string>

namespace tavrin::sys {

// The one error of every system port.
class SysError {
 public:
  enum class Kind { NotImplemented, Unsupported, NotFound, Io, Crypto, Conflict };

  static SysError not_implemented() { return SysError(Kind::NotImplemented, {}); }
  static SysError unsupported(std::string m) { return SysError(Kind::Unsupported, std::move(m)); }
  static SysError not_found() { return SysError(Kind::NotFound, {}); }
  static SysError io(std::string m) { return SysError(Kind::Io, std::move(m)); }
  static SysError crypto(std::string m) { return SysError(Kind::Crypto, std::move(m)); }
  static SysError conflict(std::string m) { return SysError(Kind::Conflict, std::move(m)); }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "not implemented", "unsupported: {}", "not found", "io error: {}",
  // "crypto error: {}", "conflict: {}"
  std::string to_string() const {
    switch (kind_) {
      case Kind::NotImplemented: return "not implemented";
      case Kind::Unsupported: return "unsupported: " + message_;
      case Kind::NotFound: return "not found";
      case Kind::Io: return "io error: " + message_;
      case Kind::Crypto: return "crypto error: " + message_;
      case Kind::Conflict: return "conflict: " + message_;
    }
    // Reached only for a Kind value outside the enumerators, such as one produced by a cast; it
    // yields an empty string.
    return {};
  }

  // Compares both kind and message, so io("a") and io("b") are unequal.
  friend bool operator==(const SysError&, const SysError&) = default;

 private:
  SysError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using SysResult = std::expected<T, SysError>;

}  // namespace tavrin::sys
