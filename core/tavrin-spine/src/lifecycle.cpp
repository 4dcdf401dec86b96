/*
 * Serializes request records to JSON and back, and drives a request's state with a pure transition
 * function. transition returns the next state plus the effects (enact, audit, notify, persist) for
 * the caller to carry out. On a grant it moves Pending to Enacting or Denied. It moves Enacting to
 * Enacted or Failed, and moves a kept Enacted record on to Enacted or Expired.
 */
#include "tavrin/spine/lifecycle.hpp"

namespace tavrin::spine {

namespace json = primitives::json;

std::string_view request_state_word(RequestState s) { return json::word_of(s); }

// Enacted counts as terminal here even though transition still accepts the kept-record events for
// it.
bool is_terminal(RequestState s) { return s != RequestState::Pending && s != RequestState::Enacting; }

std::string RequestRecord::to_json() const { return json::dump(write_json()); }

json::Result<RequestRecord> RequestRecord::from_json(std::string_view text) {
  return json::from_text<RequestRecord>(text);
}

json::Result<RequestRecord> RequestRecord::read_json(const json::Value& v, const json::Ctx& ctx) {
  auto r = json::RecordReader::open(v, ctx, "RequestRecord",
                                    {"req_id", "nonce", "op", "state", "created_at", "detail", "source_path",
                                     "caller_uid", "kept"});
  if (!r) return std::unexpected(r.error());
  RequestRecord rec;
  // The first five fields are required and the last four optional. The first field that fails to
  // read returns its error, and the record is filled only after every field has read.
  auto req_id = r->req<primitives::ReqId>("req_id");
  if (!req_id) return std::unexpected(req_id.error());
  auto nonce = r->req<primitives::Nonce>("nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto op = r->req<proto::OpType>("op");
  if (!op) return std::unexpected(op.error());
  auto state = r->req<RequestState>("state");
  if (!state) return std::unexpected(state.error());
  auto created = r->req<std::uint64_t>("created_at");
  if (!created) return std::unexpected(created.error());
  auto detail = r->opt<std::string>("detail");
  if (!detail) return std::unexpected(detail.error());
  auto source = r->opt<std::string>("source_path");
  if (!source) return std::unexpected(source.error());
  auto uid = r->opt<std::uint32_t>("caller_uid");
  if (!uid) return std::unexpected(uid.error());
  auto kept = r->opt<bool>("kept");
  if (!kept) return std::unexpected(kept.error());
  rec.req_id = *req_id;
  rec.nonce = *nonce;
  rec.op = *op;
  rec.state = *state;
  rec.created_at = *created;
  rec.detail = std::move(*detail);
  rec.source_path = std::move(*source);
  rec.caller_uid = *uid;
  // An absent kept reads as false.
  rec.kept = kept->value_or(false);
  return rec;
}

json::Ordered RequestRecord::write_json() const {
  json::ObjectWriter w;
  // kept is written only when true, so false and absent read back alike. caller_uid is left out
  // when unset.
  w.field("req_id", req_id)
      .field("nonce", nonce)
      .field("op", op)
      .field("state", state)
      .field("created_at", created_at)
      .nullable("detail", detail)
      .nullable("source_path", source_path)
      .opt("caller_uid", caller_uid)
      .opt("kept", kept ? std::optional<bool>(true) : std::nullopt);
  return w.take();
}

namespace lifecycle {

Step transition(const RequestRecord& record, const Event& ev) {
  using namespace effect;
  // Any event not listed for the current state returns the state as it was with no effects. So
  // does every event in a state other than Pending, Enacting or Enacted.
  Step unchanged{record.state, {}};
  switch (record.state) {
    case RequestState::Pending:
      if (const auto* g = std::get_if<event::Grant>(&ev)) {
        // Any outcome that is not an allow is a denial. An allow moves to Enacting, with the Enact
        // effect listed first.
        if (g->grant.outcome.is_allow())
          return {RequestState::Enacting, {Enact{g->grant}, NotifyUpdated{}, Persist{}}};
        return {RequestState::Denied, {Audit{AuditOutcome::Denied, record.op}, NotifyUpdated{}, Persist{}}};
      }
      return unchanged;
    case RequestState::Enacting:
      if (std::holds_alternative<event::EnactSucceeded>(ev))
        return {RequestState::Enacted, {Audit{AuditOutcome::Enacted, record.op}, NotifyUpdated{}, Persist{}}};
      if (std::holds_alternative<event::EnactFailed>(ev))
        return {RequestState::Failed, {Audit{AuditOutcome::Failed, record.op}, NotifyUpdated{}, Persist{}}};
      // Recorded, but the child stays locked: the guardian hears "locked",
      // not that the time is in use.
      if (std::holds_alternative<event::EnactKept>(ev))
        return {RequestState::Enacted, {Audit{AuditOutcome::Locked, record.op}, NotifyUpdated{}, Persist{}}};
      return unchanged;
    // The broker says so only of a record it kept for later.
    case RequestState::Enacted:
      if (std::holds_alternative<event::KeptInEffect>(ev))
        return {RequestState::Enacted, {Audit{AuditOutcome::Enacted, record.op}, NotifyUpdated{}, Persist{}}};
      // Nothing was given: the guardian hears that it failed to take effect.
      if (std::holds_alternative<event::KeptLapsed>(ev))
        return {RequestState::Expired, {Audit{AuditOutcome::Failed, record.op}, NotifyUpdated{}, Persist{}}};
      return unchanged;
    default:
      return unchanged;
  }
}

}  // namespace lifecycle

}  // namespace tavrin::spine
