// `vel project vcs list|show|add|update|delete`.

#include <fmt/format.h>

#include <array>
#include <ostream>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/commands/project/project.hpp"
#include "vel/presentation/json.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/vcs.hpp"

namespace vel::commands::project {

namespace api = velmora_client::api;
using Json = nlohmann::ordered_json;

namespace {

using presentation::print_json;

// Request-line template for dry runs: {} becomes the project short name inside the angle brackets;
// add posts to it as is, update and delete append /<id>.
constexpr std::string_view kProcessorsLine =
    "/api/admin/projects/<{}>/plugins/vcsIntegrationSettings/processors";

}  // namespace

std::string_view short_processor_type(std::string_view type) {
  // Ordered longest first so the first match strips the most: "GiteaVcsChangesProcessor" fails the
  // first suffix, matches the second and gives "Gitea".
  static constexpr std::array<std::string_view, 4> kSuffixes = {
      "ProjectVcsChangesProcessor", "VcsChangesProcessor", "ChangesProcessor", "Processor"};
  for (auto suffix : kSuffixes) {
    // The type must be strictly longer than the suffix, so a type that is exactly "Processor" is
    // returned whole rather than as an empty string.
    if (type.size() > suffix.size() && type.substr(type.size() - suffix.size()) == suffix)
      return type.substr(0, type.size() - suffix.size());
  }
  return type;
}

void emit_dry_run_mutation(bool json, std::string_view action, std::string_view short_name,
                           std::string_view request_line, const Json& payload, Context& ctx) {
  if (json) {
    Json envelope;
    envelope["project"] = short_name;
    envelope["action"] = action;
    envelope["dry_run"] = true;
    envelope["endpoint"] = request_line;
    envelope["payload"] = payload;
    print_json(ctx.out, envelope);
    return;
  }
  if (ctx.quiet) return;
  ctx.out << fmt::format("DRY-RUN: would send {}\n", request_line);
  // A null payload, as delete passes, prints no payload line; the replace handler substitutes
  // invalid UTF-8 in the dump instead of throwing.
  if (!payload.is_null())
    ctx.out << fmt::format("payload: {}\n", payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void vcs_list(const Client& client, const vcs::ProjectVcsListArgs& args, Context& ctx) {
  auto processors = velmora::with_context(fmt::format("list VCS processors for {}", args.short_name), [&] {
    return api::list_project_vcs_processors(client, args.short_name);
  });
  // Filtered here after fetching every processor, so the JSON output below is filtered too.
  if (args.enabled_only) std::erase_if(processors, [](const auto& p) { return !p.enabled; });
  // JSON comes before the empty check: an empty result prints the encoded empty list, not the
  // message.
  if (args.json) {
    print_json(ctx.out, velmora::codec::encode(processors));
    return;
  }
  if (processors.empty()) {
    ctx.out << fmt::format("No VCS integration configured for {}.\n", args.short_name);
    return;
  }
  presentation::Table table{{"ID", "SERVER URL", "PATH", "ENABLED", "TYPE"}, {}};
  for (const auto& p : processors) {
    table.rows.push_back(
        {p.id, p.server_url, p.path, p.enabled ? "yes" : "no", std::string(short_processor_type(p.type))});
  }
  presentation::print_table(ctx.out, table);
}

void vcs_show(const Client& client, const vcs::ProjectVcsShowArgs& args, Context& ctx) {
  const auto p =
      velmora::with_context(fmt::format("show VCS processor {} for {}", args.id, args.short_name),
                            [&] { return api::get_project_vcs_processor(client, args.short_name, args.id); });
  if (args.json) {
    print_json(ctx.out, velmora::codec::encode(p));
    return;
  }
  ctx.out << fmt::format("id:                  {}\n", p.id);
  ctx.out << fmt::format("type:                {}\n", p.type);
  ctx.out << fmt::format("enabled:             {}\n", p.enabled ? "yes" : "no");
  ctx.out << fmt::format("server url:          {}\n", p.server_url);
  ctx.out << fmt::format("server id:           {}\n", p.server_id);
  ctx.out << fmt::format("path:                {}\n", p.path);
  ctx.out << fmt::format("branch specification: {}\n", p.branch_specification);
  ctx.out << fmt::format("committers:          {}\n", p.committers);
}

void vcs_add(const Client& client, const vcs::ProjectVcsAddArgs& args, Context& ctx) {
  // Nothing is sent in a dry run; the payload is rebuilt from the arguments to show what the
  // request would carry, with enabled the inverse of --disabled.
  if (ctx.dry_run) {
    Json payload;
    payload["$type"] = api::kGiteaProcessorType;
    payload["server"] = {{"url", args.server}};
    payload["path"] = args.path;
    payload["enabled"] = !args.disabled;
    if (args.branch_spec) payload["branchSpecification"] = *args.branch_spec;
    emit_dry_run_mutation(args.json, "vcs-add", args.short_name,
                          fmt::format("POST {}", fmt::format(fmt::runtime(kProcessorsLine), args.short_name)),
                          payload, ctx);
    return;
  }
  // Receives the same values the dry-run payload shows: server, path, optional branch spec and
  // enabled as !disabled.
  const auto created = velmora::with_context(fmt::format("add VCS processor to {}", args.short_name), [&] {
    return api::create_project_vcs_processor(client, args.short_name, args.server, args.path,
                                             args.branch_spec, !args.disabled);
  });
  if (args.json) {
    print_json(ctx.out, velmora::codec::encode(created));
  } else if (!ctx.quiet) {
    ctx.out << fmt::format("Added VCS processor {} ({}) to {}.\n", created.id, created.path, args.short_name);
  }
}

void vcs_update(const Client& client, const vcs::ProjectVcsUpdateArgs& args, Context& ctx) {
  if (ctx.dry_run) {
    // Starts as an empty object rather than null, so a dry run with no changes still prints
    // "payload: {}" instead of skipping the payload line.
    Json payload = Json::object();
    if (args.enabled) payload["enabled"] = *args.enabled;
    if (args.path) payload["path"] = *args.path;
    if (args.branch_spec) payload["branchSpecification"] = *args.branch_spec;
    // Update also uses POST, on the processor's own path.
    emit_dry_run_mutation(
        args.json, "vcs-update", args.short_name,
        fmt::format("POST {}/{}", fmt::format(fmt::runtime(kProcessorsLine), args.short_name), args.id),
        payload, ctx);
    return;
  }
  const auto updated =
      velmora::with_context(fmt::format("update VCS processor {} for {}", args.id, args.short_name), [&] {
        return api::update_project_vcs_processor(client, args.short_name, args.id, args.path,
                                                 args.branch_spec, args.enabled);
      });
  if (args.json) {
    print_json(ctx.out, velmora::codec::encode(updated));
  } else if (!ctx.quiet) {
    ctx.out << fmt::format("Updated VCS processor {} for {}.\n", updated.id, args.short_name);
  }
}

void vcs_delete(const Client& client, const vcs::ProjectVcsDeleteArgs& args, Context& ctx) {
  if (ctx.dry_run) {
    // Delete has no body, so null is passed and the text output shows only the request line.
    emit_dry_run_mutation(
        args.json, "vcs-delete", args.short_name,
        fmt::format("DELETE {}/{}", fmt::format(fmt::runtime(kProcessorsLine), args.short_name), args.id),
        nullptr, ctx);
    return;
  }
  velmora::with_context(fmt::format("delete VCS processor {} for {}", args.id, args.short_name),
                        [&] { api::delete_project_vcs_processor(client, args.short_name, args.id); });
  // The delete call's result is not kept, so the JSON result is a hand-built envelope like the
  // dry-run one, with dry_run false and ok true.
  if (args.json) {
    Json envelope;
    envelope["project"] = args.short_name;
    envelope["action"] = "vcs-delete";
    envelope["id"] = args.id;
    envelope["dry_run"] = false;
    envelope["ok"] = true;
    print_json(ctx.out, envelope);
  } else if (!ctx.quiet) {
    ctx.out << fmt::format("Deleted VCS processor {} from {}.\n", args.id, args.short_name);
  }
}

}  // namespace vel::commands::project
