// The completion scripts of `vel completions` loaded into real bash, zsh and
// fish: completing a command word and the subcommands of a group.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "e2e/tracker_cli.hpp"
#include "vel/commands/completions/completions.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Splits on newlines and keeps only non-empty lines, so a trailing newline or an empty COMPREPLY
// adds no "" entry; empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The first tab-separated field of each line (fish prints "word\tdescription").
std::vector<std::string> words_of(const std::string& text) {
  auto lines = lines_of(text);
  // find returns npos on a line without a tab, and substr(0, npos) keeps the whole line, so plain
  // one-word lines pass through unchanged.
  for (auto& line : lines) line = line.substr(0, line.find('\t'));
  return lines;
}

// Reads the same command tree the completion scripts are generated from, so the expected names
// follow the CLI; an empty list comes back when no top-level command is named "issue".
std::vector<std::string> issue_subcommands() {
  auto tree = vel::commands::completions::command_tree();
  for (const auto& c : tree.subcommands) {
    if (c.name != "issue") continue;
    std::vector<std::string> names;
    for (const auto& s : c.subcommands) names.push_back(s.name);
    return names;
  }
  return {};
}

class CompletionsE2E : public TrackerCli {
 protected:
  // Each script lands at $HOME/vel.<shell>, the path script() rebuilds, so every driver sources
  // exactly what `vel completions` printed; an ASSERT failure stops SetUp at the first failing
  // shell.
  void SetUp() override {
    for (const char* shell : {"bash", "zsh", "fish"}) {
      auto r = vel({"completions", shell});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      write_file(home.path() / (std::string("vel.") + shell), r.out);
    }
  }
  std::string script(const std::string& shell) const { return (home.path() / ("vel." + shell)).string(); }

  ProcessResult shell(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    // A minimal environment: HOME is the temporary home, so no rc file of the machine's user is
    // read.
    options.env = {{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
    options.cwd = home.path();
    return run_process(options);
  }

  // The driver fakes bash's completion variables: a trailing space appends an empty word, so "vel
  // issue " gives COMP_WORDS=(vel issue ''), COMP_CWORD=2, and _vel is called with current word ''
  // and previous word "issue"; COMPREPLY is then printed one match per line.
  std::vector<std::string> bash(const std::string& line) {
    const std::string driver =
        "source \"$1\"\n"
        "read -ra COMP_WORDS <<< \"$2\"\n"
        "[[ \"$2\" == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=\"$2\"; COMP_POINT=${#COMP_LINE}\n"
        "_vel vel \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // The "bash" argument after the driver becomes $0, so the script path and the typed line
    // arrive as $1 and $2.
    auto r = shell({"/bin/bash", "--norc", "--noprofile", "-c", driver, "bash", script("bash"), line});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines_of(r.out);
  }

  // An interactive zsh on a pseudo-terminal with the completion system on:
  // the line is typed and TAB pressed; every match the completion system
  // is offered is recorded.
  std::vector<std::string> zsh(const std::string& line) {
    // The compadd wrapper appends matches to $out/hits, except for calls with -O, -A or -D before
    // the -/-- separator, which only fill arrays; comppostfuncs runs __done after completion,
    // which creates $out/done. The wait polls 200 times at 0.05 s, about 10 s, and "no completion
    // ran" on stderr fails the empty-stderr check below.
    const std::string driver = R"ZSH(
zmodload zsh/zpty
out=$(mktemp -d)
zpty z zsh -f -i
zpty -w z "PS1=''; autoload -Uz compinit; compinit -u -d $out/dump; source ${(q)1}"
zpty -w z "compadd() { if [[ \${@[1,(i)(-|--)]} == *-(O|A|D)\\ * ]]; then builtin compadd \"\$@\"; return; fi; local -a hits; builtin compadd -A hits \"\$@\"; print -rl -- \$hits >> $out/hits; builtin compadd \"\$@\"; }"
zpty -w z "__done() { : > $out/done }; bindkey '^I' complete-word"
zpty -w z "compprefuncs=(); zstyle ':completion:*' list-prompt ''"
zpty -w z "zle-line-init() { comppostfuncs=(__done) }; zle -N zle-line-init"
zpty -w z ""
sleep 0.3
zpty -w -n z "$2"$'\t'
for i in {1..200}; do [[ -e $out/done ]] && break; sleep 0.05; done
[[ -e $out/done ]] || print -u2 "no completion ran"
[[ -e $out/hits ]] && cat $out/hits
zpty -d z
rm -rf $out
)ZSH";
    // -f skips zsh's startup files for the outer shell as well.
    auto r = shell({"/usr/bin/zsh", "-f", "-c", driver, "zsh", script("zsh"), line});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return lines_of(r.out);
  }

  std::vector<std::string> fish(const std::string& line) {
    // `complete -C<line>` prints the candidates fish would offer for that command line, each with
    // a tab and a description that words_of strips.
    auto r = shell(
        {"/usr/bin/fish", "--no-config", "-c", "source $argv[1]; complete -C$argv[2]", script("fish"), line});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return words_of(r.out);
  }
};

// EXPECT_EQ where the candidate list must be exact, IsSupersetOf where extra candidates are
// allowed; the --instance line checks that a global option and its value before the command word
// do not disturb command-word completion.
TEST_F(CompletionsE2E, Bash) {
  EXPECT_EQ(bash("vel iss"), (std::vector<std::string>{"issue"}));
  EXPECT_THAT(bash("vel issue "), IsSupersetOf(issue_subcommands()));
  EXPECT_EQ(bash("vel --instance work iss"), (std::vector<std::string>{"issue"}));
  EXPECT_EQ(bash("vel list --group-by "), (std::vector<std::string>{"project", "none"}));
  EXPECT_THAT(bash("vel list --q"), IsSupersetOf({"--query", "--quiet"}));
  EXPECT_THAT(bash("vel list -"), Not(Contains("--all")));
  EXPECT_EQ(bash("vel completions z"), (std::vector<std::string>{"zsh"}));
  EXPECT_EQ(bash("vel project vcs update --enabled "), (std::vector<std::string>{"true", "false"}));
}

TEST_F(CompletionsE2E, Zsh) {
  EXPECT_THAT(zsh("vel iss"), Contains("issue"));
  // Recording every offered match would include "list" if the prefix "iss" were not applied.
  EXPECT_THAT(zsh("vel iss"), Not(Contains("list")));
  EXPECT_THAT(zsh("vel issue "), IsSupersetOf(issue_subcommands()));
  EXPECT_THAT(zsh("vel list --group-by "), IsSupersetOf({"project", "none"}));
}

TEST_F(CompletionsE2E, Fish) {
  EXPECT_EQ(fish("vel iss"), (std::vector<std::string>{"issue"}));
  EXPECT_THAT(fish("vel issue "), IsSupersetOf(issue_subcommands()));
  EXPECT_THAT(fish("vel list --group-by "), IsSupersetOf({"project", "none"}));
  EXPECT_THAT(fish("vel mcp allowlist add --data"), Contains("--database-url"));
}

// elvish and powershell scripts are only generated, not loaded into a shell; each must exit 0 and
// name both the issue and allowlist commands.
TEST_F(CompletionsE2E, EveryShellNeedsNoConfiguration) {
  for (const char* shell : {"bash", "elvish", "fish", "powershell", "zsh"}) {
    auto r = vel({"completions", shell});
    EXPECT_EQ(r.exit_code, 0) << shell << r.err;
    EXPECT_NE(r.out.find("issue"), std::string::npos) << shell;
    EXPECT_NE(r.out.find("allowlist"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace velmora::testing
