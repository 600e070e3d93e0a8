#pragma once
// Opening the state store and its time base.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "velmora_mcp/db/pool.hpp"

namespace velmora_mcp::db {

// What a caller adds to the opening of a store.
struct OpenNotes {
  // Called with the file's path once a store that did not exist is ready.
  std::function<void(const std::filesystem::path&)> created;
  // Added to the system's reason when the parent directory cannot be made:
  // why the store lies there, and how to name another.
  std::string directory_hint;
};

// Creates the parent directory of a file database (missing directories get
// mode 0700), parses the URL, opens the pool and applies the migrations.
// Failures carry the contexts "creating parent directory for SQLite database:
// {dir}", "invalid SQLite URL: {url}", "opening SQLite pool" (for a file,
// its cause is "{path}: {SQLite's reason}", followed, when the system keeps
// the file or its directory from this process, by the system's reason, the
// owner and mode, the user this process runs as and the chown that mends
// it) and "running SQLite migrations". When the file did not exist before,
// `notes.created` is called with its path once the store is ready (and an
// INFO line says so).
Pool open(std::string_view database_url, const OpenNotes& notes = {});

// Whole seconds since the Unix epoch, rounded towards negative infinity.
std::int64_t now_unix();
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace velmora_mcp::db
