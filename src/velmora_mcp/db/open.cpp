/*
 * Opens the state store in a fixed order: make missing parent directories private, parse the URL,
 * connect the pool, then run migrations, each step under its own error context. If connecting to a
 * file database fails, why_not_open probes the file and its directory with the process's own
 * rights. It adds the system's reason to the error, along with the owner, mode, current user and a
 * chown command built by ownership and account. unix_seconds and now_unix give the store's time
 * base.
 */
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
  // The path is rebuilt one component at a time, so "/a/b" tries "/", "/a", then "/a/b", and only
  // components that do not exist yet get mode 0700.
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    int err = errno;
    std::error_code ignored;
    // An error such as EACCES on a component that already exists as a directory is not fatal; only
    // a missing or non-directory component stops the walk.
    if (std::filesystem::is_directory(current, ignored)) continue;
    std::error_code ec(err, std::generic_category());
    throw std::filesystem::filesystem_error("cannot create directory", current, ec);
  }
  // EEXIST also comes back when a plain file has the name, so the final path is checked to be a
  // real directory.
  if (!std::filesystem::is_directory(dir)) {
    throw std::filesystem::filesystem_error("not a directory", dir,
                                            std::make_error_code(std::errc::not_a_directory));
  }
}

std::string account(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  // Falls back to the bare uid when no passwd entry exists for it.
  return pw ? fmt::format("{} (uid {})", pw->pw_name, uid) : fmt::format("uid {}", uid);
}

// Who owns a file or directory, its mode, who this process runs as, and
// the chown that gives it to this process's user: what an operator needs
// when a store made by one user (root, on a first try) is opened by another.
std::string ownership(std::string_view what, const std::filesystem::path& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  std::string text = fmt::format("{} is owned by {} with mode {:04o}, and this process runs as {}", what,
                                 account(st.st_uid), st.st_mode & 07777, account(me));
  // When the owner is this process's user, the problem is the mode, so no chown is suggested.
  if (st.st_uid == me) return text;
  const struct passwd* pw = ::getpwuid(me);
  // The "name:" form also sets the group to the user's login group; the numeric form is used when
  // the user has no passwd entry.
  const std::string chown = pw ? fmt::format("`chown {}: {}`", pw->pw_name, path.string())
                               : fmt::format("`chown {} {}`", me, path.string());
  // Only root can give a file away, so a root-owned store needs root to run the chown.
  if (st.st_uid == 0) return fmt::format("{}; as root, {} gives it to this user", text, chown);
  return fmt::format(
      "{}; run this as {}, or, if this user runs the service, give it to this user as root with {}", text,
      account(st.st_uid), chown);
}

// Why the system keeps the database file from this process, or "" when it
// does not: the file cannot be opened for reading and writing, or the
// directory that must take the file or its journal cannot be written.
std::string why_not_open(const std::filesystem::path& path) {
  // A bare name such as "state.db" has no parent path, so the working directory is checked.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    // Opening read-write reproduces the permission error that SQLite would hit.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      return fmt::format("{}; {}", std::strerror(err), ownership("the file", path, st));
    }
    ::close(fd);
  } else if (errno != ENOENT) {
    const int err = errno;
    if (::stat(dir.c_str(), &st) != 0) return std::strerror(err);
    return fmt::format("{}; {}", std::strerror(err),
                       ownership(fmt::format("the directory {}", dir.string()), dir, st));
  }
  // Creating the file or its journal needs both write and search permission on the directory.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    if (::stat(dir.c_str(), &st) != 0) return std::strerror(err);
    return fmt::format("cannot create files in {}: {}; {}", dir.string(), std::strerror(err),
                       ownership("the directory", dir, st));
  }
  // An empty result means the system allows access, and the caller reports SQLite's reason alone.
  return "";
}

}  // namespace

Pool open(std::string_view database_url, const OpenNotes& notes) {
  if (auto dir = parent_dir_for_url(database_url)) {
    velmora::with_context(fmt::format("creating parent directory for SQLite database: {}", dir->string()),
                          [&] {
                            try {
                              create_private_directories(*dir);
                            } catch (const std::exception& e) {
                              // With no hint, the original exception and its message pass through
                              // unchanged.
                              if (notes.directory_hint.empty()) throw;
                              const std::string_view why = velmora::message_of(e);
                              throw velmora::Error(fmt::format("{}; {}", why, notes.directory_hint));
                            }
                          });
  }
  ConnectOptions options = velmora::with_context(fmt::format("invalid SQLite URL: {}", database_url),
                                                 [&] { return parse_database_url(database_url); });
  const bool file = !options.in_memory;
  std::error_code ignored;
  // Checked before connecting, because connecting creates the file; a failed check counts as "did
  // not exist".
  const bool existed = file && std::filesystem::exists(options.filename, ignored);
  const std::string name = file ? options.filename.string() : std::string(database_url);
  Pool pool = velmora::with_context("opening SQLite pool", [&] {
    try {
      return Pool::connect(options);
    } catch (const std::exception& e) {
      // An in-memory database has no file or directory to probe.
      if (!file) throw;
      const std::string why = why_not_open(options.filename);
      throw velmora::Error(why.empty() ? fmt::format("{}: {}", name, velmora::message_of(e))
                                       : fmt::format("{}: {}: {}", name, velmora::message_of(e), why));
    }
  });
  velmora::with_context("running SQLite migrations", [&] { MIGRATOR.run(pool); });
  velmora::log::info("velmora_mcp::db", "opened SQLite pool and ran migrations",
                     {{"database_url", std::string(database_url)}});
  if (file && !existed) {
    velmora::log::info("velmora_mcp::db", "created a new state database", {{"path", name}});
    // Runs only after migrations succeed, so the callback sees a ready store.
    if (notes.created) notes.created(options.filename);
  }
  return pool;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  // floor, not duration_cast: 1.5 s before the epoch gives -2, not -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t now_unix() {
  return unix_seconds(std::chrono::system_clock::now());
}

}  // namespace velmora_mcp::db
