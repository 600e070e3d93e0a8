/*
 * Declares show, check and update under the version group, where a subcommand is optional, and
 * returns a reader that yields VersionArgs. That record has no command when none was chosen, and
 * otherwise holds the chosen arm's record. Only update has options, so they bind straight into a
 * shared UpdateArgs that its arm copies out. The show and check arms build fresh empty records.
 */
#include "vel/commands/version/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::version {
namespace {

namespace opt = vel::cli::opt;

}  // namespace

std::function<VersionArgs()> declare(CLI::App& version) {
  auto p = std::make_shared<UpdateArgs>();
  auto* show =
      opt::command(version, "show", "Print the version banner (default when no subcommand is given)");
  auto* check = opt::command(version, "check",
                             "Query the Generic Package registry for whether a newer build is available");
  auto* update =
      opt::command(version, "update", "Replace the running binary with the latest build on its train");
  // u aliases the shared record, so the options bound through it fill the same object that the
  // update arm later copies.
  auto& u = *p;
  opt::text(*update, "--url", u.url,
            "Override the package base URL baked at build time via `VELMORA_CLI_UPDATE_URL`");
  opt::choice(*update, "--train", u.train,
              opt::Choices<Train>{
                  {"release", Train::release,
                   "Tagged `v<semver>` releases; updates to the highest published release"},
                  {"latest", Train::latest, "The moving `latest` build published on every `main` push"}},
              "Override which release train to pull from; defaults to the train this binary was built on");
  opt::flag(*update, "--dry-run", u.dry_run, "Print what would happen without downloading or replacing");
  opt::flag(*update, "--force", u.force,
            "Download and replace even when the remote build is not newer than the running binary");
  opt::subcommand_optional(version);
  opt::Arms<VersionCommand> arms{{show, [] { return VersionCommand{VersionShowArgs{}}; }},
                                 {check, [] { return VersionCommand{VersionCheckArgs{}}; }},
                                 {update, [p] { return VersionCommand{*p}; }}};
  // The reader captures the version app by reference, so that app must outlive the returned
  // function. The moved-in arms hold the shared UpdateArgs alive.
  return [&version, arms = std::move(arms)] {
    // With no subcommand selected, plain `vel version` becomes a record with no command, which the
    // header defines as show.
    if (opt::selected(version) == nullptr) return VersionArgs{};
    return VersionArgs{opt::read_arm(version, arms)};
  };
}

}  // namespace vel::commands::version
