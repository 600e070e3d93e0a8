#pragma once
// The schema of the state store: embedded, versioned migrations, each
// recorded with its SHA-384 checksum in the bookkeeping table
// `schema_migrations`. A change of the schema is a new migration; an applied
// one is never edited.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velmora_mcp/db/pool.hpp"

namespace velmora_mcp::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  // The exact text; its checksum covers comments and white space too.
  std::string_view sql;

  // SHA-384 of `sql` (48 bytes).
  std::vector<std::uint8_t> checksum() const;
};

struct Migrator {
  std::span<const Migration> migrations;

  // Applies the migrations the database lacks, each in its own transaction.
  // Fails on a partially applied migration, an applied version this program
  // does not know, or an applied migration whose checksum differs. A database
  // that is up to date is left unchanged.
  void run(const Pool& pool) const;
};

extern const Migrator MIGRATOR;

}  // namespace velmora_mcp::db
