#pragma once
// Opening the state store and its time base.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "velmora_mcp/db/pool.hpp"

namespace velmora_mcp::db {

// Creates the parent directory of a file database (missing directories get
// mode 0700), parses the URL, opens the pool and applies the migrations.
// Failures carry the contexts "creating parent directory for SQLite database:
// {dir}", "invalid SQLite URL: {url}", "opening SQLite pool" and "running
// SQLite migrations".
Pool open(std::string_view database_url);

// Whole seconds since the Unix epoch, rounded towards negative infinity.
std::int64_t now_unix();
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace velmora_mcp::db
