#include "velmora_mcp/db/open.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

// Who owns a file or directory, its mode, and who this process runs as:
// what an operator needs when a store made by one user is opened by another.
std::string ownership(std::string_view what, const struct stat& st) {
  const auto name = [](uid_t uid) {
    const struct passwd* pw = ::getpwuid(uid);
    return pw ? fmt::format("{} (uid {})", pw->pw_name, uid) : fmt::format("uid {}", uid);
  };
  return fmt::format("{} is owned by {} with mode {:04o}, and this process runs as {}", what, name(st.st_uid),
                     st.st_mode & 07777, name(::geteuid()));
}

// Why the system keeps the database file from this process, or "" when it
// does not: the file cannot be opened for reading and writing, or the
// directory that must take the file or its journal cannot be written.
std::string why_not_open(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return fmt::format("{}; {}", std::strerror(err), ownership("the file", st));
    }
    ::close(fd);
  } else if (errno != ENOENT) {
    const int err = errno;
    if (::stat(dir.c_str(), &st) != 0) return std::strerror(err);
    return fmt::format("{}; {}", std::strerror(err),
                       ownership(fmt::format("the directory {}", dir.string()), st));
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    if (::stat(dir.c_str(), &st) != 0) return std::strerror(err);
    return fmt::format("cannot create files in {}: {}; {}", dir.string(), std::strerror(err),
                       ownership("the directory", st));
  }
  return "";
}

}  // namespace

Pool open(std::string_view database_url, const std::function<void(const std::filesystem::path&)>& created) {
  if (auto dir = parent_dir_for_url(database_url)) {
    velmora::with_context(fmt::format("creating parent directory for SQLite database: {}", dir->string()),
                          [&] { create_private_directories(*dir); });
  }
  ConnectOptions options = velmora::with_context(fmt::format("invalid SQLite URL: {}", database_url),
                                                 [&] { return parse_database_url(database_url); });
  const bool file = !options.in_memory;
  std::error_code ignored;
  const bool existed = file && std::filesystem::exists(options.filename, ignored);
  const std::string name = file ? options.filename.string() : std::string(database_url);
  Pool pool = velmora::with_context(fmt::format("opening SQLite database {}", name), [&] {
    try {
      return Pool::connect(options);
    } catch (const std::exception& e) {
      const std::string why = file ? why_not_open(options.filename) : "";
      if (why.empty()) throw;
      throw velmora::Error(fmt::format("{}: {}", e.what(), why));
    }
  });
  velmora::with_context("running SQLite migrations", [&] { MIGRATOR.run(pool); });
  velmora::log::info("velmora_mcp::db", "opened SQLite pool and ran migrations",
                     {{"database_url", std::string(database_url)}});
  if (file && !existed) {
    velmora::log::info("velmora_mcp::db", "created a new state database", {{"path", name}});
    if (created) created(options.filename);
  }
  return pool;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t now_unix() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace velmora_mcp::db
