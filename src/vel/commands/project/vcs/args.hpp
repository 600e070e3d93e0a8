#pragma once
// Argument records of `project vcs`: the VCS processors of a project.

#include <optional>
#include <string>
#include <variant>

namespace vel::commands::project::vcs {

struct ProjectVcsListArgs {
  std::string short_name;
  bool enabled_only = false;
  bool json = false;
};

struct ProjectVcsShowArgs {
  std::string short_name;
  std::string id;
  bool json = false;
};

struct ProjectVcsAddArgs {
  std::string short_name;
  std::string server;
  std::string path;
  std::optional<std::string> branch_spec;
  bool disabled = false;
  bool json = false;
};

struct ProjectVcsUpdateArgs {
  std::string short_name;
  std::string id;
  // Not given, "true" or "false".
  std::optional<bool> enabled;
  std::optional<std::string> path;
  std::optional<std::string> branch_spec;
  bool json = false;
};

struct ProjectVcsDeleteArgs {
  std::string short_name;
  std::string id;
  bool json = false;
};

// One `project vcs` subcommand: list, show, add, update, delete.
using VcsCommand = std::variant<ProjectVcsListArgs, ProjectVcsShowArgs, ProjectVcsAddArgs,
                                ProjectVcsUpdateArgs, ProjectVcsDeleteArgs>;

}  // namespace vel::commands::project::vcs
