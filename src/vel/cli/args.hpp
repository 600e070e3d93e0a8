/*
 * Each group's subcommands are separate structs joined in one std::variant per group, so a group's
 * record holds exactly one subcommand's arguments, while a command without subcommands is a single
 * struct. The grammar binds fields by reference, so a field keeps the default written here unless
 * its argument is given, and an optional field stays empty when absent. The project group nests
 * the vcs group as one more alternative of its variant.
 */
#pragma once
// Argument records of the shell's own commands (auth, list, board, config,
// user, project, open, search, completions, version). Plain data: the grammar
// (cli.cpp) fills them, the runners read them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vel/commands/project/vcs/args.hpp"

namespace vel::cli {

// auth
struct AuthLoginArgs {
  std::string base_url;
};
struct AuthListArgs {
  bool json = false;
};
struct AuthUseArgs {
  std::string name;
};
struct AuthLogoutArgs {
  // Optional, so a logout with no name is told apart from any given name.
  std::optional<std::string> name;
  bool force = false;
};
struct AuthVerifyArgs {
  bool json = false;
};
using AuthCommands = std::variant<AuthLoginArgs, AuthListArgs, AuthUseArgs, AuthLogoutArgs, AuthVerifyArgs>;

// list
enum class ListGroupBy { project, none };

struct ListArgs {
  std::optional<std::string> sprint;
  std::optional<std::string> assignee;
  std::optional<std::string> issue_type;
  std::optional<std::string> query;
  // Both paging values stay empty when not given, unlike `UserListArgs::top`.
  std::optional<std::uint32_t> top;
  std::optional<std::uint32_t> skip;
  bool all = false;
  bool include_resolved = false;
  // Grouping by project is what a runner sees when no grouping is chosen.
  ListGroupBy group_by = ListGroupBy::project;
  bool custom_fields = false;
  bool json = false;
};

// board
struct BoardListArgs {
  bool json = false;
};
using BoardCommands = std::variant<BoardListArgs>;

// config
struct ConfigSetArgs {
  std::string key;
  std::string value;
};
struct ConfigViewArgs {};
struct ConfigShowArgs {};
using ConfigCommands = std::variant<ConfigSetArgs, ConfigViewArgs, ConfigShowArgs>;

// user
struct UserMeArgs {
  bool json = false;
};
struct UserListArgs {
  std::optional<std::string> query;
  // A plain integer with a default, so the grammar's integer helper shows 50 in help.
  std::uint32_t top = 50;
  bool json = false;
};
struct UserShowArgs {
  std::string login;
  bool json = false;
};
using UserCommands = std::variant<UserMeArgs, UserListArgs, UserShowArgs>;

// project
struct ProjectListArgs {
  bool json = false;
};
struct ProjectShowArgs {
  std::string short_name;
  bool json = false;
};
struct ProjectStatesArgs {
  std::string short_name;
  bool json = false;
};
using ProjectCommands =
    std::variant<ProjectListArgs, ProjectShowArgs, ProjectStatesArgs, commands::project::vcs::VcsCommand>;

// open
struct OpenArgs {
  std::string issue_id;
  bool browser = false;
};

// search
struct SearchArgs {
  // Every query word in command-line order; joining them is left to the runner.
  std::vector<std::string> query;
  std::optional<std::uint32_t> top;
  bool json = false;
};

// completions
enum class Shell { bash, elvish, fish, powershell, zsh };

struct CompletionsArgs {
  // Starts at bash, so a `choice` declared over this field shows bash as its default.
  Shell shell = Shell::bash;
};

// version
enum class Train { release, latest };

struct VersionShowArgs {};
struct VersionCheckArgs {};
struct UpdateArgs {
  std::optional<std::string> url;
  // Empty unless a train is named; the runner picks when it is absent.
  std::optional<Train> train;
  bool dry_run = false;
  bool force = false;
};
using VersionCommands = std::variant<VersionShowArgs, VersionCheckArgs, UpdateArgs>;

// `vel version` with or without a subcommand (absent means show).
struct VersionArgs {
  std::optional<VersionCommands> command;
};

}  // namespace vel::cli
