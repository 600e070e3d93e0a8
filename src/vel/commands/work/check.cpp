/*
 * Reports issues lacking logged work on one day. window_for_date_ms turns --date, or the local
 * clock when it is absent, into a half-open millisecond range. The overload taking a LocalClock
 * computes from the given instant and offset; the other reads the system clock. run passes the
 * range to the client's report, warns about issues it skipped and prints the missing ones.
 */
#include "vel/commands/work/check.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string_view>

#include "common/error.hpp"
#include "vel/presentation/json.hpp"
#include "velmora_client/api/comments.hpp"

namespace vel::commands::work::check {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kDaySeconds = 86'400;

// Rounds toward negative infinity instead of zero: floor_div(-1, 86400) is -1 where -1 / 86400 is
// 0, so instants before 1970 map to the previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of the date written exactly as "YYYY-MM-DD"; throws
// the reason otherwise.
std::int64_t parse_day(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-dd";
  // The shape is checked character by character, so "2024-1-05" fails as invalid characters and
  // "2024-01" as premature end.
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (i >= text.size()) throw velmora::Error("premature end of input");
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != '-') throw velmora::Error("input contains invalid characters");
  }
  if (text.size() > kShape.size()) throw velmora::Error("trailing input");
  auto number = [&](std::size_t pos, std::size_t len) {
    unsigned n = 0;
    for (std::size_t i = pos; i < pos + len; ++i) n = n * 10 + unsigned(text[i] - '0');
    return n;
  };
  const date::year_month_day ymd{date::year{int(number(0, 4))}, date::month{number(5, 2)},
                                 date::day{number(8, 2)}};
  // Rejects a well-shaped but impossible date such as "2023-02-30" or month "00".
  if (!ymd.ok()) throw velmora::Error("input is out of range");
  return date::sys_days{ymd}.time_since_epoch().count();
}

}  // namespace

LocalClock system_local_clock() {
  LocalClock clock{std::chrono::system_clock::now(), std::nullopt};
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now);
  struct tm local{};
  // tm_gmtoff is the offset in seconds east of UTC; if localtime_r fails, the offset stays absent
  // and UTC is used.
  if (::localtime_r(&t, &local) != nullptr) clock.utc_offset = std::chrono::seconds(local.tm_gmtoff);
  return clock;
}

Window window_for_date_ms(const std::optional<std::string>& date, const LocalClock& clock) {
  if (date) {
    std::int64_t day = 0;
    try {
      day = parse_day(*date);
    } catch (const velmora::Error& e) {
      throw velmora::Error(fmt::format("--date `{}` not YYYY-MM-DD: {}", *date, e.message()));
    }
    // An explicit date is a UTC day: "1970-01-02" is day 1, giving [86400000, 172800000).
    return Window{day * kDayMs, day * kDayMs + kDayMs, *date};
  }
  const std::int64_t offset = clock.utc_offset ? clock.utc_offset->count() : 0;
  const std::int64_t now_seconds =
      std::chrono::floor<std::chrono::seconds>(clock.now.time_since_epoch()).count();
  // Example: at UTC+1 (offset 3600) with now at 84600 s (23:30 UTC on 1970-01-01), local time is
  // 88200 s, so local_day is 1 and start is (86400 - 3600) * 1000 = 82800000.
  const std::int64_t local_day = floor_div(now_seconds + offset, kDaySeconds);
  // Midnight of the local date at the offset in force now, even when a
  // daylight-saving change fell between that midnight and now.
  const std::int64_t start = (local_day * kDaySeconds - offset) * 1000;
  return Window{start, start + kDayMs, "today"};
}

Window window_for_date_ms(const std::optional<std::string>& date) {
  return window_for_date_ms(date, system_local_clock());
}

void run(const WorkCheckArgs& args, const velmora_config::Config& config, Context& ctx) {
  const auto client = ctx.client(config);
  const Window window = window_for_date_ms(args.date);
  const auto report = velmora::with_context("check work items", [&] {
    auto result = velmora_client::api::check_work_report(*client, window.start, window.end);
    for (const auto& skipped : result.skipped) {
      ctx.err << fmt::format("Warning: could not fetch work items for {}; skipping: {}\n", skipped.issue,
                             skipped.error);
    }
    // The non-empty test keeps a user with zero issues from failing; the command fails only when
    // every issue was skipped.
    if (!result.skipped.empty() && result.skipped.size() == result.issues) {
      throw velmora::Error(
          fmt::format("could not fetch the work items of any of the {} issues", result.issues));
    }
    return result;
  });

  if (args.json) {
    // With --json the missing list is printed even when it is empty.
    presentation::print_json(ctx.out, nlohmann::ordered_json(report.missing));
  } else if (!report.missing.empty()) {
    for (const auto& row : report.missing) ctx.out << "- " << row << '\n';
  } else {
    ctx.out << fmt::format("All issues have work logged for {}.\n", window.label);
  }
}

}  // namespace vel::commands::work::check
