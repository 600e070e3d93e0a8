#include "velmora_mcp/allowlist.hpp"

#include <date/date.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "velmora_mcp/db/queries.hpp"

namespace velmora_mcp::allowlist {

bool is_blank_entry(std::string_view entry) {
  return velmora::text::trim(entry).empty();
}

void add(const db::Pool& pool, std::string_view entry, const std::optional<std::string>& added_by) {
  // A blank entry matches no Hub login or email; stored, it would only
  // look like an allowlist that lets someone in.
  if (is_blank_entry(entry)) {
    velmora::with_context("adding allowlist entry",
                          [] { throw velmora::Error(std::string(blank_entry_message)); });
  }
  db::add_allowlist_entry(pool, entry, added_by);
}

std::vector<db::AllowlistEntry> list(const db::Pool& pool) {
  return db::list_allowlist(pool);
}

bool remove(const db::Pool& pool, std::string_view entry) {
  // The delete's own count: a check made before it could be stale by then.
  return db::remove_allowlist_entry(pool, entry);
}

std::string format_timestamp(std::int64_t secs) {
  constexpr std::int64_t kDay = 86'400;
  static const std::int64_t first =
      date::sys_days(date::year{-9999} / date::January / 1).time_since_epoch().count() * kDay;
  static const std::int64_t last =
      date::sys_days(date::year{10000} / date::January / 1).time_since_epoch().count() * kDay - 1;
  if (secs < first || secs > last) return fmt::format("{}", secs);

  std::int64_t days = secs / kDay;
  std::int64_t rest = secs % kDay;
  if (rest < 0) {
    rest += kDay;
    days -= 1;
  }
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  int year = static_cast<int>(ymd.year());
  std::string year_text = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02} UTC", year_text, static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), rest / 3600, rest % 3600 / 60);
}

}  // namespace velmora_mcp::allowlist
