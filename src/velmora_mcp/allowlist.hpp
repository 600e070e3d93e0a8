#pragma once
// The login allowlist, as the command-line `vel mcp allowlist` commands edit
// it, and its rule on what an entry may be (the store keeps any text). The
// admin page and the Hub sign-in use the store operations directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_mcp/db/pool.hpp"
#include "velmora_mcp/db/records.hpp"

namespace velmora_mcp::allowlist {

// Whether an entry is empty or only white space. No Hub login or email is,
// so such an entry is refused with `blank_entry_message`.
bool is_blank_entry(std::string_view entry);
inline constexpr std::string_view blank_entry_message =
    "the allowlist entry is blank: give a Hub login or email";

// Adds the entry, or replaces `added_by` of an existing one. A blank entry
// fails before the database is touched.
void add(const db::Pool& pool, std::string_view entry, const std::optional<std::string>& added_by);

// Newest first.
std::vector<db::AllowlistEntry> list(const db::Pool& pool);

// Deletes the entry; true when it was there before the delete.
bool remove(const db::Pool& pool, std::string_view entry);

// "1970-01-01 00:00 UTC" (seconds dropped) for times from the year -9999 to
// 9999; the plain decimal number outside that range.
std::string format_timestamp(std::int64_t secs);

}  // namespace velmora_mcp::allowlist
