// Colours of help and usage errors on a terminal.

#include <gtest/gtest.h>

#include <string>

#include "vel/cli/style.hpp"

namespace vel::cli {
namespace {

const std::string H = "\x1b[1;36m", E = "\x1b[1;31m", L = "\x1b[32m", I = "\x1b[31m", R = "\x1b[0m";

// Each row pairs plain help text with its styled form. Rows where both are equal pin down text
// that must stay uncoloured: descriptions, placeholders such as NAME or SPRINT, REQUIRED, and the
// version line.
TEST(CliStyle, HelpHeadingsBoldCyanLiteralsGreenPlaceholdersPlain) {
  struct Row {
    std::string plain, styled;
  };
  // Indented lines are styled only on their leading option or subcommand name, or on the listed
  // value before the colon. The padding after it is copied unchanged, so column alignment
  // survives.
  for (const auto& row : std::vector<Row>{
           {"Usage: vel auth use [OPTIONS] NAME\n",
            H + "Usage:" + R + " " + L + "vel auth use" + R + " [OPTIONS] NAME\n"},
           {"Usage: vel [OPTIONS] SUBCOMMAND\n",
            H + "Usage:" + R + " " + L + "vel" + R + " [OPTIONS] SUBCOMMAND\n"},
           {"Options:\n", H + "Options:" + R + "\n"},
           {"Global Options:\n", H + "Global Options:" + R + "\n"},
           {"Switch the default instance (rewrites config.yml)\n",
            "Switch the default instance (rewrites config.yml)\n"},
           {"Options:\n  -s,--sprint SPRINT Excludes: --query\n                              Sprint name\n",
            H + "Options:" + R + "\n  " + L + "-s,--sprint" + R +
                " SPRINT Excludes: --query\n                              Sprint name\n"},
           {"Subcommands:\n  login                       Log in\n",
            H + "Subcommands:" + R + "\n  " + L + "login" + R + "                       Log in\n"},
           {"Positionals:\n  NAME REQUIRED\n", H + "Positionals:" + R + "\n  NAME REQUIRED\n"},
           {"                                - none:    Preserve order\n",
            "                                - " + L + "none" + R + ":    Preserve order\n"},
           {"Positionals:\n  SHELL REQUIRED   Shell [possible values: bash, zsh]\n",
            H + "Positionals:" + R + "\n  SHELL REQUIRED   Shell [possible values: " + L + "bash" + R + ", " +
                L + "zsh" + R + "]\n"},
           {"vel 0.10.0 (e1de9e6fcf8b, built 2026-07-05T22:07:04Z)\n",
            "vel 0.10.0 (e1de9e6fcf8b, built 2026-07-05T22:07:04Z)\n"},
       }) {
    // Streaming the plain text makes a failing row name itself.
    EXPECT_EQ(styled_help(row.plain), row.styled) << row.plain;
  }
}

TEST(CliStyle, ErrorLabelBoldRedInvalidValueRedHintGreen) {
  // In an error, only the quoted value after "invalid value" gets I. Each listed possible value
  // and the quoted hint command get L, as in help.
  EXPECT_EQ(styled_error("error: --group-by: invalid value 'x' [possible values: project, none]\n\n"
                         "For more information, try 'vel list --help'.\n"),
            E + "error:" + R + " --group-by: invalid value '" + I + "x" + R + "' [possible values: " + L +
                "project" + R + ", " + L + "none" + R + "]\n\nFor more information, try '" + L +
                "vel list --help" + R + "'.\n");
}

}  // namespace
}  // namespace vel::cli
