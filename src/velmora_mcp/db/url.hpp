#pragma once
// Database URLs of the state store: "sqlite://path?mode=rwc", "sqlite::memory:",
// a bare path, ... turned into the settings a SQLite connection is opened with.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora_mcp::db {

struct ConnectOptions {
  enum class Mode { read_only, read_write, read_write_create, memory };
  enum class Cache { private_cache, shared };

  // The decoded file path; empty for an anonymous in-memory database.
  std::filesystem::path filename;
  // ":memory:" or mode=memory: the database lives only in memory.
  bool in_memory = false;
  std::optional<Mode> mode;
  std::optional<Cache> cache;
  bool immutable = false;
  // The SQLite VFS name; empty for the default one.
  std::string vfs;
};

// Parses a database URL: an optional leading "sqlite://" or "sqlite:", the
// percent-encoded file path (decoded, must be UTF-8), then optionally "?" and
// form-encoded `mode`, `cache`, `immutable` and `vfs` parameters. Throws
// velmora::Error on an unknown parameter or value, or on a URL that names no
// file (an empty path would give every pooled connection its own private
// temporary database).
ConnectOptions parse_database_url(std::string_view url);

// The directory that must exist before a file database can be created: none
// for in-memory databases, for bare file names in the working directory and
// for URLs that do not parse (`open` reports those).
std::optional<std::filesystem::path> parent_dir_for_url(std::string_view url);

}  // namespace velmora_mcp::db
