/*
 * Runs the `vel auth` subcommands, with login handed to login::run. list, use and logout work only
 * on the on-disk instance store and its default pointer, which names one stored instance. verify
 * instead loads the active configuration and asks the tracker which user the token belongs to. use
 * and logout check that the instance exists before their dry-run branch, so a dry run fails the
 * same way a real run would.
 */
#include "vel/commands/auth/auth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "common/error.hpp"
#include "vel/overload.hpp"
#include "vel/presentation/json.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/api.hpp"
#include "velmora_client/url.hpp"
#include "velmora_config/instances.hpp"

namespace vel::commands::auth {
namespace {

namespace instances = velmora_config::instances;
using Json = nlohmann::ordered_json;

using presentation::print_json;

// The optional pointer equals a name only when a default is set and matches it. With no instances,
// JSON output is an empty array, while the table path prints a login hint instead.
void run_list(const AuthListArgs& args, Context& ctx) {
  auto store = instances::Instances::on_disk();
  auto names = velmora::with_context("list instances", [&] { return store.list(); });
  auto pointer = velmora::with_context("read default", [&] { return store.read_default_pointer(); });
  if (args.json) {
    Json rows = Json::array();
    for (const auto& name : names) rows.push_back(Json{{"name", name}, {"default", pointer == name}});
    print_json(ctx.out, rows);
    return;
  }
  if (names.empty()) {
    ctx.out << "No instances. Run `vel auth login --base-url <url>`.\n";
    return;
  }
  presentation::Table table;
  table.header = {"DEFAULT", "NAME"};
  for (const auto& name : names) table.rows.push_back({pointer == name ? "*" : "", name});
  presentation::print_table(ctx.out, table);
}

void run_use(const AuthUseArgs& args, Context& ctx) {
  auto store = instances::Instances::on_disk();
  // A name that breaks the naming rule fails here with the rule's message.
  if (!store.instance_exists(args.name)) {
    throw velmora::Error(fmt::format(
        "instance '{}' does not exist; run `vel auth login --base-url <url>` first or `vel auth list` to see "
        "what's available",
        args.name));
  }
  if (ctx.dry_run) {
    if (!ctx.quiet) {
      ctx.out << fmt::format("DRY-RUN: would set default instance to '{}' (write {})\n", args.name,
                             store.default_pointer_path().string());
    }
    return;
  }
  store.write_default_pointer(args.name);
  if (!ctx.quiet) ctx.out << fmt::format("Default instance is now '{}'.\n", args.name);
}

// The name comes from the argument, or else from the default pointer. With neither, the command
// stops before touching any file.
void run_logout(const AuthLogoutArgs& args, Context& ctx) {
  auto store = instances::Instances::on_disk();
  std::string name;
  if (args.name) {
    name = *args.name;
  } else if (auto pointer = store.read_default_pointer()) {
    name = *pointer;
  } else {
    throw velmora::Error("no instance name supplied and no default set; pass a name or run `vel auth list`");
  }
  const auto path = store.instance_path(name);
  if (!store.instance_exists(name)) throw velmora::Error(fmt::format("instance '{}' does not exist", name));
  // Logging out of the default needs --force, and then the pointer is cleared as well.
  const bool is_default = store.read_default_pointer() == name;
  if (is_default && !args.force) {
    throw velmora::Error(fmt::format(
        "'{}' is the default instance; switch the default with `vel auth use <other>` first or pass `--force`",
        name));
  }
  if (ctx.dry_run) {
    if (!ctx.quiet) {
      ctx.out << fmt::format("DRY-RUN: would delete {}{}\n", path.string(),
                             is_default ? " and clear the default pointer" : "");
    }
    return;
  }
  // The instance file is removed before the pointer, so a failed pointer removal is reported as
  // happening after the instance was already gone.
  store.remove(name);
  if (is_default) {
    const auto pointer_path = store.default_pointer_path();
    std::error_code ec;
    // If the existence check itself fails, it returns false and the pointer is left alone. errno
    // is read straight after ::remove, before any other call can change it.
    if (std::filesystem::exists(pointer_path, ec) && ::remove(pointer_path.c_str()) != 0) {
      const int err = errno;
      throw velmora::Error(
          fmt::format("instance '{}' removed but failed to clear default pointer: {} (os error {})", name,
                      std::strerror(err), err));
    }
  }
  if (!ctx.quiet) {
    ctx.out << fmt::format("Removed instance '{}'.\n", name);
    if (is_default) ctx.out << "(Was the default; no instance is currently default.)\n";
  }
}

// Unlike list, use and logout, this goes through the configured client and the active source. JSON
// output carries that source's label and the encoded user.
void run_verify(const AuthVerifyArgs& args, Context& ctx) {
  auto active = ctx.load_config();
  auto client = ctx.client(active.config);
  auto user = velmora::with_context("verify token against /api/users/me",
                                    [&] { return velmora_client::api::get_user_me(*client); });
  if (args.json) {
    Json doc = Json::object();
    doc["ok"] = true;
    doc["instance"] = active.source.label();
    doc["user"] = velmora::codec::encode(user);
    print_json(ctx.out, doc);
    return;
  }
  if (!ctx.quiet) {
    // The URL is passed through redact_url before it is printed.
    ctx.out << fmt::format("OK: authenticated as {} on {} ({}).\n",
                           login::display_name(user.login, user.full_name),
                           velmora_client::client::redact_url(active.config.url), active.source.label());
  }
}

}  // namespace

void run(const AuthCommand& command, Context& ctx) {
  std::visit(Overload{
                 [&](const AuthLoginArgs& a) { login::run(a, ctx); },
                 [&](const AuthListArgs& a) { run_list(a, ctx); },
                 [&](const AuthUseArgs& a) { run_use(a, ctx); },
                 [&](const AuthLogoutArgs& a) { run_logout(a, ctx); },
                 [&](const AuthVerifyArgs& a) { run_verify(a, ctx); },
             },
             command);
}

}  // namespace vel::commands::auth
