// The login allowlist (queries.hpp).

#include "velmora_mcp/db/queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/queries_internal.hpp"
#include "velmora_mcp/db/statement.hpp"

namespace velmora_mcp::db {

using namespace detail;

// Allowlist

void add_allowlist_entry(const Pool& pool, std::string_view entry,
                         const std::optional<std::string>& added_by) {
  // This is an upsert: re-adding an entry changes only added_by, so created_at, and with it the
  // entry's place in the list, stays the same.
  step("adding allowlist entry", [&] {
    execute(pool,
            "INSERT INTO allowlist (hub_login_or_email, added_by, created_at) VALUES (?, ?, ?)\n"
            "         ON CONFLICT(hub_login_or_email) DO UPDATE SET added_by = excluded.added_by",
            entry, added_by, now_unix());
  });
  // Logged after the statement, whether a row was inserted or an existing one updated.
  velmora::log::info(kTarget, "db: allowlist entry added", {{"entry", entry}});
}

// The result is the DELETE's own row count; the info line is logged whether or not a row matched.
bool remove_allowlist_entry(const Pool& pool, std::string_view entry) {
  const std::uint64_t removed = step("removing allowlist entry", [&] {
    return execute(pool, "DELETE FROM allowlist WHERE hub_login_or_email = ?", entry);
  });
  velmora::log::info(kTarget, "db: allowlist entry removed", {{"entry", entry}});
  return removed > 0;
}

bool is_allowlisted(const Pool& pool, std::string_view entry) {
  // An exact match on the stored text; no case folding or trimming happens here.
  bool allowed = step("checking allowlist", [&] {
    return fetch_optional(pool, read_first_i64, "SELECT 1 FROM allowlist WHERE hub_login_or_email = ?", entry)
        .has_value();
  });
  velmora::log::debug(kTarget, "db: allowlist check", {{"allowed", allowed}});
  return allowed;
}

std::vector<AllowlistEntry> list_allowlist(const Pool& pool) {
  auto entries = step("listing allowlist", [&] {
    // created_at DESC puts the newest first; the order among entries with the same second is left
    // to SQLite.
    return fetch_all(pool, read_allowlist_entry, "SELECT * FROM allowlist ORDER BY created_at DESC");
  });
  velmora::log::debug(kTarget, "db: listed allowlist", {{"count", entries.size()}});
  return entries;
}

}  // namespace velmora_mcp::db
