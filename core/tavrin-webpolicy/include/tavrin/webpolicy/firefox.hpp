#pragma once
// Firefox enterprise policies ("policies.json") for a web policy.

#include <string>
#include <string_view>
#include <vector>

#include "tavrin/content/evaluate.hpp"
#include "tavrin/primitives/json.hpp"

namespace tavrin::webpolicy::firefox {

// {"policies": {...}}: the fixed hardening entries and the website filter.
// A generic value, so its keys come out in ascending byte order. Never fails.
primitives::json::Value render_firefox_policies(const content::EffectiveWebPolicy& policy);

// "*://<domain>/*" and "*://*.<domain>/*", the domain inserted unchanged.
std::vector<std::string> host_patterns(std::string_view domain);

}  // namespace tavrin::webpolicy::firefox
