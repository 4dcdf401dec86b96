// The broker's poll pass: releases, clauses, usage syncs, curator lists and
// grants, then the cursor.

#include <string>

#include "tavrin/proto/clause.hpp"
#include "tavrin/proto/grant.hpp"
#include "tavrin/proto/release.hpp"
#include "tavrin/proto/usage_sync.hpp"
#include "tavrin/spine/broker.hpp"
#include "tavrin/spine/curator_sync.hpp"
#include "tavrin/spine/enforcer_runtime.hpp"
#include "tavrin/sys/persistence.hpp"

namespace tavrin::spine {

namespace json = primitives::json;

// Releases are handled first. One that applies ends the pass with true, and the later kinds and
// the cursor update are skipped.
bool Broker::poll_once() {
  const std::uint64_t now = system_->clock().now_utc();
  // The cursor is read under the state_ lock, and the clock is read once, so every poll below
  // shares the same now.
  const std::uint64_t since = state_.with([](broker::State& s) { return s.since; });

  for (const auto& [event, author] : transport_->poll_releases(since, now)) {
    if (on_release(event, now)) return true;
  }
  for (const auto& [event, author] : transport_->poll_clauses(since, now)) on_clause(event);
  for (const auto& [event, author] : transport_->poll_usage_syncs(since, now)) on_usage_sync(event);
  // Curator lists are refreshed on every pass, between usage syncs and grants.
  curator_sync::refresh_curator_lists(*system_, *transport_);
  for (const auto& [event, author] : transport_->poll_grants(since, now)) on_grant(event);

  // The cursor is set kCursorLagSecs behind now, clamped at 0, so the next pass reads that window
  // again. Re-seen events then meet the issued_at checks against stored clauses, or the
  // pending-state check on grants.
  state_.with([&](broker::State& s) { s.since = now > broker::kCursorLagSecs ? now - broker::kCursorLagSecs : 0; });
  return false;
}

bool Broker::on_release(const primitives::NostrEvent& event, std::uint64_t now) {
  if (!verify::verify_release(event, transport_->guardian_pubkey(), transport_->machine_pubkey(), now)) return false;
  auto payload = proto::ReleasePayload::from_json(event.content);
  if (!payload) return false;
  // A release issued before the current pairing is ignored.
  if (payload->issued_at < paired_at()) return false;  // issued before the current pairing
  (void)system_->child_clause_store().clear_for(subject_.to_hex());
  (void)system_->pairing_store().clear();
  // The audit is emitted after both stores are cleared; their results are discarded.
  transport_->emit_audit({{"event", "release-applied"}, {"issued_at", std::to_string(payload->issued_at)}}, now);
  return true;
}

void Broker::on_clause(const primitives::NostrEvent& event) {
  auto payload = proto::ClausePayload::from_json(event.content);
  if (!payload) return;
  auto code = sys::clause_store_code(proto::clause::wire(payload->kind));
  if (!code) return;
  const auto guardian = transport_->guardian_pubkey();

  // Only a Content clause without a subject is device-wide. Every other clause is stored per
  // child, falling back to subject_.
  const bool device_wide = payload->kind == proto::ClauseKind::Content && !payload->subject;
  const std::string child = payload->subject ? payload->subject->to_hex() : subject_.to_hex();
  std::optional<std::uint64_t> highest;
  if (device_wide) {
    if (auto h = system_->clause_store().highest_issued_at(*code)) highest = *h;
  } else {
    if (auto h = system_->child_clause_store().highest_issued_at(child, *code)) highest = *h;
  }
  // The newest issued_at is taken from the store the clause would go to and passed to
  // verify_clause for comparison.
  auto verified = verify::verify_clause(event, guardian, payload->kind, highest);
  if (!verified) return;
  const std::string body = json::dump(verified->body);
  if (device_wide)
    (void)system_->clause_store().put_clause(*code, verified->issued_at, body);
  else
    (void)system_->child_clause_store().put_child_clause(child, *code, verified->issued_at, body);
}

void Broker::on_usage_sync(const primitives::NostrEvent& event) {
  auto payload = proto::UsageSyncPayload::from_json(event.content);
  if (!payload) return;
  const std::string child = payload->subject.to_hex();
  std::optional<std::uint64_t> highest;
  // Usage syncs live in the child clause store under kUsageSyncCode, keyed by their ts.
  if (auto h = system_->child_clause_store().highest_issued_at(child, sys::kUsageSyncCode)) highest = *h;
  auto verified = verify::verify_usage_sync(event, transport_->guardian_pubkey(), highest);
  if (!verified) return;
  (void)system_->child_clause_store().put_child_clause(child, sys::kUsageSyncCode, verified->ts,
                                                        verified->payload.to_json());
}

std::optional<verify::VerifiedGrant> Broker::run_step(const std::string& key, RequestRecord& record,
                                                      const lifecycle::Event& event, std::uint64_t at) {
  auto step = lifecycle::transition(record, event);
  // The new state is set before any effect runs, so a commit or notification sees it.
  record.state = step.state;
  std::optional<verify::VerifiedGrant> kept;
  // The record is written, and the map updated, first: whoever hears of the
  // change and reads the record back finds the state it was told about.
  for (const auto& e : step.effects)
    if (std::holds_alternative<lifecycle::effect::Persist>(e)) {
      // The record is committed at most once, however many Persist effects there are.
      commit(key, record);
      break;
    }
  for (const auto& e : step.effects) {
    if (const auto* en = std::get_if<lifecycle::effect::Enact>(&e)) {
      // If several Enact effects occur, the grant of the last one is returned.
      kept = en->grant;
    } else if (const auto* au = std::get_if<lifecycle::effect::Audit>(&e)) {
      transport_->emit_audit(AuditRecord{au->outcome, au->op}.tags(), at);
    } else if (std::holds_alternative<lifecycle::effect::NotifyUpdated>(e)) {
      sink_->request_updated(key, record.state);
    }
  }
  return kept;
}

void Broker::settle_kept(const std::vector<std::string>& req_ids, std::uint64_t now) {
  settle(req_ids, now, lifecycle::event::KeptInEffect{}, std::nullopt);
}

void Broker::settle_lapsed(const std::vector<std::string>& req_ids, std::uint64_t now, const std::string& why) {
  settle(req_ids, now, lifecycle::event::KeptLapsed{}, why);
}

void Broker::settle(const std::vector<std::string>& req_ids, std::uint64_t now, const lifecycle::Event& event,
                    const std::optional<std::string>& detail) {
  for (const auto& key : req_ids) {
    auto found = state_.with([&](broker::State& s) -> std::optional<RequestRecord> {
      auto it = s.requests.find(key);
      // Only records still marked kept are settled; unknown ids are skipped.
      if (it == s.requests.end() || !it->second.kept) return std::nullopt;
      return it->second;
    });
    if (!found) continue;
    RequestRecord copy = std::move(*found);
    // kept and detail change on the copy before run_step, so a Persist effect commits them with
    // the new state.
    copy.kept = false;
    copy.detail = detail;  // the wait it named is over
    run_step(key, copy, event, now);
  }
}

void Broker::on_grant(const primitives::NostrEvent& event) {
  auto payload = proto::GrantPayload::from_json(event.content);
  if (!payload) return;
  const std::string key = payload->req_id.to_hex();
  auto found = state_.with([&](broker::State& s) -> std::optional<RequestRecord> {
    auto it = s.requests.find(key);
    // Only pending requests go on to verification.
    if (it == s.requests.end() || it->second.state != RequestState::Pending) return std::nullopt;
    return it->second;
  });
  if (!found) return;  // unknown or no longer pending: not verified, nothing recorded
  RequestRecord copy = std::move(*found);
  const std::uint64_t at = system_->clock().now_utc();

  // The grant is checked against this request's id, nonce and op, at the fresh clock reading.
  verify::GrantExpectation expect{transport_->guardian_pubkey(), copy.req_id, copy.nonce, at, copy.op};
  auto verified = verify::verify_grant(event, expect, system_->consumed_store());
  if (!verified) return;  // the request stays as it is

  auto kept = run_step(key, copy, lifecycle::event::Grant{*verified}, at);
  if (kept) {
    EnactContext ctx;
    ctx.now = at;
    if (kept->op == proto::OpType::TimeExtend) {
      // Only TimeExtend grants get the end-of-day value and the current hold.
      ctx.eod = enforcer_runtime::time_extend_eod(*system_, static_cast<std::int64_t>(at));
      if (hold_) ctx.hold = hold_->get();
    }
    ctx.source_path = copy.source_path;
    EnactResult result;
    // At most three attempts are made, retrying only transient errors. Transient, transient, then
    // success gives success; a non-transient error stops after one try.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      result = registry_.enact(*kept, ctx);
      if (result || result.error().kind() != EnactError::Kind::Transient) break;
    }
    // The enactor's detail and error texts are not kept: the record's
    // detail stays as it was, but for a grant kept for later, whose detail
    // says why it waits.
    if (result && result->starts_with(kKeptPrefix)) {
      // The text after kKeptPrefix becomes the detail, saying what the grant waits for.
      copy.detail = result->substr(kKeptPrefix.size());
      copy.kept = true;
      run_step(key, copy, lifecycle::event::EnactKept{}, at);
    } else if (result) {
      run_step(key, copy, lifecycle::event::EnactSucceeded{}, at);
    } else {
      run_step(key, copy, lifecycle::event::EnactFailed{}, at);
    }
  }
  // Pruning is reached only after the grant passes verification, whether or not it was enacted.
  prune_terminal();
}

}  // namespace tavrin::spine
