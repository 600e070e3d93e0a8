/*
 * Builds the `vel project vcs` grammar: five subcommands, each binding its positionals and options
 * to its own field of a shared Parsed record. The optional fields of add and update stay empty
 * unless given, and --enabled accepts only the words true and false. The arms tie each subcommand
 * app to a copy of its record as a VcsCommand alternative, and group_reader turns them into the
 * returned reader.
 */
#include "vel/commands/project/vcs/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::project::vcs {
namespace {

namespace opt = vel::cli::opt;

// Shared help texts: kId for the id positional of show, update and delete, kConfirmationJson for
// the --json flag of add, update and delete.
constexpr const char* kId = "Server-side processor id (from `vcs list`)";
constexpr const char* kConfirmationJson = "Emit JSON instead of a one-line confirmation";

struct Parsed {
  ProjectVcsListArgs list;
  ProjectVcsShowArgs show;
  ProjectVcsAddArgs add;
  ProjectVcsUpdateArgs update;
  // Named del because delete is a C++ keyword.
  ProjectVcsDeleteArgs del;
};

}  // namespace

std::function<VcsCommand()> declare(CLI::App& group) {
  auto p = std::make_shared<Parsed>();

  auto* list = opt::command(group, "list", "List VCS processors (id, server, path, enabled, type)");
  opt::required_text(*list, "short_name", p->list.short_name, "");
  opt::flag(*list, "--enabled-only", p->list.enabled_only, "Hide disabled processors (default: show all)");
  opt::flag(*list, "--json", p->list.json, "Emit JSON instead of a table");

  auto* show = opt::command(group, "show", "Show every setting of one processor by id");
  opt::required_text(*show, "short_name", p->show.short_name, "");
  opt::required_text(*show, "id", p->show.id, kId);
  opt::flag(*show, "--json", p->show.json, "Emit JSON instead of a key-value listing");

  auto* add = opt::command(group, "add", "Add a Gitea/Forgejo processor referencing an existing VCS server");
  opt::required_text(*add, "short_name", p->add.short_name, "");
  opt::required_text(*add, "--server", p->add.server, "URL of an existing globally-configured VCS server");
  opt::required_text(*add, "--path", p->add.path, "Repository path (e.g. owner/repo)");
  // Left as std::nullopt when not given, so the dry-run payload omits branchSpecification instead
  // of sending an empty value.
  opt::text(*add, "--branch-spec", p->add.branch_spec, "Branch specification (e.g. \"+:refs/heads/*\")");
  opt::flag(*add, "--disabled", p->add.disabled, "Create the processor disabled (default: enabled)");
  opt::flag(*add, "--json", p->add.json, kConfirmationJson);

  auto* update = opt::command(group, "update", "Update a processor's enabled / path / branch spec");
  opt::required_text(*update, "short_name", p->update.short_name, "");
  opt::required_text(*update, "id", p->update.id, kId);
  // Only "true" and "false" map to a bool; without the option the optional stays empty, so the
  // dry-run payload of update leaves enabled out. type_name sets the placeholder shown in help.
  opt::choice(*update, "--enabled", p->update.enabled, opt::Choices<bool>{{"true", true}, {"false", false}},
              "Toggle whether the processor is enabled")
      ->type_name("ENABLED");
  opt::text(*update, "--path", p->update.path, "New repository path");
  opt::text(*update, "--branch-spec", p->update.branch_spec, "New branch specification");
  opt::flag(*update, "--json", p->update.json, kConfirmationJson);

  auto* del = opt::command(group, "delete", "Delete a processor by id");
  opt::required_text(*del, "short_name", p->del.short_name, "");
  opt::required_text(*del, "id", p->del.id, kId);
  opt::flag(*del, "--json", p->del.json, kConfirmationJson);

  opt::Arms<VcsCommand> arms{{list, opt::copy_of<VcsCommand>(p, &Parsed::list)},
                             {show, opt::copy_of<VcsCommand>(p, &Parsed::show)},
                             {add, opt::copy_of<VcsCommand>(p, &Parsed::add)},
                             {update, opt::copy_of<VcsCommand>(p, &Parsed::update)},
                             {del, opt::copy_of<VcsCommand>(p, &Parsed::del)}};
  return opt::group_reader<VcsCommand>(group, std::move(arms));
}

}  // namespace vel::commands::project::vcs
