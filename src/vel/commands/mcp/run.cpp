#include "vel/commands/mcp/run.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "common/error.hpp"
#include "vel/commands/mcp/allowlist.hpp"
#include "vel/commands/mcp/credentials.hpp"
#include "vel/commands/mcp/service.hpp"
#include "velmora_mcp/config.hpp"
#include "velmora_mcp/http.hpp"
#include "velmora_mcp/stdio.hpp"

namespace vel::commands::mcp {

void run_stdio(const McpStdioArgs& args, Context& ctx) {
  Credentials credentials = resolve_credentials(args.base_url, [&] {
    auto active = ctx.load_config();
    return Credentials{active.config.url, std::string(active.config.token.view())};
  });
  auto config =
      velmora_mcp::config::Config::create(std::move(credentials.base_url), std::move(credentials.token));
  velmora_mcp::serve_stdio(config);
}

void run_serve(const McpServeArgs& args, Context&) {
  velmora_mcp::serve_http(
      velmora_mcp::config::HttpOverrides{args.bind_addr, args.public_base_url, args.database_url});
}

namespace {

void run_allowlist(const AllowlistCommand& command, Context& ctx) {
  const std::string url = resolve_state_db_url(command.database_url);
  std::visit(
      [&](const auto& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, AllowlistAdd>) {
          if (ctx.dry_run) return allowlist::dry_run(fmt::format("add {} to", action.entry), url, ctx.out);
          allowlist::run_add(url, action.entry, ctx.out);
        } else if constexpr (std::is_same_v<T, AllowlistList>) {
          allowlist::run_list(url, ctx.out);
        } else {
          if (ctx.dry_run)
            return allowlist::dry_run(fmt::format("remove {} from", action.entry), url, ctx.out);
          allowlist::run_remove(url, action.entry, ctx.out);
        }
      },
      command.action);
}

}  // namespace

void run(const McpCommand& command, Context& ctx) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, McpStdioArgs>) {
          run_stdio(c, ctx);
        } else if constexpr (std::is_same_v<T, McpServeArgs>) {
          run_serve(c, ctx);
        } else if constexpr (std::is_same_v<T, ServiceCommand>) {
          if (const auto* install = std::get_if<InstallArgs>(&c.action)) {
            service::install(*install, ctx);
          } else {
            service::uninstall(std::get<UninstallArgs>(c.action), ctx);
          }
        } else {
          run_allowlist(c, ctx);
        }
      },
      command);
}

}  // namespace vel::commands::mcp
