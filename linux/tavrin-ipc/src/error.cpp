/*
 * Maps each IpcError kind to a fixed message, appending the carried text for InvalidRequest and Io
 * and using the text alone for Refused.
 */
#include "tavrin/ipc/error.hpp"

namespace tavrin::ipc::error {

std::string IpcError::to_string() const {
  switch (kind) {
    case DaemonUnavailable: return "daemon unavailable";
    case NotPaired: return "not paired";
    case NotFound: return "request not found";
    case Denied: return "request denied";
    case Offline: return "offline; cannot complete now";
    case InvalidRequest: return "invalid request: " + text;
    case NotImplemented: return "not implemented";
    case Io: return "io error: " + text;
    case Refused: return text;
  }
  // Reached only for a kind value outside the enumerators, which falls back to the unavailable
  // message.
  return "daemon unavailable";
}

}  // namespace tavrin::ipc::error
