/*
 * Turns the parser's CLI11 app tree into the CommandSpec tree that the generators consume, then
 * prints the script for the chosen shell. read_app visits one app: it collects its visible options
 * and positional choices, merges in the options inherited from its ancestors, and then recurses
 * into each subcommand with the set of options that reach it. Only the root call starts with an
 * empty inherited list.
 */
#include "vel/commands/completions/completions.hpp"

#include <algorithm>
#include <ostream>

#include "vel/cli/options.hpp"
#include "vel/cli/tree.hpp"

namespace vel::commands::completions {
namespace {

// The fixed values of an argument that takes one of a list.
std::vector<std::string> choices_of(const CLI::Option& option) {
  // Empty when the option has no listed values, so free-form arguments offer no choices.
  std::vector<std::string> values;
  if (const auto* listed = cli::opt::listed_values(option)) {
    for (const auto& v : *listed) values.push_back(v.name);
  }
  return values;
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

CommandSpec read_app(const CLI::App& app, const std::vector<OptionSpec>& inherited, bool is_root) {
  CommandSpec spec;
  spec.name = app.get_name();
  spec.about = app.get_description();
  std::vector<OptionSpec> own;
  for (const CLI::Option* option : app.get_options()) {
    // An option with an empty group is treated as hidden and never appears in any script.
    if (option->get_group().empty()) continue;  // hidden
    if (option->get_positional()) {
      // The choices of every positional of this app are merged into one list, in declaration
      // order.
      for (auto& choice : choices_of(*option)) spec.positional_choices.push_back(std::move(choice));
      continue;
    }
    OptionSpec o;
    o.shorts = option->get_snames();
    o.longs = option->get_lnames();
    o.help = option->get_description();
    // An option whose maximum expected count is zero is a flag; only options that take a value get
    // a choice list.
    o.takes_value = option->get_expected_max() != 0;
    if (o.takes_value) o.choices = choices_of(*option);
    own.push_back(std::move(o));
  }
  std::vector<std::string> own_shorts, own_longs;
  for (const auto& o : own) {
    own_shorts.insert(own_shorts.end(), o.shorts.begin(), o.shorts.end());
    own_longs.insert(own_longs.end(), o.longs.begin(), o.longs.end());
  }
  // A subcommand's own argument wins over a global one of the same name.
  std::vector<OptionSpec> reaching;
  // Each inherited option is copied, so trimming its names leaves the caller's list untouched.
  // Example: an inherited -v/--verbose and an own -v give an inherited entry of just --verbose; if
  // every name is shadowed, the entry is dropped.
  for (auto o : inherited) {
    std::erase_if(o.shorts, [&](const std::string& s) { return contains(own_shorts, s); });
    std::erase_if(o.longs, [&](const std::string& l) { return contains(own_longs, l); });
    if (!o.shorts.empty() || !o.longs.empty()) reaching.push_back(std::move(o));
  }
  spec.options = own;
  spec.options.insert(spec.options.end(), reaching.begin(), reaching.end());

  // What reaches the subcommands: everything here but help and version,
  // which each command has (or lacks) on its own.
  std::vector<OptionSpec> passed;
  for (const auto& o : own) {
    // --help is never passed down, and --version is withheld only when declared on the root; a
    // subcommand's own --version would still pass to its children.
    if (contains(o.longs, "help") || (is_root && contains(o.longs, "version"))) continue;
    passed.push_back(o);
  }
  passed.insert(passed.end(), reaching.begin(), reaching.end());
  // The always-true filter returns every subcommand, and each one inherits `passed`: this app's
  // own options plus those that reached it.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    spec.subcommands.push_back(read_app(*sub, passed, false));
  }
  return spec;
}

}  // namespace

CommandSpec command_tree() {
  auto tree = cli::build_tree();
  // The root starts with no inherited options.
  return read_app(*tree.app, {}, true);
}

void run(const CompletionsArgs& args, Context& ctx) {
  ctx.out << generate(args.shell, command_tree());
}

}  // namespace vel::commands::completions
