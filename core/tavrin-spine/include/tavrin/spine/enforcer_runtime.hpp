#pragma once
// The device-wide ledgers of time extensions, the inbox through which newly
// applied extensions reach the main loop, and the end of the enforcement
// day that an extension may not outlive.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/proto/op.hpp"
#include "tavrin/schedule/extension.hpp"
#include "tavrin/schedule/usage.hpp"
#include "tavrin/sys/named_lock.hpp"
#include "tavrin/sys/layer.hpp"

namespace tavrin::spine {

// One newly applied time extension waiting for the main loop.
struct PendingExtension {
  std::string grant_id;                 // the grant's reqId, 64 hexadecimal digits
  std::optional<std::string> bucket_id;  // only for an extension routed to a bucket
  std::uint64_t granted_at = 0;
  std::uint16_t minutes = 0;
  proto::LimitHit limit_hit = proto::LimitHit::Budget;
  // The grant's "exp": time kept for later is given only while the grant
  // itself would still be accepted (kept_grant_in_terms). 0: not known.
  std::uint64_t expires_at = 0;
  friend bool operator==(const PendingExtension&, const PendingExtension&) = default;
};

// Whether a kept grant's own terms still allow its time at `now`: up to its
// expiry and the clock skew a grant's check allows. A grant of unknown
// expiry (0) counts as one that ran to the end of its UTC day, the longest
// any grant is given for.
bool kept_grant_in_terms(const PendingExtension& p, std::uint64_t now);

// The extension inbox: one mutex, known as "inbox lock" to the enactor that
// appends and as "extension inbox lock" to the main loop that takes.
class ExtensionInbox {
 public:
  void append(PendingExtension e) {
    list_.with_as("inbox lock", [&](std::vector<PendingExtension>& l) { l.push_back(std::move(e)); });
  }
  std::vector<PendingExtension> take_all() {
    return list_.with([](std::vector<PendingExtension>& l) {
      std::vector<PendingExtension> out;
      out.swap(l);
      return out;
    });
  }

 private:
  sys::Guarded<std::vector<PendingExtension>> list_{"extension inbox lock"};
};

class EnforcerRuntime {
 public:
  // Ledgers from the saved snapshots ("usage.json", "extension.json") when
  // they read, else fresh ones in `tz` (week starting Monday) at the clock's
  // now. Nothing here writes them back.
  static EnforcerRuntime create(sys::SystemLayer& system, std::string tz);

  // Schedule or budget extension: once per grant id and day. A newly
  // applied budget extension notes the day's budget baseline (first one of
  // the day only). True when newly applied.
  bool apply_extension(std::int64_t now, std::string_view grant_id, std::uint16_t minutes, proto::LimitHit target);

  schedule::ExtensionLedger extensions;
  schedule::UsageLedger usage;
  std::string tz;

 private:
  EnforcerRuntime(schedule::ExtensionLedger e, schedule::UsageLedger u, std::string zone)
      : extensions(std::move(e)), usage(std::move(u)), tz(std::move(zone)) {}
};

// The runtime as the enactor shares it.
using SharedEnforcerRuntime = std::shared_ptr<sys::Guarded<EnforcerRuntime>>;

// Why time granted now cannot be used yet, as the main loop last found it
// for the paired child (a lock no time lifts, or no child to give it to);
// none while granted time takes effect. Behind the "hold lock".
class GrantHold {
 public:
  void set(std::optional<std::string> why) {
    why_.with([&](std::optional<std::string>& w) { w = std::move(why); });
  }
  std::optional<std::string> get() {
    return why_.with([](const std::optional<std::string>& w) { return w; });
  }

 private:
  sys::Guarded<std::optional<std::string>> why_{"hold lock"};
};
// A runtime behind its "enforcer lock".
SharedEnforcerRuntime make_shared_runtime(EnforcerRuntime runtime);

namespace enforcer_runtime {

// End of the enforcement day for the device-wide schedule (code 1) and
// budget (code 2) clauses: the later of their local midnights; midnight UTC
// without either. A record that is missing or does not read counts as
// absent.
std::int64_t time_extend_eod(sys::SystemLayer& system, std::int64_t now);

}  // namespace enforcer_runtime

}  // namespace tavrin::spine
