#pragma once
// Which sprint of a board counts as the current one.

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "velmora_client/models/issue.hpp"

namespace velmora_client::sprint_resolution {

// The number formed by the run of ASCII digits ending `name` ("Sprint 12"
// gives 12, "2024-07" gives 7); -1 when the name ends in no digit or the
// number does not fit a signed 64-bit integer.
std::int64_t trailing_number(std::string_view name);

// Epoch milliseconds of a clock reading; 0 for a reading before 1970.
std::int64_t epoch_millis(std::chrono::system_clock::time_point t);

// The current sprint at `now_ms` (epoch milliseconds), pointing into
// `sprints`; null only for an empty list. In order: the first sprint flagged
// current; else the first whose start and finish are both present and above
// 0 and enclose now (ends included); else the sprint with the largest
// trailing number, ties going to the latest finish (a finish before none),
// then to list order.
const models::Sprint* determine_current_sprint(std::span<const models::Sprint> sprints, std::int64_t now_ms);

// `determine_current_sprint` at the system clock's present time.
const models::Sprint* determine_current_sprint_now(std::span<const models::Sprint> sprints);

}  // namespace velmora_client::sprint_resolution
