// Spent-time texts for any 64-bit count of seconds or minutes the tracker
// may send: no overflow, and the minute form agrees with the second form
// wherever the seconds fit.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "velmora_client/duration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(std::int64_t)) return 0;
  std::int64_t n = 0;
  std::memcpy(&n, data, sizeof n);
  namespace duration = velmora_client::duration;
  const auto by_seconds = duration::humanize_duration(std::chrono::seconds(n));
  const auto by_minutes = duration::humanize_minutes(n);
  if (by_seconds.empty() || by_minutes.empty()) std::abort();
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 60;
  if (n > -limit && n < limit && duration::humanize_duration(std::chrono::seconds(n * 60)) != by_minutes) {
    std::abort();
  }
  return 0;
}
