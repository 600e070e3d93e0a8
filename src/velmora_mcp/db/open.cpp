#include "velmora_mcp/db/open.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "velmora_mcp/db/migrate.hpp"

namespace velmora_mcp::db {
namespace {

// Like create_directories, but every directory it creates is private (0700):
// the database inside holds secrets. Existing directories are left alone.
void create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int err = errno;
    std::error_code ignored;
    if (std::filesystem::is_directory(current, ignored)) continue;
    std::error_code ec(err, std::generic_category());
    throw std::filesystem::filesystem_error("cannot create directory", current, ec);
  }
  if (!std::filesystem::is_directory(dir)) {
    throw std::filesystem::filesystem_error("not a directory", dir,
                                            std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace

Pool open(std::string_view database_url) {
  if (auto dir = parent_dir_for_url(database_url)) {
    velmora::with_context(fmt::format("creating parent directory for SQLite database: {}", dir->string()),
                          [&] { create_private_directories(*dir); });
  }
  ConnectOptions options = velmora::with_context(fmt::format("invalid SQLite URL: {}", database_url),
                                                 [&] { return parse_database_url(database_url); });
  Pool pool = velmora::with_context("opening SQLite pool", [&] { return Pool::connect(options); });
  velmora::with_context("running SQLite migrations", [&] { MIGRATOR.run(pool); });
  velmora::log::info("velmora_mcp::db", "opened SQLite pool and ran migrations",
                     {{"database_url", std::string(database_url)}});
  return pool;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t now_unix() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace velmora_mcp::db
