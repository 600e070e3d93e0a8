#include "velmora_client/duration.hpp"

#include <fmt/format.h>

namespace velmora_client::duration {
namespace {

constexpr std::uint64_t kWorkingDayMinutes = kWorkingDaySeconds / 60;

// Magnitude of a signed count without the overflow of negating INT64_MIN.
std::uint64_t magnitude(std::int64_t v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

std::string humanize(std::uint64_t minutes, bool negative) {
  std::string out;
  auto add = [&out](std::uint64_t n, char unit) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", n, unit);
  };
  const std::uint64_t hours = (minutes / 60) % (kWorkingDayMinutes / 60);
  if (minutes >= kWorkingDayMinutes) add(minutes / kWorkingDayMinutes, 'd');
  if (hours != 0) add(hours, 'h');
  if (minutes % 60 != 0 || out.empty()) add(minutes % 60, 'm');
  // "-0m" would be a sign on nothing.
  if (negative && minutes != 0) out.insert(0, 1, '-');
  return out;
}

}  // namespace

// Flooring to whole minutes first gives the same parts as flooring each part
// from the seconds: (s / 60) / 360 == s / 21600 and (s / 60) / 60 == s / 3600.
std::string humanize_duration(std::chrono::seconds span) {
  return humanize(magnitude(span.count()) / 60, span.count() < 0);
}

std::string humanize_minutes(std::int64_t minutes) {
  return humanize(magnitude(minutes), minutes < 0);
}

}  // namespace velmora_client::duration
