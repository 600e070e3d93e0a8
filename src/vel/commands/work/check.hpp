#pragma once
// `vel work check`: which of my issues have no work logged on one day.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "vel/commands/work/args.hpp"
#include "vel/context.hpp"
#include "velmora_config/config.hpp"

namespace vel::commands::work::check {

// One day as epoch milliseconds, [start, end), and its name in the output.
struct Window {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string label;

  bool operator==(const Window&) const = default;
};

// The present instant and the local time zone's offset from UTC in force at
// it (none when the system cannot tell).
struct LocalClock {
  std::chrono::system_clock::time_point now;
  std::optional<std::chrono::seconds> utc_offset;
};

// The system clock and time zone.
LocalClock system_local_clock();

// With a date ("YYYY-MM-DD", nothing around it, a real calendar day): that UTC
// day, labelled with the text as typed. Without one: today in the local time
// zone at the present offset (UTC when unknown), labelled "today". Throws
// "--date `<text>` not YYYY-MM-DD: <reason>".
Window window_for_date_ms(const std::optional<std::string>& date, const LocalClock& clock);
Window window_for_date_ms(const std::optional<std::string>& date);

// Prints "- <id>: <summary>" per issue without work in the window (or the
// JSON array of those texts, or "All issues have work logged for <label>.").
// An issue whose work items cannot be read gets a warning on stderr; when no
// issue could be read the command fails rather than claim they are covered.
void run(const WorkCheckArgs& args, const velmora_config::Config& config, Context& ctx);

}  // namespace vel::commands::work::check
