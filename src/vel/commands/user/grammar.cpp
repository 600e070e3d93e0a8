/*
 * Declares the me, list and show subcommands on the user group and binds their options into one
 * shared Parsed record. It returns a reader that copies out the chosen subcommand's record as a
 * UserCommand. show takes a required login.
 */
#include "vel/commands/user/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::user {
namespace {

namespace opt = vel::cli::opt;

// Each subcommand writes only its own slot. The shared pointer handed to each arm keeps this
// storage alive as long as the reader.
struct Parsed {
  UserMeArgs me;
  UserListArgs list;
  UserShowArgs show;
};

}  // namespace

std::function<UserCommand()> declare(CLI::App& group) {
  auto p = std::make_shared<Parsed>();
  auto* me = opt::command(group, "me", "Print the user the active token authenticates as");
  opt::flag(*me, "--json", p->me.json, "Emit JSON instead of a one-line summary");
  auto* list = opt::command(group, "list", "List YouTrack users (by query)");
  opt::text(*list, "--query", p->list.query,
            "Optional case-insensitive substring filter on login or full name");
  opt::u32(*list, "--top", p->list.top, "Maximum number of users to return");
  opt::flag(*list, "--json", p->list.json, "Emit JSON instead of a table");
  auto* show = opt::command(group, "show", "Show a single user by login");
  opt::required_text(*show, "login", p->show.login, "");
  opt::flag(*show, "--json", p->show.json, "Emit JSON instead of a key-value listing");
  opt::Arms<UserCommand> arms{{me, opt::copy_of<UserCommand>(p, &Parsed::me)},
                              {list, opt::copy_of<UserCommand>(p, &Parsed::list)},
                              {show, opt::copy_of<UserCommand>(p, &Parsed::show)}};
  return opt::group_reader<UserCommand>(group, std::move(arms));
}

}  // namespace vel::commands::user
