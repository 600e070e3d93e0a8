/*
 * Converts tracker epoch-millisecond timestamps to UTC date texts and back, and builds display
 * texts for authors, assignees, JSON values and custom fields. Date code goes from a day count
 * through the date library's `sys_days` and `year_month_day`. `format_ymd_utc` uses floor division
 * so negative timestamps land on the earlier day, while `format_millis` rejects everything up to 0
 * and can divide plainly. For display, `custom_field_presentation` picks a field by name and
 * `custom_field_value_presentation` tries the users' full names before `presentation`, which ends
 * in a compact JSON dump. No state is kept between calls.
 */
#include "velmora_client/output.hpp"

#include <algorithm>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>

#include "common/error.hpp"

namespace velmora_client::output {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// 9999-12-31 23:59:59 UTC.
constexpr std::int64_t kLastSecondOf9999 = 253402300799;

// Division rounded towards minus infinity.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Plain division truncates towards zero, so one is subtracted when there is a remainder and the
  // signs differ: a = -1, b = 1000 gives q = 0, remainder -1, result -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr std::int64_t first_second_of_year(int y) {
  // Seconds since the epoch of 1 January of `y` at 00:00 UTC; for -9999 this is the lower bound of
  // `format_ymd_utc`.
  return std::int64_t{date::sys_days{date::year{y} / 1 / 1}.time_since_epoch().count()} * kSecondsPerDay;
}

std::string format_year(int y) {
  // A negative year gets '-' in front of its absolute value padded to four digits: -44 gives
  // "-0044", 0 gives "0000".
  return y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
}

// The calendar date of a day count since 1970-01-01, as "YYYY-MM-DD".
std::string format_day(std::int64_t days) {
  // The day count is relative to 1970-01-01, so -1 converts to 1969-12-31.
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return fmt::format("{}-{:02}-{:02}", format_year(int(ymd.year())), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

}  // namespace

std::string format_millis(std::int64_t ms) {
  // Because `ms` is positive past this check, the truncating divisions below equal floor division.
  // The upper bound compares whole seconds, so every millisecond of the last second of 9999 still
  // passes.
  if (ms <= 0 || ms / 1000 > kLastSecondOf9999) return "unknown-date";
  const std::int64_t seconds = ms / 1000;
  // Example: 90061000 ms is 90061 s, which is day 1 with second_of_day 3661, giving "1970-01-02
  // 01:01".
  const std::int64_t second_of_day = seconds % kSecondsPerDay;
  return fmt::format("{} {:02}:{:02}", format_day(seconds / kSecondsPerDay), second_of_day / 3600,
                     second_of_day / 60 % 60);
}

std::optional<std::string> format_ymd_utc(std::int64_t ms) {
  const std::int64_t seconds = floor_div(ms, 1000);
  // The range check keeps every year that reaches `format_year` within four digits and a sign.
  if (seconds < first_second_of_year(-9999) || seconds > kLastSecondOf9999) return std::nullopt;
  return format_day(floor_div(seconds, kSecondsPerDay));
}

std::int64_t parse_ymd_to_ms_utc(std::string_view text) {
  // Each failure path throws the same message quoting the whole input text.
  auto fail = [text] { return velmora::Error(fmt::format("expected YYYY-MM-DD, got `{}`", text)); };
  // This length and dash check rejects signs, spaces and extra or missing digits before any digit
  // is read.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') throw fail();
  // Reads a fixed-width run of ASCII digits. At most four digits are read, so `n` cannot overflow.
  auto number = [&](std::size_t pos, std::size_t len) {
    int n = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') throw fail();
      n = n * 10 + (text[i] - '0');
    }
    return n;
  };
  // `ok()` rejects month 00, day 00 and days the month lacks, for example "2023-02-29". Year 0000
  // passes.
  const date::year_month_day ymd{date::year{number(0, 4)}, date::month{unsigned(number(5, 2))},
                                 date::day{unsigned(number(8, 2))}};
  if (!ymd.ok()) throw fail();
  // At most ~3.7 million days either side of 1970: the product fits easily.
  return std::int64_t{date::sys_days{ymd}.time_since_epoch().count()} * kSecondsPerDay * 1000;
}

// The full name wins whenever it is non-empty, even if a login is present.
std::string author_name(const models::Author& author) {
  if (!author.full_name.empty()) return author.full_name;
  if (!author.login.empty()) return author.login;
  return "unknown";
}

std::string author_name(const std::optional<models::Author>& author) {
  return author ? author_name(*author) : "unknown";
}

namespace {

// Only an object whose `fullName` is a non-empty string gives a name. Other values, including
// strings and numbers, give none.
std::optional<std::string> full_name_of(const models::Json& user) {
  if (!user.is_object()) return std::nullopt;
  const auto it = user.find("fullName");
  // `get_ref` tests emptiness without a copy; the copy is made only on return.
  if (it == user.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string compact(const models::Json& value) {
  // Indent -1 writes one line. `ensure_ascii` false keeps non-ASCII characters as they are, and
  // `replace` substitutes invalid UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, models::Json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> extract_assignee_names(const models::Json& value) {
  std::vector<std::string> names;
  // Array elements that are not users with a full name are skipped, so a list can give fewer names
  // than entries.
  if (value.is_array()) {
    for (const auto& user : value) {
      if (auto name = full_name_of(user)) names.push_back(std::move(*name));
    }
  } else if (auto name = full_name_of(value)) {
    names.push_back(std::move(*name));
  }
  return names;
}

std::string presentation(const models::Json& value) {
  // The order matters: a string is returned unquoted before the object checks, and null becomes ""
  // rather than "null".
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    // An empty `presentation` falls through to `name`.
    if (const auto it = value.find("presentation");
        it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
    if (const auto it = value.find("name"); it != value.end() && it->is_string())
      return it->get<std::string>();
  }
  // Numbers, booleans, arrays and objects without either key end here, as compact JSON.
  return compact(value);
}

std::string custom_field_value_presentation(const models::CustomField& field) {
  const auto names = extract_assignee_names(field.value);
  // A value with at least one full name shows only the names. A user list whose users all lack
  // full names falls back to its compact JSON.
  if (!names.empty()) return fmt::format("{}", fmt::join(names, ", "));
  return presentation(field.value);
}

std::string custom_field_presentation(const std::vector<models::CustomField>& fields,
                                      const std::vector<std::string>& names) {
  // Looping over `names` first makes an earlier name win over field order. Among fields sharing a
  // name, the first in `fields` is used.
  for (const auto& name : names) {
    const auto hit = std::find_if(fields.begin(), fields.end(),
                                  [&](const models::CustomField& f) { return f.name == name; });
    if (hit != fields.end()) return custom_field_value_presentation(*hit);
  }
  return "";
}

}  // namespace velmora_client::output
