/*
 * Carries out the `vel project` subcommands: run loads the active configuration, builds one client
 * and dispatches on the ProjectCommand variant, with a nested visit sending the vcs alternative to
 * the vcs_* functions. list, show and states each fetch through the project API, then either print
 * the encoded model as JSON or render a table or key-value listing. yes_no and leader_display
 * format the columns those outputs share.
 */
#include "vel/commands/project/project.hpp"

#include <fmt/format.h>

#include <ostream>
#include <variant>

#include "common/codec.hpp"
#include "common/error.hpp"
#include "vel/overload.hpp"
#include "vel/presentation/json.hpp"
#include "vel/presentation/table.hpp"
#include "velmora_client/api/projects.hpp"

namespace vel::commands::project {

namespace api = velmora_client::api;

namespace {

using presentation::print_json;

const char* yes_no(bool value) {
  return value ? "yes" : "no";
}

}  // namespace

// With both set, example full name "Build Bot" and login "bot" gives "Build Bot (bot)"; with both
// empty the empty login is returned, so the column stays blank.
std::string leader_display(const std::optional<velmora_client::models::User>& leader) {
  if (!leader) return "";
  if (leader->full_name.empty()) return leader->login;
  if (leader->login.empty()) return leader->full_name;
  return fmt::format("{} ({})", leader->full_name, leader->login);
}

void list(const Client& client, bool json, Context& ctx) {
  const auto projects = velmora::with_context("list projects", [&] { return api::list_projects(client); });
  // JSON is handled before the empty check, so --json with no projects prints the encoded empty
  // list rather than "No projects.".
  if (json) {
    print_json(ctx.out, velmora::codec::encode(projects));
    return;
  }
  if (projects.empty()) {
    ctx.out << "No projects.\n";
    return;
  }
  presentation::Table table{{"SHORT NAME", "NAME", "LEADER", "ARCHIVED", "DESCRIPTION", "ID"}, {}};
  for (const auto& p : projects) {
    table.rows.push_back(
        {p.short_name, p.name, leader_display(p.leader), yes_no(p.archived), p.description, p.id});
  }
  presentation::print_table(ctx.out, table);
}

void show(const Client& client, std::string_view short_name, bool json, Context& ctx) {
  const auto project = api::get_project(client, short_name);
  if (json) {
    print_json(ctx.out, velmora::codec::encode(project));
    return;
  }
  // Labels are padded to one width so the values line up in a column.
  ctx.out << fmt::format("short name:  {}\n", project.short_name);
  ctx.out << fmt::format("name:        {}\n", project.name);
  ctx.out << fmt::format("id:          {}\n", project.id);
  ctx.out << fmt::format("archived:    {}\n", yes_no(project.archived));
  ctx.out << fmt::format("leader:      {}\n", leader_display(project.leader));
  ctx.out << fmt::format("description: {}\n", project.description);
}

void states(const Client& client, std::string_view short_name, bool json, Context& ctx) {
  const auto values = velmora::with_context(fmt::format("list states for {}", short_name),
                                            [&] { return api::list_project_states(client, short_name); });
  if (json) {
    print_json(ctx.out, velmora::codec::encode(values));
    return;
  }
  if (values.empty()) {
    ctx.out << fmt::format("No State values defined for {}.\n", short_name);
    return;
  }
  presentation::Table table{{"STATE", "RESOLVED", "DESCRIPTION"}, {}};
  for (const auto& v : values) table.rows.push_back({v.name, yes_no(v.is_resolved), v.description});
  presentation::print_table(ctx.out, table);
}

void run(const ProjectCommand& command, Context& ctx) {
  // Configuration and client are built once, before dispatch, so every subcommand, vcs ones
  // included, uses the same client.
  const auto active = ctx.load_config();
  const auto client = ctx.client(active.config);
  std::visit(Overload{
                 [&](const ProjectListArgs& args) { list(*client, args.json, ctx); },
                 [&](const ProjectShowArgs& args) { show(*client, args.short_name, args.json, ctx); },
                 [&](const ProjectStatesArgs& args) { states(*client, args.short_name, args.json, ctx); },
                 [&](const vcs::VcsCommand& vcs_command) {
                   // The vcs alternative is itself a variant, so a second visit picks the vcs_*
                   // handler, each getting its whole argument record.
                   std::visit(
                       Overload{
                           [&](const vcs::ProjectVcsListArgs& args) { vcs_list(*client, args, ctx); },
                           [&](const vcs::ProjectVcsShowArgs& args) { vcs_show(*client, args, ctx); },
                           [&](const vcs::ProjectVcsAddArgs& args) { vcs_add(*client, args, ctx); },
                           [&](const vcs::ProjectVcsUpdateArgs& args) { vcs_update(*client, args, ctx); },
                           [&](const vcs::ProjectVcsDeleteArgs& args) { vcs_delete(*client, args, ctx); },
                       },
                       vcs_command);
                 },
             },
             command);
}

}  // namespace vel::commands::project
