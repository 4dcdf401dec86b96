#pragma once
// What the guardian's apps clause blocks at a moment, and which blocked apps
// the child may ask to open. Pure functions of the clause text and the
// desktop-entry inventory.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/proto/status.hpp"

namespace tavrind::policy::apps_policy {

// No body, a body that does not read, a version other than 1 or a paused
// clause block nothing. Under "blocklist" the effective blocked list; under
// "allowlist" every inventory id (in inventory order) that is not allowed.
std::vector<std::string> blocked_pkgs_from_apps(std::optional<std::string_view> body,
                                                std::span<const std::string> inventory_ids, std::int64_t now);

// The ask-first apps that are blocked now, in clause order, labelled from
// the first inventory entry with the same id (else the id itself).
std::vector<tavrin::ipc::dto::AskFirstAppView> ask_first_apps_from_apps(std::optional<std::string_view> body,
                                                  std::span<const tavrin::proto::AppRef> inventory,
                                                  std::int64_t now);

}  // namespace tavrind::policy::apps_policy
