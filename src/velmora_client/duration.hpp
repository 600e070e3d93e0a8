#pragma once
// Short human form of spent time ("1d 2h 5m"), counted in working days of
// six hours, the unit the tracker uses for spent time.

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora_client::duration {

// Seconds in one working day.
inline constexpr std::int64_t kWorkingDaySeconds = 21600;

// "{}d {}h {}m" with a 6-hour day: a part is left out when it is zero, and
// the minutes are written when no other part is ("0m" for less than a
// minute). Leftover seconds are dropped. A finer span is passed floored to
// whole seconds; a sub-second fraction never changes the text. A negative
// span reads as its size with a leading "-".
std::string humanize_duration(std::chrono::seconds span);

// The same text for a count of whole minutes (the tracker's unit), exact for
// every 64-bit count: converting huge minute counts to seconds would overflow.
std::string humanize_minutes(std::int64_t minutes);

}  // namespace velmora_client::duration
