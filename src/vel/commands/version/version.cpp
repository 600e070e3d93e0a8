/*
 * Serves `vel version` and its subcommands: run dispatches on the parsed subcommand to show,
 * check::run or update::run. check::run parses the running package version, asks the default
 * registry for the latest published one and lets describe phrase the comparison.
 */
#include "vel/commands/version/version.hpp"

#include <fmt/format.h>

#include <ostream>
#include <variant>

#include "common/error.hpp"
#include "vel/build_info.hpp"
#include "vel/commands/version/registry.hpp"
#include "vel/commands/version/update.hpp"
#include "vel/overload.hpp"

namespace vel::commands::version {

void show(std::ostream& out, bool quiet) {
  out << "vel " << build::long_version() << '\n';
  if (!quiet) out << "Check for a new version with `vel version check`\n";
}

namespace check {

std::string describe(const Semver& running, const std::optional<Semver>& latest) {
  // Only a strictly higher release counts as new; an absent, equal or lower one reads as up to
  // date.
  if (latest && *latest > running) {
    return fmt::format("New version available: {} (running: {})\nRun `vel version update` to install.",
                       latest->to_string(), running.to_string());
  }
  return fmt::format("Up to date (running: {}).", running.to_string());
}

void run(std::ostream& out) {
  const std::string package_version = build::package_version();
  const auto running = parse_published_version(package_version);
  if (!running) throw velmora::Error(fmt::format("running version {} is not valid semver", package_version));

  std::optional<Semver> latest;
  try {
    // Any exception from the lookup is caught, its chain joined with ": " and printed, and the
    // command then returns normally.
    latest = fetch_latest_version(build::default_update_url());
  } catch (const std::exception& e) {
    std::string chain;
    for (const auto& message : velmora::error_chain(e)) {
      if (!chain.empty()) chain += ": ";
      chain += message;
    }
    out << "Could not check for updates from the package registry: " << chain << '\n';
    return;
  }
  out << describe(*running, latest) << '\n';
}

}  // namespace check

void run(const VersionArgs& args, Context& ctx) {
  // With no subcommand the banner is shown, exactly as with `show`.
  if (!args.command) return show(ctx.out, ctx.quiet);
  std::visit(Overload{
                 [&](const VersionShowArgs&) { show(ctx.out, ctx.quiet); },
                 [&](const VersionCheckArgs&) { check::run(ctx.out); },
                 [&](const UpdateArgs& update_args) { update::run(update_args, ctx); },
             },
             *args.command);
}

}  // namespace vel::commands::version
