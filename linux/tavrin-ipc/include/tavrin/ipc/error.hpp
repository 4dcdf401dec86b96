#pragma once
// The daemon client's error. The library itself produces DaemonUnavailable,
// NotFound, Io and Refused; the other kinds complete what callers may match
// on.

#include <cstdint>
#include <string>

namespace tavrin::ipc::error {

struct IpcError {
  enum Kind : std::uint8_t {
    DaemonUnavailable,
    NotPaired,
    NotFound,
    Denied,
    Offline,
    InvalidRequest,  // carries a text
    NotImplemented,
    Io,  // carries a text
    Refused,  // the daemon's own refusal; carries its sentence
  };
  Kind kind = DaemonUnavailable;
  std::string text;  // InvalidRequest, Io and Refused only

  static IpcError io(std::string t) { return {Io, std::move(t)}; }
  static IpcError invalid_request(std::string t) { return {InvalidRequest, std::move(t)}; }
  static IpcError refused(std::string t) { return {Refused, std::move(t)}; }

  // "daemon unavailable", "io error: {}", ... (these reach the child); a
  // refusal is the daemon's sentence as it stands.
  std::string to_string() const;
  friend bool operator==(const IpcError&, const IpcError&) = default;
};

}  // namespace tavrin::ipc::error
