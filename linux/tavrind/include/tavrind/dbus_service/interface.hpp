#pragma once
// The object at /org/quorvel/tavrind: interface "org.quorvel.Tavrin1" with
// SubmitRequest, QueryStatus, ListRequests, CancelRequest and TimeLeft, and
// the signals RequestUpdated, TimeLeftChanged and LockStateChanged (the
// last two declared, never sent). No properties.
//
// Every method learns its caller from the bus daemon (once per connection,
// see caller.hpp) and shows or changes only what belongs to that caller;
// uid 0 sees and cancels all.
// Refusals use only "org.freedesktop.DBus.Error.InvalidArgs" (the request
// cannot be read) and "org.freedesktop.DBus.Error.Failed" (the rest), each
// with a sentence for people; queries never fail.
//
// Locks: the snapshots lock is held only to copy one entry; the broker's
// state lock only inside broker operations. No lock is held while a call
// waits for the bus daemon, the file check or the relays.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/spine/broker.hpp"
#include "tavrin/sys/named_lock.hpp"
#include "tavrind/dbus_service/bus.hpp"
#include "tavrind/policy/exec_guard.hpp"

namespace tavrind::dbus_service {

// uid -> that child's latest view, refilled whole by the main loop.
using SnapshotMap = std::map<std::uint32_t, tavrin::ipc::dto::TimeLeftView>;
using Snapshots = tavrin::sys::Guarded<SnapshotMap>;
inline std::shared_ptr<Snapshots> make_snapshots() { return std::make_shared<Snapshots>("snapshots lock"); }

inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kNotPairedText =
    "Tavrin isn't connected to a phone guardian yet \xE2\x80\x94 ask your parent to connect their phone "
    "(Connect a phone, in Tavrin's console) to send this request.";

// Only a managed child's account (and root) may send requests.
inline constexpr const char* kNotManagedText =
    "only a managed child's account can send requests to the guardian";
// A time ask from a child locked because its limits cannot be read: no time
// lifts that lock, so no view offers the ask.
inline constexpr const char* kUnreadableLimitsText =
    "This account's limits can't be read, so it stays locked until a grown-up fixes them; more time can't be "
    "asked for until then.";
// A caller with too many calls already waiting.
inline constexpr const char* kBusyText = "too many calls are waiting for this user; try again later";

// The longest params_json taken: room for any request a client makes (an
// exec.allow path of PATH_MAX bytes, escaped) while the whole request, as
// written for the guardian, stays well inside one encrypted payload.
inline constexpr std::size_t kMaxParamsBytes = 8192;

struct BusError {
  std::string name;  // kInvalidArgs or kFailed
  std::string message;
  friend bool operator==(const BusError&, const BusError&) = default;
};

// One method's answer: its single result ("s" or "b") or a refusal.
using MethodReply = std::variant<std::string, bool, BusError>;

// Makes the file probe of one exec.allow submission.
using ProbeFactory =
    std::function<std::unique_ptr<policy::exec_guard::ProbeExec>(const std::string& home, std::uint32_t uid)>;

struct ServiceFiles {
  std::filesystem::path passwd = "/etc/passwd";
  std::filesystem::path group = "/etc/group";
};

// The real probe: opens the file as the caller named in the passwd and
// group files.
ProbeFactory real_probe_factory(ServiceFiles files);

// Read-only after it is built; shared by every call.
struct TavrinInterface {
  std::shared_ptr<tavrin::spine::Broker> broker;  // none when unpaired
  std::shared_ptr<Snapshots> snapshots;
  ServiceFiles files;
  ProbeFactory probes;
};

// Who is calling, as the bus daemon named the caller when the call came.
using Identify = std::function<std::optional<std::uint32_t>()>;

// The longest word of a call that a refusal repeats whole (an op, a
// property's name); a longer one is shown by its first bytes and an
// ellipsis, so that a refusal is never as large as the call it answers.
inline constexpr std::size_t kMaxShownBytes = 64;
std::string shown(std::string_view word);

// The refusals of a submission that need neither its caller nor any state:
// an op that is not taken, and params_json longer than kMaxParamsBytes
// (refused before it is parsed). Nothing when neither applies.
std::optional<BusError> refuse_unread(std::string_view op, std::string_view params_json);

// Refused, in this order: refuse_unread; params that are not JSON; no
// broker; an unidentified caller; a caller who is neither root nor a
// managed child; a time ask from a caller whose time-left view is locked
// for limits that cannot be read ("malformed"); a caller without room (the
// broker's room_for); then the exec.allow file checks and the broker's own
// refusals.
MethodReply submit_request(const TavrinInterface& iface, const Identify& identify, std::string_view op,
                           std::string_view params_json);
MethodReply query_status(const TavrinInterface& iface, const Identify& identify, std::string_view req_id);
MethodReply list_requests(const TavrinInterface& iface, const Identify& identify, std::uint32_t limit);
MethodReply cancel_request(const TavrinInterface& iface, const Identify& identify, std::string_view req_id);
MethodReply time_left(const TavrinInterface& iface, const Identify& identify);

// The introspection document of the object.
std::string_view introspection_xml();

// Connects to the system bus, places the interface at the object path,
// requests the well-known name and starts the bus thread. The error is the
// failed step's message.
std::expected<std::shared_ptr<BusConnection>, std::string> serve(std::shared_ptr<tavrin::spine::Broker> broker,
                                                                 std::shared_ptr<Snapshots> snapshots,
                                                                 ServiceFiles files = {},
                                                                 ProbeFactory probes = nullptr);

}  // namespace tavrind::dbus_service
