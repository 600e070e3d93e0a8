/*
 * Declares the `vel auth` subcommands and their options on a CLI11 group and returns a reader for
 * whichever one was chosen. Every option writes into one shared Parsed record. Each arm copies its
 * member of that record into the AuthCommand variant, so the reader is only meaningful after a
 * successful parse.
 */
#include "vel/commands/auth/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::auth {
namespace {

namespace opt = vel::cli::opt;

// Holds one argument record per subcommand, all filled in place by the option declarations.
struct Parsed {
  AuthLoginArgs login;
  AuthListArgs list;
  AuthUseArgs use;
  AuthLogoutArgs logout;
  AuthVerifyArgs verify;
};

}  // namespace

std::function<AuthCommand()> declare(CLI::App& group) {
  // The options are given references into *p, and the arms hold the shared_ptr, so the record
  // outlives declare.
  auto p = std::make_shared<Parsed>();
  auto* login = opt::command(group, "login", "Log in to a YouTrack instance and persist the credentials");
  opt::required_text(*login, "--base-url", p->login.base_url,
                     "Base URL of the YouTrack instance (e.g. https://youtrack.example.com)");
  auto* list = opt::command(group, "list", "List configured instances, marking the default");
  opt::flag(*list, "--json", p->list.json, "Emit JSON instead of a table");
  auto* use = opt::command(group, "use", "Switch the default instance (rewrites config.yml)");
  opt::required_text(*use, "name", p->use.name, "");
  auto* logout =
      opt::command(group, "logout", "Remove a configured instance (deletes its config-<name>.yml)");
  opt::text(*logout, "name", p->logout.name, "Instance name to remove (defaults to the active one)");
  opt::flag(*logout, "--force", p->logout.force, "Allow removing the default instance");
  auto* verify = opt::command(group, "verify",
                              "Verify the active token by GET /api/users/me (prints the authenticated user)");
  opt::flag(*verify, "--json", p->verify.json, "Emit JSON instead of a one-line confirmation");
  // Pairs each subcommand app with the copy that turns its member into an AuthCommand;
  // group_reader uses these arms to build the result.
  opt::Arms<AuthCommand> arms{{login, opt::copy_of<AuthCommand>(p, &Parsed::login)},
                              {list, opt::copy_of<AuthCommand>(p, &Parsed::list)},
                              {use, opt::copy_of<AuthCommand>(p, &Parsed::use)},
                              {logout, opt::copy_of<AuthCommand>(p, &Parsed::logout)},
                              {verify, opt::copy_of<AuthCommand>(p, &Parsed::verify)}};
  return opt::group_reader<AuthCommand>(group, std::move(arms));
}

}  // namespace vel::commands::auth
