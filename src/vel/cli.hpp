#pragma once
// The parsed command line of `vel`: global options and the one top-level
// command. No CLI11 here; the grammar lives in cli.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vel/cli/args.hpp"
#include "vel/commands/article/args.hpp"
#include "vel/commands/issue/args.hpp"
#include "vel/commands/mcp/args.hpp"
#include "vel/commands/sprint/args.hpp"
#include "vel/commands/work/args.hpp"

namespace vel::cli {

using IssueCommands = commands::issue::IssueCommand;
using SprintCommands = commands::sprint::SprintCommand;
using WorkCommands = commands::work::WorkCommand;
using ArticleCommands = commands::article::ArticleCommand;
using McpCommands = commands::mcp::McpCommand;

// The top-level command, in grammar, help and dispatch order.
using Commands = std::variant<AuthCommands,     // auth
                              ListArgs,         // list
                              BoardCommands,    // board
                              SprintCommands,   // sprint
                              IssueCommands,    // issue
                              ConfigCommands,   // config
                              WorkCommands,     // work
                              UserCommands,     // user
                              ProjectCommands,  // project
                              ArticleCommands,  // article
                              OpenArgs,         // open
                              SearchArgs,       // search
                              CompletionsArgs,  // completions
                              VersionArgs,      // version
                              McpCommands>;     // mcp

struct Cli {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> instance;
  bool quiet = false;
  bool dry_run = false;
  std::uint8_t verbose = 0;
  Commands command;
};

// How parsing ended when it produced no command: help or version (status 0,
// text for stdout) or a usage error (status 2, text for stderr).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseResult = std::variant<Cli, ParseExit>;

// Parses the arguments (args[0] is the program path). Reads the environment
// fallbacks VELMORA_CLI_CONFIG and VELMORA_CLI_INSTANCE.
ParseResult parse(const std::vector<std::string>& args);

// The version line's text after "vel ": version, revision and build time.
std::string version_text();

}  // namespace vel::cli
