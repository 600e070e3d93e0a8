// The settings the admin page edits (queries.hpp).

#include "velmora_mcp/db/queries.hpp"

#include <SQLiteCpp/Statement.h>

#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "velmora_mcp/db/queries_internal.hpp"
#include "velmora_mcp/db/statement.hpp"

namespace velmora_mcp::db {

using namespace detail;

// Settings

std::vector<Setting> list_settings(const Pool& pool) {
  auto settings = step("listing settings", [&] {
    // Rows come back ordered by key, so the list keeps the same order between calls.
    return fetch_all(pool, read_setting, "SELECT key, value FROM settings ORDER BY key");
  });
  velmora::log::debug(kTarget, "db: listed settings", {{"count", settings.size()}});
  return settings;
}

void set_setting(const Pool& pool, std::string_view key, std::string_view value) {
  // An upsert: a new key is inserted, and an existing key has its value replaced by
  // excluded.value, the value this statement tried to insert; both happen as one write.
  step("setting setting", [&] {
    execute(pool,
            "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET "
            "value = excluded.value",
            key, value);
  });
  // Only the key is logged, never the value.
  velmora::log::info(kTarget, "db: set setting", {{"key", key}});
}

}  // namespace velmora_mcp::db
