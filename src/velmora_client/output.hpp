#pragma once
// Display texts for tracker data, and calendar dates to and from tracker
// timestamps. Every date is UTC; nothing here reads the clock or the local
// time zone. A tracker timestamp is signed 64-bit epoch milliseconds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_client/models/issue.hpp"
#include "velmora_client/models/user.hpp"

namespace velmora_client::output {

// "YYYY-MM-DD HH:MM" (UTC, seconds dropped) for 1 ms up to the last
// millisecond of the year 9999; "unknown-date" for 0, negative values and
// anything later.
std::string format_millis(std::int64_t ms);

// "YYYY-MM-DD" of the UTC day holding `ms` (rounded down to whole seconds, so
// -1 is 1969-12-31), for the years -9999 to 9999; none outside them. Years
// below 1 are written with a sign and four digits ("-0044", "0000").
std::optional<std::string> format_ymd_utc(std::int64_t ms);

// Epoch milliseconds of 00:00 UTC on the date written as exactly
// "YYYY-MM-DD" (every digit present, nothing around it, the day must exist).
// Throws velmora::Error "expected YYYY-MM-DD, got `<text>`" otherwise.
std::int64_t parse_ymd_to_ms_utc(std::string_view text);

// The author's full name, else the login, else "unknown".
std::string author_name(const models::Author& author);
// The same; an author the tracker sent as null is "unknown" too.
std::string author_name(const std::optional<models::Author>& author);

// The non-empty `fullName` texts of a user value (an object) or of each user
// of a list, in order; anything else gives none. A login alone is no name.
std::vector<std::string> extract_assignee_names(const models::Json& value);

// Display text of a JSON value: "" for null, a text as is, an object's
// non-empty `presentation`, else its text `name` (even empty); anything else
// as compact JSON with the keys in the order they were read.
std::string presentation(const models::Json& value);

// A custom field's value for display: its users' full names joined with
// ", ", else `presentation` of the value.
std::string custom_field_value_presentation(const models::CustomField& field);

// The value of the first of `names` (earlier names win) that names one of
// `fields` exactly; "" when none does.
std::string custom_field_presentation(const std::vector<models::CustomField>& fields,
                                      const std::vector<std::string>& names);

// Copies of the last `n` items (all of them when there are n or fewer).
template <class T>
std::vector<T> tail(const std::vector<T>& items, std::size_t n) {
  const std::size_t keep = std::min(n, items.size());
  return std::vector<T>(items.end() - static_cast<std::ptrdiff_t>(keep), items.end());
}

}  // namespace velmora_client::output
