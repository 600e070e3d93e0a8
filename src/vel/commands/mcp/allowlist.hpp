#pragma once
// `vel mcp allowlist add|list|remove`: edits the login allowlist of the HTTP
// service's state database directly, without a running server. These
// commands consult neither --quiet nor --dry-run: the database changes
// either way.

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
// runs its action and prints its outcome to `out`. Nothing is printed when
// the action fails.
void run_add(const std::string& url, const std::string& entry, std::ostream& out);
void run_list(const std::string& url, std::ostream& out);
void run_remove(const std::string& url, const std::string& entry, std::ostream& out);

}  // namespace allowlist

// `vel mcp service install|uninstall`: managing the systemd user service is
// not supported by this build. Always throws; writes and starts nothing.
[[noreturn]] void refuse_service(bool install);

}  // namespace vel::commands::mcp
