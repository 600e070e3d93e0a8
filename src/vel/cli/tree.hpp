#pragma once
// The complete command tree of `vel` on a CLI11 app, for the parser and the
// shell-completion generator. Includes CLI11: grammar files only.

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>

#include "vel/cli.hpp"

namespace vel::cli {

struct Tree {
  std::unique_ptr<CLI::App> app;
  // Builds the parsed command line; call only after a successful parse.
  // Throws `velmora::UsageError` where the tree and the readers disagree.
  std::function<Cli()> read;
};

// Builds the root, the global options, the 15 commands and every group's
// subcommands, and applies the rules shared by every command (see cli.cpp).
Tree build_tree();

}  // namespace vel::cli
