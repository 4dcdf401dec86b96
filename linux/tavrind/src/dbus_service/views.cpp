/*
 * Turns spine request records and schedule remainders into the DTO views sent as JSON over the
 * bus. Op types and request states are mapped one to one, except that a kept Enacted record
 * becomes Granted. Remaining seconds are copied across as they are. The next opening becomes an
 * absolute time from the caller's now.
 */
#include "tavrind/dbus_service/views.hpp"

#include <string>

#include "tavrin/primitives/sat.hpp"

namespace tavrind::dbus_service {

namespace dto = tavrin::ipc::dto;
namespace schedule = tavrin::schedule;
namespace spine = tavrin::spine;

namespace {

dto::Op op_of(tavrin::proto::OpType op) {
  using tavrin::proto::OpType;
  switch (op) {
    case OpType::InstallFlatpak: return dto::Op::InstallFlatpak;
    case OpType::InstallApk: return dto::Op::InstallApk;
    case OpType::ExecAllow: return dto::Op::ExecAllow;
    case OpType::TimeExtend: return dto::Op::TimeExtend;
    case OpType::AppOpen: return dto::Op::AppOpen;
  }
  // Reached only for a value outside the listed enumerators, which then reads as TimeExtend.
  return dto::Op::TimeExtend;
}

dto::ReqState state_of(spine::RequestState s) {
  using spine::RequestState;
  switch (s) {
    case RequestState::Pending: return dto::ReqState::Pending;
    case RequestState::Enacting: return dto::ReqState::Enacting;
    case RequestState::Enacted: return dto::ReqState::Enacted;
    case RequestState::Denied: return dto::ReqState::Denied;
    case RequestState::Failed: return dto::ReqState::Failed;
    case RequestState::Rejected: return dto::ReqState::Rejected;
    case RequestState::Expired: return dto::ReqState::Expired;
    case RequestState::Cancelled: return dto::ReqState::Cancelled;
  }
  // A state outside the listed enumerators reads as Failed.
  return dto::ReqState::Failed;
}

}  // namespace

dto::TimeLeftView remaining_to_view(const schedule::Remaining& r, std::int64_t now) {
  dto::TimeLeftView v;
  v.effective_seconds = r.effective_secs;
  v.schedule_seconds = r.schedule_left_secs;
  v.budget_seconds = r.budget_left_secs;
  v.extension_seconds = r.extension_net_secs;
  v.budget_day_seconds = r.day_left_secs;
  v.budget_week_seconds = r.week_left_secs;
  v.locked = r.locked;
  if (r.reason) v.reason = std::string(schedule::lock_reason_word(*r.reason));
  if (r.opens_in_secs) {
    // The add saturates, so a huge opens_in cannot overflow. For example, now 1000 and opens_in
    // 600 give next_open 1600, while a sum of zero or less gives 0.
    const std::int64_t at = tavrin::primitives::sat::add(now, *r.opens_in_secs);
    v.next_open = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
  // A view built from a computed remainder is never offline, unlike the fail-safe unknown view.
  v.offline = false;
  return v;
}

dto::RequestStatusView record_to_view(const spine::RequestRecord& record) {
  dto::RequestStatusView v;
  // The id goes out as its hex text, the same form callers pass back to QueryStatus and
  // CancelRequest.
  v.req_id = record.req_id.to_hex();
  v.op = op_of(record.op);
  // A grant kept for later is the guardian's yes, not yet in effect.
  v.state = record.kept && record.state == spine::RequestState::Enacted ? dto::ReqState::Granted
                                                                        : state_of(record.state);
  v.detail = record.detail;
  v.created_at = record.created_at;
  return v;
}

}  // namespace tavrind::dbus_service
