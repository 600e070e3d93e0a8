/*
 * Builds the `vel project` grammar: list, show and states bind their options to their own fields
 * of a shared Parsed record, while vcs hands its app to the vcs grammar and keeps that grammar's
 * reader. The arms map each subcommand app to a function yielding its ProjectCommand alternative,
 * and group_reader combines them into the reader returned.
 */
#include "vel/commands/project/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"
#include "vel/commands/project/vcs/grammar.hpp"

namespace vel::commands::project {
namespace {

namespace opt = vel::cli::opt;

// One record per leaf subcommand, so options of different subcommands never share storage; vcs
// needs no field because its grammar keeps its own.
struct Parsed {
  ProjectListArgs list;
  ProjectShowArgs show;
  ProjectStatesArgs states;
};

}  // namespace

std::function<ProjectCommand()> declare(CLI::App& group) {
  auto p = std::make_shared<Parsed>();
  auto* list = opt::command(group, "list", "List all projects (short name + id)");
  opt::flag(*list, "--json", p->list.json, "Emit JSON instead of a table");
  auto* show = opt::command(group, "show", "Show project metadata by short name");
  opt::required_text(*show, "short_name", p->show.short_name, "");
  opt::flag(*show, "--json", p->show.json, "Emit JSON instead of a key-value listing");
  auto* states = opt::command(group, "states", "List the valid State values for a project");
  opt::required_text(*states, "short_name", p->states.short_name, "");
  opt::flag(*states, "--json", p->states.json, "Emit JSON instead of a list");
  auto* vcs = opt::command(group, "vcs", "Manage the VCS integration processors configured on a project");
  // Read before the arms are built so the vcs arm can capture read_vcs by value.
  auto read_vcs = vcs::declare(*vcs);
  opt::Arms<ProjectCommand> arms{{list, opt::copy_of<ProjectCommand>(p, &Parsed::list)},
                                 {show, opt::copy_of<ProjectCommand>(p, &Parsed::show)},
                                 {states, opt::copy_of<ProjectCommand>(p, &Parsed::states)},
                                 {vcs, [read_vcs] { return ProjectCommand{read_vcs()}; }}};
  return opt::group_reader<ProjectCommand>(group, std::move(arms));
}

}  // namespace vel::commands::project
