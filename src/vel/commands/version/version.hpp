#pragma once
// `vel version`: the version banner and the update check.

#include <iosfwd>
#include <optional>
#include <string>

#include "vel/commands/version/args.hpp"
#include "vel/commands/version/semver.hpp"
#include "vel/context.hpp"

namespace vel::commands::version {

// `vel version [show|check|update]`; no subcommand shows the banner. Needs
// no configuration.
void run(const VersionArgs& args, Context& ctx);

// Prints "vel <long version>" and, unless quiet, the hint to `version check`.
void show(std::ostream& out, bool quiet);

namespace check {

// Looks up the highest published release and prints whether it is newer
// than the running build. An unreachable or unreadable registry is reported
// on `out` and is not a failure; only a running version that is not a
// semantic version is.
void run(std::ostream& out);

// The message for the running version and the highest published one.
std::string describe(const Semver& running, const std::optional<Semver>& latest);

}  // namespace check

}  // namespace vel::commands::version
