/*
 * Turns an apps clause body into the packages blocked at a given time and the ask-first apps a
 * parent sees. Both entry points go through effective, which drops an absent or unparsable clause,
 * one whose version is not 1 and a paused one. The others get the lists in force at now.
 */
#include "tavrind/policy/apps_policy.hpp"

#include <algorithm>

#include "tavrin/proto/apps.hpp"

namespace tavrind::policy::apps_policy {

namespace proto = tavrin::proto;

namespace {

// The clause's lists in force at `now`, or none when it blocks nothing.
std::optional<proto::GrantApps> effective(std::optional<std::string_view> body, std::int64_t now) {
  if (!body) return std::nullopt;
  auto apps = proto::GrantApps::from_text(*body);
  if (!apps || apps->v != 1 || apps->is_paused()) return std::nullopt;
  // A negative now is clamped to 0 before the unsigned conversion, so -5 reads as 0.
  return apps->effective_at(now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

bool contains(const std::vector<std::string>& list, std::string_view pkg) {
  return std::find(list.begin(), list.end(), pkg) != list.end();
}

}  // namespace

std::vector<std::string> blocked_pkgs_from_apps(std::optional<std::string_view> body,
                                                std::span<const std::string> inventory_ids, std::int64_t now) {
  const auto apps = effective(body, now);
  if (!apps) return {};
  // A blocklist is returned as it stands, without checking the inventory. An allowlist blocks only
  // inventory ids, so with an empty inventory it blocks nothing.
  if (apps->posture == proto::AppPosture::Blocklist) return apps->blocked;
  std::vector<std::string> out;
  for (const auto& id : inventory_ids)
    if (!contains(apps->allowed, id)) out.push_back(id);
  return out;
}

std::vector<tavrin::ipc::dto::AskFirstAppView> ask_first_apps_from_apps(std::optional<std::string_view> body,
                                                  std::span<const proto::AppRef> inventory, std::int64_t now) {
  std::vector<tavrin::ipc::dto::AskFirstAppView> out;
  const auto apps = effective(body, now);
  if (!apps) return out;
  for (const auto& pkg : apps->ask_first) {
    // An ask-first package is listed only while its posture blocks it.
    const bool blocked = apps->posture == proto::AppPosture::Allowlist ? !contains(apps->allowed, pkg)
                                                                       : contains(apps->blocked, pkg);
    if (!blocked) continue;
    const auto entry =
        std::find_if(inventory.begin(), inventory.end(), [&](const proto::AppRef& a) { return a.pkg == pkg; });
    // The first matching inventory entry gives the label; the package id stands in when none
    // matches.
    out.push_back({pkg, entry != inventory.end() ? entry->label : pkg});
  }
  return out;
}

}  // namespace tavrind::policy::apps_policy
