// The buckets a child's running programs name, by the sweep's judgement.
#include "tavrind/runtime/sweep.hpp"

#include <set>

#include "judge.hpp"

namespace tavrind::runtime {

using namespace judge;

std::vector<std::string> running_bucket_ids(std::uint32_t uid, const tavrin::schedule::GrantBuckets& buckets,
                                            const RunningScanEnv& env) {
  if (buckets.is_paused() || !buckets.is_valid() || buckets.buckets.empty()) return {};
  // One test per app, bucket by bucket in clause order: the first a process
  // meets names its bucket.
  std::vector<std::string> apps;
  for (const auto& bucket : buckets.buckets) apps.insert(apps.end(), bucket.apps.begin(), bucket.apps.end());
  const BlockedMap tests{{uid, apps}};
  const SiteLearningMap no_sites;
  const policy::site_app::BrowserBinaries no_browsers({});
  const Rules rules(tests, no_sites, no_browsers);
  PassSnapshot snap(env.snapshot, env.proc);
  snap->remember();
  SeenTable table(rules, *snap);

  std::set<std::string> ids;
  const auto deadline = env.steady.now() + env.budget;
  const auto& pids = snap->pids();
  for (std::size_t n = 0; n < pids.size() && ids.size() < buckets.buckets.size(); ++n) {
    if (n > 0 && env.steady.now() >= deadline) {
      for (const auto& bucket : buckets.buckets) ids.insert(bucket.id);
      break;
    }
    if (snap->owner(pids[n]) != uid) continue;
    const auto& self = table.get(pids[n]);
    if (!self) continue;
    const auto chain = lineage(pids[n], *self, table);
    // What was left unread of a process or its ancestors (a command line
    // that holds every needle, a maps file that maps every file) may count
    // for every bucket it may name, never choose among them: the first
    // bucket that what was read names is charged whatever the others may
    // be, as a window of the process is (policy::focus::buckets_for).
    bool named = false;
    for (std::size_t k = 0, b = 0; b < buckets.buckets.size(); ++b) {
      bool surely = false, perhaps = false;
      for (const std::size_t end = k + buckets.buckets[b].apps.size(); k < end; ++k) {
        if (surely || !any_meets(chain, k)) continue;
        perhaps = true;
        surely = surely_meets(chain, k);
      }
      if ((surely && !named) || (perhaps && !surely)) ids.insert(buckets.buckets[b].id);
      named = named || surely;
    }
  }
  return {ids.begin(), ids.end()};
}

}  // namespace tavrind::runtime
