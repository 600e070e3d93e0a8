#pragma once
// Opening the state store and its time base.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "velmora_mcp/db/pool.hpp"

namespace velmora_mcp::db {

// Creates the parent directory of a file database (missing directories get
// mode 0700), parses the URL, opens the pool and applies the migrations.
// Failures carry the contexts "creating parent directory for SQLite database:
// {dir}", "invalid SQLite URL: {url}", "opening SQLite database {path}" (for
// a file, the cause adds the system's reason and, when the file exists, its
// owner and mode and the user this process runs as) and "running SQLite
// migrations". When the file did not exist before, `created` is called with
// its path once the store is ready (and an INFO line says so).
Pool open(std::string_view database_url,
          const std::function<void(const std::filesystem::path&)>& created = {});

// Whole seconds since the Unix epoch, rounded towards negative infinity.
std::int64_t now_unix();
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace velmora_mcp::db
