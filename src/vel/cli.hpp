#pragma once
// The parsed command line of `vel`: global options and the one top-level
// command. No CLI11 here; the root grammar lives in cli.cpp, each group's in
// commands/<group>/grammar.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vel/commands/article/args.hpp"
#include "vel/commands/auth/args.hpp"
#include "vel/commands/board/args.hpp"
#include "vel/commands/completions/args.hpp"
#include "vel/commands/config/args.hpp"
#include "vel/commands/issue/args.hpp"
#include "vel/commands/list/args.hpp"
#include "vel/commands/mcp/args.hpp"
#include "vel/commands/open/args.hpp"
#include "vel/commands/project/args.hpp"
#include "vel/commands/search/args.hpp"
#include "vel/commands/sprint/args.hpp"
#include "vel/commands/user/args.hpp"
#include "vel/commands/version/args.hpp"
#include "vel/commands/work/args.hpp"

namespace vel::cli {

// The top-level command, in grammar, help and dispatch order: the record of
// one group's subcommand, or of a command without subcommands.
using Commands = std::variant<commands::auth::AuthCommand,             // auth
                              commands::list::ListArgs,                // list
                              commands::board::BoardCommand,           // board
                              commands::sprint::SprintCommand,         // sprint
                              commands::issue::IssueCommand,           // issue
                              commands::config::ConfigCommand,         // config
                              commands::work::WorkCommand,             // work
                              commands::user::UserCommand,             // user
                              commands::project::ProjectCommand,       // project
                              commands::article::ArticleCommand,       // article
                              commands::open::OpenArgs,                // open
                              commands::search::SearchArgs,            // search
                              commands::completions::CompletionsArgs,  // completions
                              commands::version::VersionArgs,          // version
                              commands::mcp::McpCommand>;              // mcp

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
