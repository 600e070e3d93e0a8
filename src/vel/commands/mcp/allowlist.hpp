#pragma once
// `vel mcp allowlist add|list|remove`: edits the login allowlist of the HTTP
// service's state database directly, without a running server. Under
// --dry-run, add and remove neither open nor change the database.

#include <iosfwd>
#include <optional>
#include <string>

namespace vel::commands::mcp {

// The database URL: a non-empty --database-url, else a non-empty
// VELMORA_MCP_DATABASE_URL, else the file under
// $HOME/.local/share/velmora-cli/ (not the server's own default). Throws
// "cannot determine the home directory (HOME not set)".
std::string resolve_state_db_url(const std::optional<std::string>& database_url);

namespace allowlist {

// "cli:" and $USER, or "cli" when USER is unset or empty.
std::string cli_added_by();

// Each opens (creating and migrating when needed) the database at `url`,
// runs its action and prints its outcome to `out`. Nothing is printed to
// `out` when the action fails. A database that had to be created is named
// on `err` ("Created a new state database at {path}; ...").
void run_add(const std::string& url, const std::string& entry, std::ostream& out, std::ostream& err);
void run_list(const std::string& url, std::ostream& out, std::ostream& err);
// Prints what `remove` deleted: the delete's own outcome.
void run_remove(const std::string& url, const std::string& entry, std::ostream& out, std::ostream& err);

// "DRY-RUN: would <change> the allowlist." after checking the URL.
void dry_run(const std::string& change, const std::string& url, std::ostream& out);

}  // namespace allowlist

}  // namespace vel::commands::mcp
