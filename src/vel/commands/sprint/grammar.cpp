/*
 * Declares the four sprint subcommands on the group app and binds each option straight into a
 * field of one shared Parsed record. It returns a reader that, after a parse, copies out the
 * record of the chosen subcommand as a SprintCommand. The options hold references into the record,
 * so the record must outlive the parse. Holding it in a shared pointer that is handed to every arm
 * keeps it alive as long as the reader.
 */
#include "vel/commands/sprint/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::sprint {
namespace {

namespace opt = vel::cli::opt;

// Help text shared by every --board option.
constexpr const char* kBoard = "Board name (defaults to the `board` config value)";

// Each subcommand fills its own slot, so options of different subcommands never share storage.
struct Parsed {
  SprintListArgs list;
  SprintCurrentArgs current;
  SprintCreateArgs create;
  SprintUpdateArgs update;
};

}  // namespace

std::function<SprintCommand()> declare(CLI::App& group) {
  auto p = std::make_shared<Parsed>();

  auto* list = opt::command(group, "list", "List sprints on a board");
  opt::text(*list, "--board", p->list.board, kBoard);
  opt::flag(*list, "--json", p->list.json, "Emit JSON instead of a table");

  auto* current = opt::command(group, "current", "Show the current sprint on a board");
  opt::text(*current, "--board", p->current.board, kBoard);
  opt::flag(*current, "--json", p->current.json, "Emit JSON instead of a table");

  auto* create = opt::command(group, "create", "Create a new sprint on a board");
  opt::text(*create, "--board", p->create.board, kBoard);
  opt::required_text(*create, "--name", p->create.name, "Name of the new sprint");
  opt::text(*create, "--start", p->create.start, "Start date as `YYYY-MM-DD` UTC. Optional");
  opt::text(*create, "--finish", p->create.finish, "Finish date as `YYYY-MM-DD` UTC. Optional");
  opt::flag(*create, "--json", p->create.json, "Emit JSON instead of a status line");

  auto* update = opt::command(group, "update", "Update an existing sprint (rename and / or change dates)");
  // The sprint to change is the only required input of update. --name, --start and --finish are
  // each optional here, and update itself rejects a call that sets none of them.
  opt::required_text(*update, "sprint", p->update.sprint, "Existing sprint name on the board");
  opt::text(*update, "--board", p->update.board, kBoard);
  opt::text(*update, "--name", p->update.name, "New name to rename the sprint to");
  opt::text(*update, "--start", p->update.start, "New start date as `YYYY-MM-DD` UTC");
  opt::text(*update, "--finish", p->update.finish, "New finish date as `YYYY-MM-DD` UTC");
  opt::flag(*update, "--json", p->update.json, "Emit JSON instead of a status line");

  opt::Arms<SprintCommand> arms{{list, opt::copy_of<SprintCommand>(p, &Parsed::list)},
                                {current, opt::copy_of<SprintCommand>(p, &Parsed::current)},
                                {create, opt::copy_of<SprintCommand>(p, &Parsed::create)},
                                {update, opt::copy_of<SprintCommand>(p, &Parsed::update)}};
  return opt::group_reader<SprintCommand>(group, std::move(arms));
}

}  // namespace vel::commands::sprint
