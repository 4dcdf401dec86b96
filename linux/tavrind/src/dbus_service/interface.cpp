#include "tavrind/dbus_service/interface.hpp"

#include <malloc.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <exception>
#include <vector>

#include "tavrin/proto/op.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/sys/fsutil.hpp"
#include "tavrind/dbus_service/caller.hpp"
#include "tavrind/dbus_service/views.hpp"
#include "tavrind/policy/exec_allow.hpp"
#include "tavrind/helpers/managed_guard.hpp"

namespace tavrind::dbus_service {

namespace json = tavrin::primitives::json;
namespace dto = tavrin::ipc::dto;
namespace spine = tavrin::spine;
using tavrin::proto::OpType;

namespace {

// A file that cannot be read counts as empty.
std::string read_text_or_empty(const std::filesystem::path& p) {
  auto text = tavrin::sys::fsutil::read_opt(p);
  if (!text || !*text) return {};
  return std::move(**text);
}

// A caller the passwd file names no group for: its file is never opened,
// and it has no read access.
class UnopenableProbe final : public policy::exec_guard::ProbeExec {
 public:
  bool can_read_as_uid(const std::string&, std::uint32_t) override { return false; }
  policy::exec_guard::FileKind file_kind(const std::string&) override { return policy::exec_guard::FileKind::Regular; }
  tavrin::sys::SysResult<tavrin::sys::effects::Inspection> inspect(const std::string&) override {
    return std::unexpected(tavrin::sys::SysError::io("the file was not opened"));
  }
};

std::optional<OpType> accepted_op(std::string_view word) {
  auto op = tavrin::proto::op::parse_op(word);
  if (!op || *op == OpType::InstallApk) return std::nullopt;
  return *op;
}

// The caller's view as the last pass published it; none before the first.
std::optional<dto::TimeLeftView> view_of(const TavrinInterface& iface, std::optional<std::uint32_t> uid) {
  if (!uid || !iface.snapshots) return std::nullopt;
  return iface.snapshots->with([&](SnapshotMap& m) -> std::optional<dto::TimeLeftView> {
    auto it = m.find(*uid);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

MethodReply views_reply(const std::vector<spine::RequestRecord>& records) {
  std::vector<dto::RequestStatusView> views;
  views.reserve(records.size());
  for (const auto& r : records) views.push_back(record_to_view(r));
  try {
    return dto::to_json(views);
  } catch (const std::exception& e) {
    return BusError{kFailed, e.what()};
  }
}

}  // namespace

std::string shown(std::string_view word) {
  if (word.size() <= kMaxShownBytes) return std::string(word);
  // Cut before a continuation byte never: the bus takes only whole UTF-8.
  std::size_t cut = kMaxShownBytes;
  while (cut > 0 && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
  return std::string(word.substr(0, cut)) + "\xE2\x80\xA6";
}

ProbeFactory real_probe_factory(ServiceFiles files) {
  return [files](const std::string& home, std::uint32_t uid) -> std::unique_ptr<policy::exec_guard::ProbeExec> {
    auto who = policy::exec_guard::credentials_for(read_text_or_empty(files.passwd), read_text_or_empty(files.group), uid);
    if (!who) return std::make_unique<UnopenableProbe>();
    return std::make_unique<policy::exec_guard::RealProbeExec>(home, std::move(*who));
  };
}

std::optional<BusError> refuse_unread(std::string_view op_word, std::string_view params_json) {
  if (!accepted_op(op_word)) return BusError{kInvalidArgs, "unknown op: " + shown(op_word)};
  if (params_json.size() > kMaxParamsBytes)
    return BusError{kInvalidArgs, "params: " + std::to_string(params_json.size()) + " bytes, more than the " +
                                      std::to_string(kMaxParamsBytes) + " a request may carry"};
  return std::nullopt;
}

MethodReply submit_request(const TavrinInterface& iface, const Identify& identify, std::string_view op_word,
                           std::string_view params_json) {
  if (auto refused = refuse_unread(op_word, params_json)) return *refused;
  const auto op = *accepted_op(op_word);
  auto parsed = json::parse_value(params_json);
  if (!parsed) return BusError{kInvalidArgs, "params: " + parsed.error().message};
  json::Value params = std::move(*parsed);
  if (!iface.broker) return BusError{kFailed, kNotPairedText};

  // Only a managed child (or root) speaks to the guardian, and only while
  // it has room: both before any file is looked at.
  const auto uid = identify();
  if (!uid) return BusError{kFailed, "couldn't identify the requesting user"};
  if (*uid != 0 && !helpers::managed_guard::caller_is_managed_child(read_text_or_empty(iface.files.passwd),
                                                           read_text_or_empty(iface.files.group), *uid))
    return BusError{kFailed, kNotManagedText};
  if (op == OpType::TimeExtend)
    if (auto view = view_of(iface, uid); view && view->locked && view->reason == "malformed")
      return BusError{kFailed, kUnreadableLimitsText};
  if (auto room = iface.broker->room_for(*uid); !room) return BusError{kFailed, room.error().to_string()};

  std::optional<std::string> source_path;
  if (op == OpType::ExecAllow) {
    const auto home = spine::local_limits::home_for_uid(read_text_or_empty(iface.files.passwd), *uid);
    if (!home) return BusError{kFailed, "no home directory for the requesting user"};
    auto probe = iface.probes ? iface.probes(*home, *uid) : real_probe_factory(iface.files)(*home, *uid);
    auto planned = policy::exec_allow::plan_exec_allow(params, *home, *uid, *probe);
    if (!planned) return BusError{kFailed, planned.error()};
    params = std::move(planned->params);
    source_path = std::move(planned->source_path);
  }
  auto id = iface.broker->submit_as(*uid, op, params, std::move(source_path));
  if (!id) return BusError{kFailed, id.error().to_string()};
  return *id;
}

MethodReply query_status(const TavrinInterface& iface, const Identify& identify, std::string_view req_id) {
  const auto uid = identify();
  if (!uid || !iface.broker) return std::string("[]");
  std::vector<spine::RequestRecord> mine;
  for (auto& r : iface.broker->status(req_id))
    if (*uid == 0 || r.caller_uid == uid) mine.push_back(std::move(r));
  return views_reply(mine);
}

MethodReply list_requests(const TavrinInterface& iface, const Identify& identify, std::uint32_t limit) {
  const auto uid = identify();
  if (!uid || !iface.broker) return std::string("[]");
  return views_reply(iface.broker->list_for(*uid, limit));
}

MethodReply cancel_request(const TavrinInterface& iface, const Identify& identify, std::string_view req_id) {
  const auto uid = identify();
  if (!uid || !iface.broker) return false;
  return iface.broker->cancel_as(*uid, req_id);
}

MethodReply time_left(const TavrinInterface& iface, const Identify& identify) {
  const auto view = view_of(iface, identify());
  try {
    return (view ? *view : dto::TimeLeftView::unknown()).to_json();
  } catch (const std::exception& e) {
    return BusError{kFailed, e.what()};
  }
}

std::string_view introspection_xml() {
  static const std::string xml = R"XML(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.freedesktop.DBus.Peer">
  <method name="Ping"/>
  <method name="GetMachineId">
   <arg type="s" name="machine_uuid" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect">
   <arg name="xml_data" type="s" direction="out"/>
  </method>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get">
   <arg name="interface_name" direction="in" type="s"/>
   <arg name="property_name" direction="in" type="s"/>
   <arg name="value" direction="out" type="v"/>
  </method>
  <method name="GetAll">
   <arg name="interface_name" direction="in" type="s"/>
   <arg name="props" direction="out" type="a{sv}"/>
  </method>
  <method name="Set">
   <arg name="interface_name" direction="in" type="s"/>
   <arg name="property_name" direction="in" type="s"/>
   <arg name="value" direction="in" type="v"/>
  </method>
  <signal name="PropertiesChanged">
   <arg type="s" name="interface_name"/>
   <arg type="a{sv}" name="changed_properties"/>
   <arg type="as" name="invalidated_properties"/>
  </signal>
 </interface>
 <interface name="org.quorvel.Tavrin1">
  <!--
    SubmitRequest(op, params_json) -> request id.
    op is one of "install.flatpak", "exec.allow", "time.extend", "app.open"
    (any other, "install.apk" included: InvalidArgs "unknown op: <op>", an op
    of more than 64 bytes shown by its first ones and "…").
    params_json must be at most 8192 bytes of JSON (else InvalidArgs
    "params: <reason>") and a JSON object. For "exec.allow" only "path" is
    read: a regular file inside the caller's home folder that the caller can
    read; the daemon names, hashes and sizes it itself. Refused with Failed
    when the computer is not paired, the caller is neither root nor a
    managed child, the caller has 64 waiting requests or made 64 in the last
    hour (cancelled ones count), the file is refused, or the request cannot
    be stored or sent. The reply, 64 lower-case hexadecimal digits,
    comes after the request was handed to the guardian's relays; a
    RequestUpdated signal with state "pending" follows.
  -->
  <method name="SubmitRequest">
   <arg name="op" type="s" direction="in"/>
   <arg name="params_json" type="s" direction="in"/>
   <arg type="s" direction="out"/>
  </method>
  <!--
    QueryStatus(req_id) -> JSON array of request views, newest first.
    An empty id means every request; any other text the request with exactly
    that id. Only the caller's own requests (root: all). Never fails: "[]".
  -->
  <method name="QueryStatus">
   <arg name="req_id" type="s" direction="in"/>
   <arg type="s" direction="out"/>
  </method>
  <!--
    ListRequests(limit) -> JSON array of the caller's request views (root:
    all), newest first, at most limit of them (0: no bound). Never fails.
  -->
  <method name="ListRequests">
   <arg name="limit" type="u" direction="in"/>
   <arg type="s" direction="out"/>
  </method>
  <!--
    CancelRequest(req_id) -> true when the caller's own pending request
    (root: anyone's) was cancelled; a RequestUpdated signal with state
    "cancelled" follows. False otherwise, never saying why.
  -->
  <method name="CancelRequest">
   <arg name="req_id" type="s" direction="in"/>
   <arg type="b" direction="out"/>
  </method>
  <!--
    TimeLeft() -> the caller's time-left view as JSON. A caller without a
    snapshot (root, an unmanaged user, before the first pass) gets the
    fail-safe view: locked, reason "unknown", offline.
  -->
  <method name="TimeLeft">
   <arg type="s" direction="out"/>
  </method>
  <signal name="RequestUpdated">
   <arg name="req_id" type="s"/>
   <arg name="status_json" type="s"/>
  </signal>
  <signal name="TimeLeftChanged">
   <arg name="time_left_json" type="s"/>
  </signal>
  <signal name="LockStateChanged">
   <arg name="locked" type="b"/>
   <arg name="reason_json" type="s"/>
  </signal>
 </interface>
</node>
)XML";
  return xml;
}

// ---------------------------------------------------------------- serving

namespace {

struct Service {
  TavrinInterface iface;
  BusConnection* bus = nullptr;
};

enum class Member { SubmitRequest, QueryStatus, ListRequests, CancelRequest, TimeLeft };

// One call's decoded arguments. The strings are views into the call's
// message, which the call holds a reference to until its reply is sent:
// the body that runs on a call pool reads them there, and the bus thread
// never changes a message it has read.
struct Call {
  Member member = Member::TimeLeft;
  std::string sender;
  std::string_view a;
  std::string_view b;
  std::uint32_t u = 0;
};

// The reply to the call `m`, built on the bus thread; none when the caller
// asked for no reply or it cannot be built.
sd_bus_message* make_reply(sd_bus_message* m, const MethodReply& reply) {
  if (sd_bus_message_get_expect_reply(m) <= 0) return nullptr;
  sd_bus_message* out = nullptr;
  int r = 0;
  if (const auto* s = std::get_if<std::string>(&reply)) {
    r = sd_bus_message_new_method_return(m, &out);
    if (r >= 0) r = sd_bus_message_append(out, "s", s->c_str());
  } else if (const auto* b = std::get_if<bool>(&reply)) {
    r = sd_bus_message_new_method_return(m, &out);
    if (r >= 0) r = sd_bus_message_append(out, "b", *b ? 1 : 0);
  } else {
    const auto& e = std::get<BusError>(reply);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_error_set(&err, e.name.c_str(), e.message.c_str());
    r = sd_bus_message_new_method_error(m, &out, &err);
    sd_bus_error_free(&err);
  }
  if (r >= 0) return out;
  sd_bus_message_unref(out);
  return nullptr;
}

// Sends a built reply (when there is a bus) and lets go of it.
void send_made(sd_bus* bus, sd_bus_message* made) {
  if (bus && made) sd_bus_send(bus, made, nullptr);
  sd_bus_message_unref(made);
}

void send_reply(sd_bus* bus, sd_bus_message* m, const MethodReply& reply) {
  if (bus) send_made(bus, make_reply(m, reply));
  sd_bus_message_unref(m);
}

MethodReply run_call(const Service& svc, const Call& c, std::optional<std::uint32_t> uid) {
  Identify identify = [uid] { return uid; };
  switch (c.member) {
    case Member::SubmitRequest: return submit_request(svc.iface, identify, c.a, c.b);
    case Member::QueryStatus: return query_status(svc.iface, identify, c.a);
    case Member::ListRequests: return list_requests(svc.iface, identify, c.u);
    case Member::CancelRequest: return cancel_request(svc.iface, identify, c.a);
    case Member::TimeLeft: break;
  }
  return time_left(svc.iface, identify);
}

// What a call gets when it is not run: a submission is refused, a query
// answers as for a caller with nothing (the fail-safe view, no requests,
// nothing cancelled).
MethodReply turned_away(Member member) {
  switch (member) {
    case Member::SubmitRequest: return BusError{kFailed, kBusyText};
    case Member::QueryStatus:
    case Member::ListRequests: return std::string("[]");
    case Member::CancelRequest: return false;
    case Member::TimeLeft: break;
  }
  try {
    return dto::TimeLeftView::unknown().to_json();
  } catch (const std::exception& e) {
    return BusError{kFailed, e.what()};
  }
}

// Answers that need no state: a submission that cannot be read, and an id
// no request can have (ids are 64 characters). Whatever is answered
// otherwise has arguments of bounded size.
std::optional<MethodReply> answer_unread(Member member, std::string_view a, std::string_view b) {
  switch (member) {
    case Member::SubmitRequest:
      if (auto refused = refuse_unread(a, b)) return *refused;
      return std::nullopt;
    case Member::QueryStatus:
      if (a.size() > 64) return std::string("[]");
      return std::nullopt;
    case Member::CancelRequest:
      if (a.size() > 64) return false;
      return std::nullopt;
    case Member::ListRequests:
    case Member::TimeLeft: break;
  }
  return std::nullopt;
}

// A reply that needs no work, sent by the caller's turn like any other.
void answer(Service* svc, sd_bus_message* m, std::optional<std::uint32_t> uid, MethodReply reply) {
  svc->bus->reply(uid, [m, reply = std::move(reply)](sd_bus* b) { send_reply(b, m, reply); });
}

// On the bus thread, once the caller is named: the body goes to its lane,
// counted against the caller.
void dispatch(Service* svc, sd_bus_message* m, Call c, std::optional<std::uint32_t> uid) {
  FairPool& lane = c.member == Member::SubmitRequest ? svc->bus->slow_calls() : svc->bus->quick_calls();
  const Member member = c.member;
  const bool queued = lane.submit(uid, [svc, m, c = std::move(c), uid] {
    MethodReply reply;
    try {
      reply = run_call(*svc, c, uid);
    } catch (const std::exception& e) {
      reply = BusError{kFailed, e.what()};
    } catch (...) {
      reply = BusError{kFailed, "internal failure"};
    }
    svc->bus->reply(uid, [m, reply = std::move(reply)](sd_bus* b) { send_reply(b, m, reply); });
  });
  if (!queued) answer(svc, m, uid, turned_away(member));
}

// What a call waiting for its caller's name keeps: its message, which is
// its arguments and a header of our own names and the sender's (a few
// hundred bytes). Nothing is copied out of it.
constexpr std::size_t kHeaderBytes = 512;
std::size_t held_bytes(const Call& c) { return kHeaderBytes + c.a.size() + c.b.size(); }

// Runs on the bus thread: decodes the arguments (sd-bus has checked the
// signature), learns who is calling (at once for a connection already
// named) and hands the call on; the reply comes later.
//
// A call that needs no state is answered here: its reply is built at once
// and the call's message, which may be as large as the bus lets a message
// be, is let go before the next one is read, its arguments never copied.
// Only the small reply waits for the caller's name and turn.
int on_method(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* svc = static_cast<Service*>(userdata);
  const std::string_view member = sd_bus_message_get_member(m);
  Call c;
  if (const char* s = sd_bus_message_get_sender(m)) c.sender = s;
  int r = 0;
  const char* a = nullptr;
  const char* b = nullptr;
  if (member == "SubmitRequest") {
    c.member = Member::SubmitRequest;
    r = sd_bus_message_read(m, "ss", &a, &b);
  } else if (member == "ListRequests") {
    c.member = Member::ListRequests;
    r = sd_bus_message_read(m, "u", &c.u);
  } else if (member == "TimeLeft") {
    c.member = Member::TimeLeft;
  } else {
    c.member = member == "QueryStatus" ? Member::QueryStatus : Member::CancelRequest;
    r = sd_bus_message_read(m, "s", &a);
  }
  if (r < 0) return r;
  const std::string_view arg_a = a ? a : "", arg_b = b ? b : "";
  const std::string sender = c.sender;

  if (auto early = answer_unread(c.member, arg_a, arg_b)) {
    sd_bus_message* made = make_reply(m, *early);
    const auto* refusal = std::get_if<BusError>(&*early);
    const std::size_t bytes = kHeaderBytes + (refusal ? refusal->message.size() : 0);
    svc->bus->callers().name(sender, [svc, made](std::optional<std::uint32_t> uid) {
      if (!svc->bus->alive()) return send_made(nullptr, made);
      svc->bus->reply(uid, [made](sd_bus* bus) { send_made(bus, made); });
    }, bytes, /*answered=*/true);
    return 1;
  }

  c.a = arg_a;
  c.b = arg_b;
  sd_bus_message_ref(m);
  const std::size_t bytes = held_bytes(c);
  svc->bus->callers().name(sender, [svc, m, c = std::move(c)](std::optional<std::uint32_t> uid) mutable {
    // Answered while the connection is being freed: nobody can be told.
    if (!svc->bus->alive()) {
      send_reply(nullptr, m, MethodReply{});
      return;
    }
    dispatch(svc, m, std::move(c), uid);
  }, bytes);
  return 1;
}

// The longest interface or member name the bus allows.
constexpr std::size_t kLongestName = 255;

// The properties interface's calls that name an interface or a property no
// name can be: refused here, as sd-bus would (unknown property; for
// GetAll, unknown interface), but without repeating the whole name, which
// sd-bus's own refusal would copy however large it is. Nothing (and the
// message as it came) for every other call.
std::optional<int> refuse_impossible_name(sd_bus_message* m) {
  constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
  const bool get_all = sd_bus_message_is_method_call(m, kProperties, "GetAll") > 0;
  const bool get_or_set = sd_bus_message_is_method_call(m, kProperties, "Get") > 0 ||
                          sd_bus_message_is_method_call(m, kProperties, "Set") > 0;
  if (!get_all && !get_or_set) return std::nullopt;
  const char* iface = nullptr;
  const char* prop = nullptr;
  const int r = get_all ? (sd_bus_message_has_signature(m, "s") > 0 ? sd_bus_message_read(m, "s", &iface) : -1)
                        : (sd_bus_message_has_signature(m, "ss") > 0 || sd_bus_message_has_signature(m, "ssv") > 0
                               ? sd_bus_message_read(m, "ss", &iface, &prop)
                               : -1);
  const bool impossible = r >= 0 && (std::strlen(iface) > kLongestName || (prop && std::strlen(prop) > kLongestName));
  if (!impossible) {
    sd_bus_message_rewind(m, true);
    return std::nullopt;
  }
  const int sent = get_all ? sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_INTERFACE, "Unknown interface '%s'.",
                                                        shown(iface).c_str())
                           : sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                                        "Unknown interface %s or property %s.", shown(iface).c_str(),
                                                        shown(prop).c_str());
  return sent < 0 ? sent : 1;
}

// Answers Introspect with our own document (named inputs, unnamed results,
// comments), which a vtable cannot express, and refuses impossible property
// names; everything else goes on to sd-bus's own dispatch.
int on_node(sd_bus_message* m, void*, sd_bus_error*) {
  if (auto refused = refuse_impossible_name(m)) return *refused;
  if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect")) return 0;
  const std::string xml(introspection_xml());
  int r = sd_bus_reply_method_return(m, "s", xml.c_str());
  return r < 0 ? r : 1;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SubmitRequest", "ss", "s", on_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("QueryStatus", "s", "s", on_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListRequests", "u", "s", on_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CancelRequest", "s", "b", on_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("TimeLeft", "", "s", on_method, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("RequestUpdated", "ss", 0),
    SD_BUS_SIGNAL("TimeLeftChanged", "s", 0),
    SD_BUS_SIGNAL("LockStateChanged", "bs", 0),
    SD_BUS_VTABLE_END,
};

// Buffers from this size up are mapped apart from the heaps: far above
// any call the service takes, far below the messages it refuses.
constexpr int kMappedBufferBytes = 4 << 20;

std::string step_error(const char* step, int r) { return std::string(step) + ": " + std::strerror(-r); }

}  // namespace

std::expected<std::shared_ptr<BusConnection>, std::string> serve(std::shared_ptr<spine::Broker> broker,
                                                                 std::shared_ptr<Snapshots> snapshots,
                                                                 ServiceFiles files, ProbeFactory probes) {
  // A message is read whole into one buffer, up to the bus's largest size
  // (32 MiB). glibc, once such a buffer is freed, raises its threshold for
  // mapping and serves the next ones from its heaps, where each stays
  // resident and a slightly larger one lands beside it: a fixed threshold
  // maps every large buffer on its own and hands it back when freed. The
  // heaps are trimmed as lazily as glibc's own adjusted threshold would.
  ::mallopt(M_MMAP_THRESHOLD, kMappedBufferBytes);
  ::mallopt(M_TRIM_THRESHOLD, 2 * kMappedBufferBytes);
  auto opened = BusConnection::open_system();
  if (!opened) return std::unexpected("connect: " + opened.error());
  std::shared_ptr<BusConnection> conn(std::move(*opened));

  auto svc = std::make_shared<Service>();
  if (!probes) probes = real_probe_factory(files);
  svc->iface = TavrinInterface{std::move(broker), std::move(snapshots), std::move(files), std::move(probes)};
  svc->bus = conn.get();
  conn->attach(svc);

  sd_bus* bus = conn->raw();
  if (int r = sd_bus_add_object(bus, nullptr, kObjectPath, on_node, svc.get()); r < 0)
    return std::unexpected(step_error("register object", r));
  if (int r = sd_bus_add_object_vtable(bus, nullptr, kObjectPath, kInterface, kVtable, svc.get()); r < 0)
    return std::unexpected(step_error("register object", r));
  if (int r = sd_bus_request_name(bus, kBusName, 0); r < 0) return std::unexpected(step_error("request name", r));
  if (!conn->start()) return std::unexpected(std::string("start: no thread for the bus"));
  return conn;
}

}  // namespace tavrind::dbus_service
