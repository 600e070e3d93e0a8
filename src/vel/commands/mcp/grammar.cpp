/*
 * Declares the `vel mcp` subcommands on CLI apps and binds every option to a field of one shared
 * Parsed record. Each subcommand is paired with an arm, a lambda that builds the variant for it.
 * `service` and `allowlist` hold nested readers that choose among their own subcommands in the
 * same way. After a successful parse, the reader returned by declare picks the arm of the
 * subcommand that was used and copies the record's fields into an McpCommand. The lambdas hold
 * Parsed by shared_ptr, so it outlives declare.
 */
#include "vel/commands/mcp/grammar.hpp"

#include <memory>

#include "common/error.hpp"
#include "vel/cli/options.hpp"
#include "velmora_mcp/allowlist.hpp"

namespace vel::commands::mcp {
namespace {

namespace opt = vel::cli::opt;

// The long text below differs from this short one only by its closing period.
constexpr const char* kInstallAbout =
    "Write `~/.config/systemd/user/velmora-mcp.service` running `vel mcp serve` over the HTTP transport, "
    "plus "
    "a 0600 env file, and (unless `--no-start`) enable + start it now";

// Only `install` has a long text: shown by --help, while -h shows the short one.
constexpr const char* kInstallLongAbout =
    "Write `~/.config/systemd/user/velmora-mcp.service` running `vel mcp serve` over the HTTP transport, "
    "plus "
    "a 0600 env file, and (unless `--no-start`) enable + start it now.";

// One slot per subcommand's arguments, filled in by the parse; only the fields of the subcommand
// actually used are read back, and the others keep their defaults. The allowlist database URL
// stands apart from add and remove because it belongs to the allowlist command itself.
struct Parsed {
  McpServeArgs serve;
  McpStdioArgs stdio;
  InstallArgs install;
  UninstallArgs uninstall;
  std::optional<std::string> allowlist_database_url;
  AllowlistAdd allowlist_add;
  AllowlistRemove allowlist_remove;
};

// An option that is not given stays nullopt; the fallbacks named in its help text are not applied
// here.
void declare_serve(CLI::App& app, McpServeArgs& a) {
  opt::text(app, "--bind-addr", a.bind_addr,
            "host:port to bind. Falls back to $VELMORA_MCP_BIND_ADDR, then 0.0.0.0:8080");
  opt::text(app, "--public-base-url", a.public_base_url,
            "Public HTTPS base URL every issued OAuth URL anchors on. Falls back to "
            "$VELMORA_MCP_PUBLIC_BASE_URL (required if neither is set)");
  opt::text(app, "--database-url", a.database_url,
            "SQLite URL for persistent state. Falls back to $VELMORA_MCP_DATABASE_URL, then "
            "sqlite://velmora-mcp.db");
}

// Three options are required and bind to plain strings; the rest stay nullopt when absent, and
// --no-start keeps its false default.
void declare_install(CLI::App& app, InstallArgs& a) {
  opt::required_text(app, "--public-base-url", a.public_base_url,
                     "Public HTTPS base URL every issued OAuth URL anchors on. Required; baked as "
                     "`VELMORA_MCP_PUBLIC_BASE_URL`");
  opt::text(
      app, "--youtrack-base-url", a.youtrack_base_url,
      "YouTrack base URL. Required unless `$YOUTRACK_BASE_URL` is already set; baked as `YOUTRACK_BASE_URL`");
  opt::required_text(app, "--hub-issuer", a.hub_issuer,
                     "Hub OAuth issuer URL. Required; baked as `VELMORA_MCP_HUB_ISSUER`");
  opt::required_text(app, "--hub-client-id", a.hub_client_id,
                     "Hub OAuth client id. Required; baked as `VELMORA_MCP_HUB_CLIENT_ID`");
  opt::text(app, "--hub-client-secret", a.hub_client_secret,
            "Hub OAuth client secret. Optional (omitted for a public client); baked as "
            "`VELMORA_MCP_HUB_CLIENT_SECRET`");
  opt::text(
      app, "--hub-scope", a.hub_scope,
      "Hub OAuth scopes to request, space-separated. Optional; baked as `VELMORA_MCP_HUB_SCOPE`. Defaults to "
      "`0-0-0-0-0 offline_access` (Hub identity + refresh). Add your instance's YouTrack service id so "
      "per-user YouTrack tool calls succeed: find it in Hub under Services -> YouTrack "
      "(`<instance>/hub/services/<id>`) and pass e.g. `--hub-scope \"0-0-0-0-0 <youtrack-service-id> "
      "offline_access\"`");
  opt::text(app, "--bind-addr", a.bind_addr,
            "host:port to bind. Default `0.0.0.0:8080`; baked as `VELMORA_MCP_BIND_ADDR` in the unit's "
            "`Environment=` line");
  opt::text(app, "--database-url", a.database_url,
            "SQLite URL for persistent state. Default "
            "`sqlite://<home>/.local/share/velmora-cli/velmora-mcp.db`; baked as "
            "`VELMORA_MCP_DATABASE_URL`");
  opt::text(app, "--admin-hub-login", a.admin_hub_login,
            "Hub login granted admin access. Optional; baked as `VELMORA_MCP_ADMIN_HUB_LOGIN`");
  opt::flag(app, "--no-start", a.no_start,
            "Write the unit and reload the daemon, but do not enable/start it");
}

// The arms capture p by value, which keeps Parsed alive; the reader captures `group` by reference,
// so that app must outlive it.
std::function<McpCommand()> declare_service(CLI::App& group, const std::shared_ptr<Parsed>& p) {
  auto* install = opt::command(group, "install", kInstallAbout);
  opt::long_about(*install, kInstallLongAbout);
  declare_install(*install, p->install);

  auto* uninstall = opt::command(group, "uninstall", "Stop, disable, and remove the systemd user service");
  opt::flag(
      *uninstall, "--purge", p->uninstall.purge,
      "Also delete `mcp.env` from the `velmora-cli` config dir (which follows `$XDG_CONFIG_HOME`, "
      "defaulting to `~/.config/velmora-cli/`). Left in place by default because it holds the generated "
      "keys and configured secrets");

  auto arms = std::make_shared<opt::Arms<ServiceAction>>(
      opt::Arms<ServiceAction>{{install, [p] { return ServiceAction{p->install}; }},
                               {uninstall, [p] { return ServiceAction{p->uninstall}; }}});
  return [&group, arms] { return McpCommand{ServiceCommand{opt::read_arm(group, *arms)}}; };
}

std::function<McpCommand()> declare_allowlist(CLI::App& group, const std::shared_ptr<Parsed>& p) {
  // Declared on the allowlist command itself, so it is accepted before or
  // after the subcommand word and reaches add, list and remove alike.
  opt::text(group, "--database-url", p->allowlist_database_url,
            "SQLite URL of the state DB. Defaults to $VELMORA_MCP_DATABASE_URL, then "
            "sqlite://<home>/.local/share/velmora-cli/velmora-mcp.db (the installer default). "
            "The command edits the database file directly, so run it where the database lives: "
            "on the host path, or inside the service's container via `docker exec`");

  auto* add = opt::command(group, "add", "Add (or refresh) a Hub login / email on the allowlist");
  opt::required_text(*add, "entry", p->allowlist_add.entry, "Hub login or email to allow");
  auto* list = opt::command(group, "list", "List allowlist entries, newest first");
  auto* remove = opt::command(group, "remove", "Remove a Hub login / email from the allowlist");
  opt::required_text(*remove, "entry", p->allowlist_remove.entry, "Hub login or email to remove");

  auto arms = std::make_shared<opt::Arms<AllowlistAction>>(opt::Arms<AllowlistAction>{
      {add,
       [p] {
         // The blank check runs when the record is built, after parsing, and fails as a
         // UsageError; remove has no such check, so a blank remove entry reaches the runner.
         if (velmora_mcp::allowlist::is_blank_entry(p->allowlist_add.entry)) {
           throw velmora::UsageError(std::string(velmora_mcp::allowlist::blank_entry_message));
         }
         return AllowlistAction{p->allowlist_add};
       }},
      {list, [] { return AllowlistAction{AllowlistList{}}; }},
      {remove, [p] { return AllowlistAction{p->allowlist_remove}; }}});
  // p is captured here as well because the database URL is read outside the arms, whichever of
  // add, list or remove was chosen.
  return [&group, p, arms] {
    return McpCommand{AllowlistCommand{p->allowlist_database_url, opt::read_arm(group, *arms)}};
  };
}

}  // namespace

// Each arm pairs a subcommand with its builder: serve and stdio copy their Parsed field through
// copy_of, while service and allowlist contribute the nested readers built above.
std::function<McpCommand()> declare(CLI::App& group) {
  // Created here and shared with every arm, since the options write into it during the parse,
  // which comes after declare returns.
  auto p = std::make_shared<Parsed>();
  opt::Arms<McpCommand> arms;

  auto* serve =
      opt::command(group, "serve", "Start the multi-user HTTP web service (OAuth 2.1 + per-user `/mcp`)");
  declare_serve(*serve, p->serve);
  arms.emplace_back(serve, opt::copy_of<McpCommand>(p, &Parsed::serve));

  auto* stdio =
      opt::command(group, "stdio", "Run the single-identity stdio transport an MCP client launches");
  // This is the only stdio option; its value, even an empty one, is what resolve_credentials later
  // prefers over YOUTRACK_BASE_URL.
  opt::text(*stdio, "--base-url", p->stdio.base_url,
            "YouTrack base URL. Overrides the active instance and $YOUTRACK_BASE_URL");
  arms.emplace_back(stdio, opt::copy_of<McpCommand>(p, &Parsed::stdio));

  auto* service =
      opt::command(group, "service", "Manage `vel mcp serve` as a per-user systemd service (Linux)");
  arms.emplace_back(service, declare_service(*service, p));

  auto* allowlist = opt::command(
      group, "allowlist", "Manage the `vel mcp serve` login allowlist directly in its SQLite state DB");
  arms.emplace_back(allowlist, declare_allowlist(*allowlist, p));

  return opt::group_reader<McpCommand>(group, std::move(arms));
}

}  // namespace vel::commands::mcp
