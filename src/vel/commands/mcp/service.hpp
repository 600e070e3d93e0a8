#pragma once
// `vel mcp service install|uninstall`: `vel mcp serve` as a systemd user
// service. The unit goes to <config home>/systemd/user/velmora-mcp.service;
// its settings and the generated keys go to the 0600 environment file
// <config home>/velmora-cli/mcp.env, which the unit reads. systemctl is run
// from PATH with --user.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vel/commands/mcp/args.hpp"
#include "vel/context.hpp"

namespace vel::commands::mcp::service {

inline constexpr const char* kUnitName = "velmora-mcp.service";

struct Paths {
  std::filesystem::path unit_file;
  std::filesystem::path env_file;
};

// From $XDG_CONFIG_HOME, else $HOME/.config.
Paths paths();

using Settings = std::vector<std::pair<std::string, std::string>>;

// The unit: runs `<executable> mcp serve` with the environment file and the
// bind address, restarts on failure, starts with the user's session. Each
// value is written the way systemd reads that setting (specifiers escaped,
// quoted where the setting unquotes); a value systemd would read as
// something else (a relative path, a `..` component, control characters,
// invalid UTF-8, ...) throws velmora::Error naming it.
std::string unit_text(const std::filesystem::path& executable, const std::filesystem::path& env_file,
                      const std::string& bind_addr);

// One KEY="value" line per setting, quoted for systemd's environment files.
std::string env_file_text(const Settings& settings);

// The values of an environment file written by `env_file_text`.
Settings parse_env_file(const std::string& text);

// Writes the unit and the environment file (keeping the keys of an existing
// one), reloads the user manager and, unless --no-start, enables and starts
// the service. Under --dry-run only says what it would do.
void install(const InstallArgs& args, Context& ctx);

// Stops and disables the service and removes the unit; with --purge the
// environment file too. Under --dry-run only says what it would do.
void uninstall(const UninstallArgs& args, Context& ctx);

}  // namespace vel::commands::mcp::service
