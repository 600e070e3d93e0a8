#pragma once
// Helpers that every grammar file uses to declare arguments on a CLI11 app.
//
// They enforce the command-line rules CLI11 does not: a single-value option or
// a flag given twice is a usage error, a flag never takes a value
// (`--json=false` is refused after parsing, see cli.cpp), and integers are
// decimal only (no hex, octal, blanks, '+', or negative wrap into unsigned).
//
// A name without a leading '-' declares a positional argument ("name"),
// otherwise an option ("-q,--query"). The value name shown in help is the
// argument id in capitals (`--issue-type` -> ISSUE_TYPE), or `value_name`.
//
// Include this header (and CLI11) only from grammar files: CLI11 is slow to
// compile.

#include <CLI/CLI.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vel::cli::opt {

// A flag: true when given. Given twice or with `=value`: usage error.
CLI::Option* flag(CLI::App& app, const std::string& names, bool& out, const std::string& help);

// Texts. `out` stays absent (or keeps its default) when not given.
CLI::Option* text(CLI::App& app, const std::string& names, std::optional<std::string>& out,
                  const std::string& help);
// A text with a default (the current value of `out`, shown in help).
CLI::Option* text(CLI::App& app, const std::string& names, std::string& out, const std::string& help);
// A required text.
CLI::Option* required_text(CLI::App& app, const std::string& names, std::string& out,
                           const std::string& help);
// Every value given, in command-line order. An option may be repeated
// (`--tag a --tag b`); a positional list takes every remaining word.
CLI::Option* texts(CLI::App& app, const std::string& names, std::vector<std::string>& out,
                   const std::string& help);

// Paths (kept exactly as typed).
CLI::Option* path(CLI::App& app, const std::string& names, std::optional<std::filesystem::path>& out,
                  const std::string& help);
CLI::Option* required_path(CLI::App& app, const std::string& names, std::filesystem::path& out,
                           const std::string& help);

// Decimal integers. The overloads taking a plain integer have a default: the
// current value of `out`, shown in help.
CLI::Option* u32(CLI::App& app, const std::string& names, std::optional<std::uint32_t>& out,
                 const std::string& help);
CLI::Option* u32(CLI::App& app, const std::string& names, std::uint32_t& out, const std::string& help);
CLI::Option* u64(CLI::App& app, const std::string& names, std::optional<std::uint64_t>& out,
                 const std::string& help);
CLI::Option* u64(CLI::App& app, const std::string& names, std::uint64_t& out, const std::string& help);
CLI::Option* i64(CLI::App& app, const std::string& names, std::optional<std::int64_t>& out,
                 const std::string& help);
CLI::Option* i64(CLI::App& app, const std::string& names, std::int64_t& out, const std::string& help);

// One value of a fixed list, matched exactly and case-sensitively; help lists
// the values in the given order, each with its help text when it has one.
template <class E>
struct Choice {
  std::string name;
  E value;
  std::string help = {};
};
template <class E>
using Choices = std::vector<Choice<E>>;

// A value of a fixed list as help and the completion scripts show it.
struct ListedValue {
  std::string name;
  std::string help;
};

CLI::Option* choice_index(CLI::App& app, const std::string& names, const std::vector<ListedValue>& values,
                          std::function<void(std::size_t)> store, const std::string& help);

// The values `option` accepts when it takes one of a fixed list, else null.
const std::vector<ListedValue>* listed_values(const CLI::Option& option);

template <class E>
std::vector<ListedValue> listed(const Choices<E>& choices) {
  std::vector<ListedValue> values;
  for (const auto& c : choices) values.push_back({c.name, c.help});
  return values;
}

template <class E>
CLI::Option* choice(CLI::App& app, const std::string& names, std::optional<E>& out, Choices<E> choices,
                    const std::string& help) {
  auto values = listed(choices);
  return choice_index(app, names, values, [&out, choices](std::size_t i) { out = choices[i].value; }, help);
}

// With a default: the current value of `out`.
template <class E>
CLI::Option* choice(CLI::App& app, const std::string& names, E& out, Choices<E> choices,
                    const std::string& help) {
  auto values = listed(choices);
  std::string current;
  for (const auto& c : choices) {
    if (c.value == out) current = c.name;
  }
  auto* o =
      choice_index(app, names, values, [&out, choices](std::size_t i) { out = choices[i].value; }, help);
  if (!current.empty()) o->default_str(current);
  return o;
}

// Adds a subcommand with its about text. Nested groups need nothing else:
// every command with subcommands requires one, gets a `help` subcommand and
// prints its help on stderr (exit 2) when given no argument (cli.cpp).
CLI::App* command(CLI::App& parent, const std::string& name, const std::string& about);

// Makes the subcommand of `group` optional (like `vel version`).
void subcommand_optional(CLI::App& group);

// The subcommand of `app` that was parsed, or null.
CLI::App* selected(const CLI::App& app);

[[noreturn]] void throw_usage(const std::string& message);

// One alternative per subcommand of a group: the subcommand's app and the
// reader of its record.
template <class V>
using Arms = std::vector<std::pair<CLI::App*, std::function<V()>>>;

// Reads the record of the subcommand that was parsed below `group`. Throws
// `velmora::UsageError` when there is none or an unknown one (possible only
// when the tree and the readers disagree).
template <class V>
V read_arm(const CLI::App& group, const Arms<V>& arms) {
  auto* sub = selected(group);
  if (sub == nullptr) throw_usage("a subcommand is required but one was not provided");
  for (const auto& [app, reader] : arms) {
    if (app == sub) return reader();
  }
  throw_usage("the subcommand '" + sub->get_name() + "' wasn't recognized");
}

// The reader of one subcommand's record, which the parser fills inside the
// grammar's shared storage: a copy of `member`, as the alternative `V`.
template <class V, class P, class R>
std::function<V()> copy_of(const std::shared_ptr<P>& parsed, R P::* member) {
  return [parsed, member] { return V{(*parsed).*member}; };
}

// The reader of a group: the record of the subcommand parsed below `group`,
// as the alternative `V`.
template <class V, class A>
std::function<V()> group_reader(const CLI::App& group, Arms<A> arms) {
  return [&group, arms = std::move(arms)] { return V{read_arm(group, arms)}; };
}

// The value of a required argument that the grammar stored in an optional.
template <class T>
T required_value(const std::optional<T>& v, const std::string& id) {
  if (!v) throw_usage("the following required argument was not provided: " + id);
  return *v;
}

// Gives `app` a long about text: `--help` and `help <command>` show it, `-h`
// the short one.
void long_about(CLI::App& app, std::string text);
// The long about text given to `app`, if any.
std::optional<std::string> long_about_of(const CLI::App& app);
// Drops every recorded long about text and value list (a new tree is being
// built).
void forget_long_abouts();

}  // namespace vel::cli::opt
