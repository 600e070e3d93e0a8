#pragma once
// The command tree as the completion scripts see it, and the script
// generators. The tree is read from the parser's own tree (completions.cpp),
// so every command, subcommand and option is listed exactly once, there.

#include <string>
#include <vector>

#include "vel/commands/completions/args.hpp"

namespace vel::commands::completions {

struct OptionSpec {
  std::vector<std::string> shorts;  // without '-': "q"
  std::vector<std::string> longs;   // without "--": "query"
  std::string help;
  bool takes_value = false;
  std::vector<std::string> choices;  // a fixed list of values, else empty

  // Every spelling: "-q", "--query".
  std::vector<std::string> spellings() const;
};

struct CommandSpec {
  std::string name;
  std::string about;
  // The options accepted here: its own, then those of its ancestors that
  // reach it (global options), minus names it declares itself.
  std::vector<OptionSpec> options;
  // Values offered for the positional arguments (a fixed list), else empty.
  std::vector<std::string> positional_choices;
  std::vector<CommandSpec> subcommands;
};

// The completion script of `shell` for the command tree `root`.
std::string generate(Shell shell, const CommandSpec& root);

std::string generate_bash(const CommandSpec& root);
std::string generate_zsh(const CommandSpec& root);
std::string generate_fish(const CommandSpec& root);
std::string generate_elvish(const CommandSpec& root);
std::string generate_powershell(const CommandSpec& root);

}  // namespace vel::commands::completions
