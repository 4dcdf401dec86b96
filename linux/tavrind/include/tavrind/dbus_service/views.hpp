#pragma once
// The bus views filled from the daemon's own records. Both conversions are
// pure and copy out of their input.

#include <cstdint>

#include "tavrin/ipc/dto.hpp"
#include "tavrin/schedule/enforcer.hpp"
#include "tavrin/spine/lifecycle.hpp"

namespace tavrind::dbus_service {

// A child's breakdown as its TimeLeftView: the figures unchanged (negative
// ones included), the lock reason's word, next_open as now plus the seconds
// until the schedule opens (0 when that is not positive). Offline false;
// usage, buckets and ask-first rows are the caller's to fill.
tavrin::ipc::dto::TimeLeftView remaining_to_view(const tavrin::schedule::Remaining& remaining, std::int64_t now);

// A request record as the bus shows it; only an enacted record kept for
// later shows as "granted".
tavrin::ipc::dto::RequestStatusView record_to_view(const tavrin::spine::RequestRecord& record);

}  // namespace tavrind::dbus_service
