/*
 * Backs the `vel mcp` allowlist commands. resolve_state_db_url picks the database URL. Each
 * allowlist command then opens that store, with open notes going to the error stream, performs one
 * add, list or remove, and writes its result to the output stream. dry_run only checks that the
 * URL parses and opens nothing.
 */
#include "vel/commands/mcp/allowlist.hpp"

#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "velmora_mcp/allowlist.hpp"
#include "velmora_mcp/db/open.hpp"
#include "velmora_mcp/db/url.hpp"

namespace vel::commands::mcp {

namespace {

std::optional<std::string> home_directory() {
  // An unset or empty HOME gives no home directory.
  if (auto home = velmora::env::non_empty_bytes("HOME")) return velmora::text::lossy_utf8(*home);
  return std::nullopt;
}

std::string default_url_under(const std::string& home) {
  return "sqlite://" + home + "/.local/share/velmora-cli/velmora-mcp.db";
}

}  // namespace

// Tries, in order, a non-empty --database-url, then a non-empty VELMORA_MCP_DATABASE_URL, then the
// default under HOME. The chosen URL is returned without being checked.
std::string resolve_state_db_url(const std::optional<std::string>& database_url) {
  if (database_url && !database_url->empty()) return *database_url;
  if (auto from_env = velmora::env::non_empty("VELMORA_MCP_DATABASE_URL")) return *from_env;
  if (auto home = home_directory()) return default_url_under(*home);
  throw velmora::Error("cannot determine the home directory (HOME not set)");
}

namespace allowlist {
namespace {

// A new store is rarely what was meant (the service's exists already, and
// the default one lies under this user's home): its path is worth a word.
// The default's directory often cannot be made at all, by the service's
// user under root's HOME: the way to the service's store is worth one too.
velmora_mcp::db::Pool open_store(const std::string& url, std::ostream& err) {
  velmora_mcp::db::OpenNotes notes;
  notes.created = [&](const std::filesystem::path& path) {
    err << fmt::format("Created a new state database at {}.\n", path.string()) << std::flush;
  };
  const auto home = home_directory();
  // The hint is set only when the URL is exactly the default for this HOME text. A URL given any
  // other way gets no hint, even one naming the same file.
  if (home && url == default_url_under(*home)) {
    notes.directory_hint = fmt::format(
        "vel mcp allowlist keeps its own store under HOME ({}) unless told otherwise: for the service's "
        "store, pass --database-url with the service's VELMORA_MCP_DATABASE_URL, or load the service's "
        "mcp.env into the environment first",
        *home);
  }
  return velmora_mcp::db::open(url, notes);
}

}  // namespace

// Recorded as who added an entry: 'cli:' followed by the USER name, or plain 'cli' when USER is
// unset or empty.
std::string cli_added_by() {
  if (auto user = velmora::env::non_empty("USER")) return "cli:" + *user;
  return "cli";
}

void run_add(const std::string& url, const std::string& entry, std::ostream& out, std::ostream& err) {
  std::string added_by = cli_added_by();
  auto pool = open_store(url, err);
  velmora_mcp::allowlist::add(pool, entry, added_by);
  out << fmt::format("Added {} to the allowlist.\n", entry) << std::flush;
}

void run_list(const std::string& url, std::ostream& out, std::ostream& err) {
  auto pool = open_store(url, err);
  auto entries = velmora_mcp::allowlist::list(pool);
  // An empty store prints a sentence instead of an empty listing.
  if (entries.empty()) {
    out << "Allowlist is empty.\n" << std::flush;
    return;
  }
  std::string text;
  for (const auto& e : entries) {
    // One tab-separated line per entry: the login or email, then 'added <timestamp> by <who>',
    // with '-' when no adder was recorded.
    text += fmt::format("{}\tadded {} by {}\n", e.hub_login_or_email,
                        velmora_mcp::allowlist::format_timestamp(e.created_at), e.added_by.value_or("-"));
  }
  out << text << std::flush;
}

void run_remove(const std::string& url, const std::string& entry, std::ostream& out, std::ostream& err) {
  auto pool = open_store(url, err);
  // Removing an entry that is not there is not an error; only the message differs.
  if (velmora_mcp::allowlist::remove(pool, entry)) {
    out << fmt::format("Removed {} from the allowlist.\n", entry);
  } else {
    out << fmt::format("{} was not on the allowlist; nothing to remove.\n", entry);
  }
  out << std::flush;
}

void dry_run(const std::string& change, const std::string& url, std::ostream& out) {
  // Throws, naming the URL, when it does not parse. The database is never opened here.
  velmora::with_context(fmt::format("invalid SQLite URL: {}", url),
                        [&] { velmora_mcp::db::parse_database_url(url); });
  out << fmt::format("DRY-RUN: would {} the allowlist.\n", change) << std::flush;
}

}  // namespace allowlist

}  // namespace vel::commands::mcp
