/*
 * Dispatches a parsed McpCommand to its runner: stdio and serve start the velmora_mcp transports,
 * service goes to install or uninstall, and allowlist resolves the state database URL before
 * editing it. Context supplies the instance config, the dry-run flag and the output streams.
 */
#include "vel/commands/mcp/run.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "vel/commands/mcp/allowlist.hpp"
#include "vel/commands/mcp/credentials.hpp"
#include "vel/commands/mcp/service.hpp"
#include "vel/overload.hpp"
#include "velmora_mcp/config.hpp"
#include "velmora_mcp/http.hpp"
#include "velmora_mcp/stdio.hpp"

namespace vel::commands::mcp {

void run_stdio(const McpStdioArgs& args, Context& ctx) {
  // The lambda defers ctx.load_config until resolve_credentials finds something missing, so when a
  // base URL and YOUTRACK_TOKEN are both given, no config is loaded.
  Credentials credentials = resolve_credentials(args.base_url, [&] {
    auto active = ctx.load_config();
    return Credentials{active.config.url, std::string(active.config.token.view())};
  });
  auto config =
      velmora_mcp::config::Config::create(std::move(credentials.base_url), std::move(credentials.token));
  velmora_mcp::serve_stdio(config);
}

// Context goes unused; the three options pass into HttpOverrides as given, whether absent or
// empty.
void run_serve(const McpServeArgs& args, Context&) {
  velmora_mcp::serve_http(
      velmora_mcp::config::HttpOverrides{args.bind_addr, args.public_base_url, args.database_url});
}

namespace {

void run_allowlist(const AllowlistCommand& command, Context& ctx) {
  // Resolved before dispatch, so list and dry runs also throw when neither the option nor
  // VELMORA_MCP_DATABASE_URL is set and HOME is missing.
  const std::string url = resolve_state_db_url(command.database_url);
  std::visit(Overload{
                 [&](const AllowlistAdd& action) {
                   // For example, `allowlist add ops` under --dry-run prints "DRY-RUN: would add
                   // ops to the allowlist." and opens nothing; list has no such branch, as it
                   // changes nothing.
                   if (ctx.dry_run)
                     return allowlist::dry_run(fmt::format("add {} to", action.entry), url, ctx.out);
                   allowlist::run_add(url, action.entry, ctx.out, ctx.err);
                 },
                 [&](const AllowlistList&) { allowlist::run_list(url, ctx.out, ctx.err); },
                 [&](const AllowlistRemove& action) {
                   if (ctx.dry_run)
                     return allowlist::dry_run(fmt::format("remove {} from", action.entry), url, ctx.out);
                   allowlist::run_remove(url, action.entry, ctx.out, ctx.err);
                 },
             },
             command.action);
}

}  // namespace

void run(const McpCommand& command, Context& ctx) {
  std::visit(Overload{
                 [&](const McpStdioArgs& args) { run_stdio(args, ctx); },
                 [&](const McpServeArgs& args) { run_serve(args, ctx); },
                 [&](const ServiceCommand& service_command) {
                   std::visit(Overload{
                                  [&](const InstallArgs& args) { service::install(args, ctx); },
                                  [&](const UninstallArgs& args) { service::uninstall(args, ctx); },
                              },
                              service_command.action);
                 },
                 [&](const AllowlistCommand& allowlist_command) { run_allowlist(allowlist_command, ctx); },
             },
             command);
}

}  // namespace vel::commands::mcp
