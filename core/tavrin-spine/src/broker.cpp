/*
 * Keeps the requests a child puts to the guardian, in a map guarded by a named lock and mirrored
 * in the pending store. Every change to a record takes writer_ first and then the state lock, so
 * checks and insertions cannot interleave. A record is written to the store before the map shows
 * it, the map change comes before the event sink hears of it, and terminal records beyond a fixed
 * count are pruned oldest first.
 */
#include "tavrin/spine/broker.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "tavrin/primitives/text.hpp"
#include "tavrin/proto/request.hpp"

namespace tavrin::spine {

namespace json = primitives::json;

std::string BrokerError::to_string() const {
  switch (kind_) {
    case Kind::InvalidRequest: return "invalid request: " + message_;
    case Kind::NotPaired: return "not paired";
    case Kind::System: return "system error: " + (sys_ ? sys_->to_string() : std::string());
    case Kind::Stopped: return "broker stopped";
    case Kind::Unsent: return message_;
  }
  return {};
}

namespace broker {

// Sorting the (created_at, key) pairs puts the oldest first, ties broken by key. With 5 terminal
// records and keep 3, the 2 oldest leave both the map and the store; a failed store removal is
// ignored.
void prune_terminal_records(std::map<std::string, RequestRecord>& requests, sys::PendingStore& store,
                            std::size_t keep) {
  std::vector<std::pair<std::uint64_t, std::string>> terminal;
  for (const auto& [key, rec] : requests)
    if (is_terminal(rec.state)) terminal.emplace_back(rec.created_at, key);
  if (terminal.size() <= keep) return;
  std::sort(terminal.begin(), terminal.end());
  const std::size_t drop = terminal.size() - keep;
  for (std::size_t i = 0; i < drop; ++i) {
    requests.erase(terminal[i].second);
    (void)store.remove(terminal[i].second);
  }
}

}  // namespace broker

Broker::Broker(std::unique_ptr<sys::SystemLayer> system, std::unique_ptr<TransportFacade> transport,
               std::unique_ptr<transport::Entropy> entropy, EnactorRegistry registry,
               std::unique_ptr<EventSink> sink, const primitives::PubKey& subject)
    : system_(std::move(system)),
      transport_(std::move(transport)),
      entropy_(std::move(entropy)),
      registry_(std::move(registry)),
      sink_(std::move(sink)),
      subject_(subject) {
  // Reloads the store at startup. A record still Enacting was cut off mid-enactment and can no
  // longer be finished, so it is turned Failed and written back before it joins the map.
  std::map<std::string, RequestRecord> requests;
  if (auto listed = system_->pending_store().list()) {
    for (const auto& [id, text] : *listed) {
      auto rec = RequestRecord::from_json(text);
      if (!rec) continue;  // unreadable: skipped, its file stays
      if (rec->state == RequestState::Enacting) {
        rec->state = RequestState::Failed;
        rec->detail = broker::kInterruptedDetail;
        (void)system_->pending_store().put(id, rec->to_json());
      }
      requests.insert_or_assign(id, std::move(*rec));
    }
  }
  state_.with([&](broker::State& s) {
    s.requests = std::move(requests);
    s.since = 0;
  });
  prune_terminal();
}

std::expected<void, BrokerError> Broker::room_for(std::optional<std::uint32_t> caller_uid) {
  return room_for(caller_uid, system_->clock().now_utc());
}

// Counts only records of this caller; an absent uid matches only other absent uids. Cancelled or
// finished records still count as recent within the window, so cancelling does not free a
// submission slot.
std::expected<void, BrokerError> Broker::room_for(std::optional<std::uint32_t> caller_uid, std::uint64_t now) {
  std::size_t waiting = 0, recent = 0;
  state_.with([&](broker::State& s) {
    for (const auto& [key, rec] : s.requests) {
      if (rec.caller_uid != caller_uid) continue;
      if (rec.state == RequestState::Pending) ++waiting;
      // A record from the future (the clock went back) counts as recent.
      if (rec.created_at > now || now - rec.created_at < broker::kSubmitWindowSecs) ++recent;
    }
  });
  if (waiting >= broker::kMaxWaitingPerCaller)
    return std::unexpected(BrokerError::invalid_request("too many waiting requests"));
  if (recent >= broker::kMaxSubmittedPerWindow)
    return std::unexpected(BrokerError::invalid_request("too many requests in the last hour"));
  return {};
}

// Params that are not a JSON object are refused before any id is drawn; req_id and nonce come
// fresh from the entropy source for each call.
std::expected<std::string, BrokerError> Broker::submit_as(std::optional<std::uint32_t> caller_uid, proto::OpType op,
                                                          const json::Value& params,
                                                          std::optional<std::string> source_path) {
  if (!params.is_object()) return std::unexpected(BrokerError::invalid_request("params must be a JSON object"));
  const std::uint64_t now = system_->clock().now_utc();
  primitives::ReqId req_id;
  primitives::Nonce nonce;
  entropy_->fill(req_id.bytes);
  entropy_->fill(nonce.bytes);

  proto::RequestPayload payload;
  payload.v = 1;
  payload.op = op;
  payload.req_id = req_id;
  payload.nonce = nonce;
  payload.subject = subject_;
  payload.machine = transport_->machine_pubkey();
  payload.ts = now;
  payload.params = params;

  RequestRecord rec;
  rec.req_id = req_id;
  rec.nonce = nonce;
  rec.op = op;
  rec.state = RequestState::Pending;
  rec.created_at = now;
  rec.detail = broker::kWaitingDetail;
  rec.source_path = std::move(source_path);
  rec.caller_uid = caller_uid;

  const std::string key = req_id.to_hex();
  {
    std::lock_guard w(writer_);
    // Counted under the record writer, which every insertion holds, so two
    // submissions cannot both take the last place.
    if (auto room = room_for(caller_uid, now); !room) return std::unexpected(room.error());
    // Persisting before inserting means a failed write leaves no record in the map that the store
    // lacks.
    if (auto p = persist(rec); !p) return std::unexpected(p.error());
    state_.with([&](broker::State& s) { s.requests.insert_or_assign(key, rec); });
  }
  // Publishing happens outside writer_, so a relay's delay does not hold up other submissions or
  // cancels.
  if (const auto sent = transport_->publish_request(payload.to_json(), now); sent != RequestSent::Sent) {
    const char* detail = sent == RequestSent::NoRelayTook ? broker::kNoRelayDetail : broker::kUnsentDetail;
    // Nothing could be sent: the request ends here rather than wait for an
    // answer that cannot come (unless it was cancelled meanwhile).
    bool failed = false;
    {
      std::lock_guard w(writer_);
      auto copy = state_.with([&](broker::State& s) -> std::optional<RequestRecord> {
        auto it = s.requests.find(key);
        if (it == s.requests.end() || it->second.state != RequestState::Pending) return std::nullopt;
        it->second.state = RequestState::Failed;
        it->second.detail = detail;
        return it->second;
      });
      if (copy) {
        (void)persist(*copy);
        failed = true;
      }
    }
    if (failed) {
      prune_terminal();
      sink_->request_updated(key, RequestState::Failed);
    }
    // NoRelayTook is reported as unsent; NotMade (a payload too large to encrypt) is reported as
    // an invalid request.
    if (sent == RequestSent::NoRelayTook) return std::unexpected(BrokerError::unsent(detail));
    return std::unexpected(BrokerError::invalid_request(detail));
  }
  sink_->request_updated(key, RequestState::Pending);
  return key;
}

// An empty id lists every record, newest first; the stable sort keeps equal created_at values in
// key order. A given id yields at most one record.
std::vector<RequestRecord> Broker::status(std::string_view req_id) {
  return state_.with([&](broker::State& s) {
    std::vector<RequestRecord> out;
    if (!req_id.empty()) {
      if (auto it = s.requests.find(std::string(req_id)); it != s.requests.end()) out.push_back(it->second);
      return out;
    }
    for (const auto& [key, rec] : s.requests) out.push_back(rec);
    std::stable_sort(out.begin(), out.end(),
                     [](const RequestRecord& a, const RequestRecord& b) { return a.created_at > b.created_at; });
    return out;
  });
}

// uid 0 stands for every caller and limit 0 for no limit; the order is that of status, so the
// first records kept are the newest.
std::vector<RequestRecord> Broker::list_for(std::uint32_t uid, std::size_t limit) {
  auto all = status("");
  std::vector<RequestRecord> out;
  for (auto& rec : all) {
    if (uid != 0 && rec.caller_uid != std::optional<std::uint32_t>(uid)) continue;
    out.push_back(std::move(rec));
    if (limit != 0 && out.size() == limit) break;
  }
  return out;
}

// Ownership is checked first, but the state is checked again under writer_: between the two the
// request may have left Pending, and then nothing changes and false is returned. uid 0 may cancel
// any caller's request.
bool Broker::cancel_as(std::uint32_t uid, std::string_view req_id) {
  const std::string key(req_id);
  const bool allowed = state_.with([&](broker::State& s) {
    auto it = s.requests.find(key);
    if (it == s.requests.end()) return false;
    return uid == 0 || it->second.caller_uid == std::optional<std::uint32_t>(uid);
  });
  if (!allowed) return false;
  {
    std::lock_guard w(writer_);
    auto copy = state_.with([&](broker::State& s) -> std::optional<RequestRecord> {
      auto it = s.requests.find(key);
      if (it == s.requests.end() || it->second.state != RequestState::Pending) return std::nullopt;
      it->second.state = RequestState::Cancelled;
      return it->second;
    });
    if (!copy) return false;
    (void)persist(*copy);
  }
  prune_terminal();
  sink_->request_updated(key, RequestState::Cancelled);
  return true;
}

// Text that is not valid UTF-8 is refused before anything reaches the store, so the map is left
// untouched when the caller returns on error.
std::expected<void, BrokerError> Broker::persist(const RequestRecord& record) {
  if ((record.detail && !primitives::text::is_valid_utf8(*record.detail)) ||
      (record.source_path && !primitives::text::is_valid_utf8(*record.source_path)))
    return std::unexpected(BrokerError::invalid_request("record text is not valid UTF-8"));
  auto put = system_->pending_store().put(record.req_id.to_hex(), record.to_json());
  if (!put) return std::unexpected(BrokerError::system(put.error()));
  return {};
}

// Unlike persist on submission, a failed write does not stop the map from taking the record.
void Broker::commit(const std::string& key, const RequestRecord& record) {
  std::lock_guard w(writer_);
  (void)persist(record);  // a failed write is written again on the record's next change only
  state_.with([&](broker::State& s) { s.requests.insert_or_assign(key, record); });
}

void Broker::prune_terminal() {
  std::lock_guard w(writer_);
  state_.with([&](broker::State& s) {
    broker::prune_terminal_records(s.requests, system_->pending_store(), broker::kKeepTerminal);
  });
}

// Anything missing, unreadable or negative in the pairing file reads as 0; paired_at may be stored
// as an unsigned or a non-negative signed integer.
std::uint64_t Broker::paired_at() {
  auto text = system_->pairing_store().load();
  if (!text || !*text) return 0;
  auto v = json::parse_value(**text);
  if (!v || !v->is_object()) return 0;
  auto it = v->find("paired_at");
  if (it == v->end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// Zero after construction.
std::uint64_t Broker::since() {
  return state_.with([](broker::State& s) { return s.since; });
}

}  // namespace tavrin::spine
