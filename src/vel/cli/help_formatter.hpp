#pragma once
// The help layout of every `vel` command (CLI11's, with the inherited global
// options listed, positionals by their value names and the values of fixed
// lists spelled out). Only the root grammar sets it; subcommands inherit it.

#include <memory>

namespace CLI {
class Formatter;
}

namespace vel::cli {

std::shared_ptr<CLI::Formatter> make_help_formatter();

}  // namespace vel::cli
