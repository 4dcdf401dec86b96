#pragma once
// What the main loop feeds each child's enforcer beside its policy: the
// guardian's gifts and the extensions the "time.extend" enactor left in the
// extension inbox. Reading the stores is the caller's; these decide.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/proto/clause.hpp"
#include "tavrin/schedule/clause.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/schedule/extension.hpp"
#include "tavrin/spine/enforcer_runtime.hpp"
#include "tavrin/spine/local_limits.hpp"
#include "tavrin/spine/multi_child.hpp"

namespace tavrind::runtime {

// The limits files of one pass: (user name, config), sorted by user name.
using LoadedLimits = std::vector<std::pair<std::string, tavrin::spine::ChildConfig>>;

// A stored "buckets" clause, kept only when it reads and is valid.
std::optional<tavrin::schedule::GrantBuckets> parse_buckets(std::string_view text);

// A gift counts when "v" is 1, "id" is not empty, it expires after now and
// it gives 1 to 1440 minutes.
bool gift_usable(const tavrin::proto::GiftBody& gift, std::int64_t now);

struct BucketRoute {
  std::string bucket_id;
  friend bool operator==(const BucketRoute&, const BucketRoute&) = default;
};
using GiftRoute = std::variant<BucketRoute, tavrin::schedule::ExtensionTarget>;

// The bucket the gift's "groupId" names in the clause, else the whole-device
// pool: the schedule when the child is locked by its schedule, else the budget.
GiftRoute gift_route(const tavrin::proto::GiftBody& gift, std::optional<tavrin::schedule::LockReason> reason,
                     const tavrin::schedule::GrantBuckets* buckets);

// Applies one stored gift clause's text to the child (once per gift id, as
// the ledgers remember). Returns the line to print, when there is one (a
// group that is no bucket of the child's).
std::optional<std::string> feed_gift(tavrin::spine::MultiChildEnforcer& enforcers, std::uint32_t uid,
                                     std::string_view clause_text, std::int64_t now,
                                     const tavrin::schedule::GrantBuckets* buckets);

// The child who receives the extension inbox: the first limits file whose
// subject equals the pairing's subject byte for byte, when its user
// resolves in the passwd text. None: the inbox keeps its contents.
std::optional<std::uint32_t> inbox_uid(const LoadedLimits& limits, std::string_view subject_hex,
                                       std::string_view passwd);

// The grants among the taken extensions, by request id: those whose time
// was given, and those that ran out while they waited.
struct PendingOutcome {
  std::vector<std::string> given;
  std::vector<std::string> lapsed;
};

// Gives the taken extensions, in order, to the day of `now` (however long
// they waited), each while its grant's terms still allow it
// (tavrin::spine::kept_grant_in_terms) and `now` is still the child's day it
// was granted on; the others lapse. A bucket extension without a bucket id is
// dropped.
PendingOutcome apply_pending(tavrin::spine::MultiChildEnforcer& enforcers, std::uint32_t uid, std::int64_t now,
                             const std::vector<tavrin::spine::PendingExtension>& pending);

// The extensions no child could be given yet (the paired child's limits file
// cannot be read), as their own file, so that they outlive a restart of the
// daemon: {"v":1,"held":[{"grantId","bucketId"?,"grantedAt","expiresAt"?,
// "minutes","limitHit"}...]}. A text that does not read gives none.
std::string held_to_json(const std::vector<tavrin::spine::PendingExtension>& held);
std::vector<tavrin::spine::PendingExtension> held_from_json(std::string_view text);

// The same file with the request ids whose kept time was given ("given") or
// ran out ("lapsed") but whose requests a guardian job has yet to tell, so
// that a daemon stopped in between tells them when it starts again.
struct HeldGrants {
  std::vector<tavrin::spine::PendingExtension> held;
  std::vector<std::string> given;
  std::vector<std::string> lapsed;
};
std::string held_grants_to_json(const HeldGrants& grants);
HeldGrants held_grants_from_json(std::string_view text);

// One bucket as the time view shows it: its limits raised by today's extra
// seconds, nothing capped while the clause is paused.
tavrin::ipc::dto::BucketView bucket_view(const tavrin::schedule::AppBucket& bucket, bool paused,
                                         std::uint64_t used_today, std::uint64_t used_week,
                                         std::uint64_t extra_today);

}  // namespace tavrind::runtime
