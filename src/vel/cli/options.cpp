/*
 * These helpers declare CLI11 arguments whose callbacks write the parsed value straight into
 * storage owned by the caller, so that storage must outlive parsing. A validator refuses a bad
 * value before the callback runs, which lets each callback assume its input is well formed. Two
 * static maps keyed by option or app address hold the value lists of fixed choices and the long
 * about texts. `listed_values` and `long_about_of` read these maps, and `forget_long_abouts`
 * clears both before a new tree is built so that addresses of a destroyed tree are never looked
 * up.
 */
#include "vel/cli/options.hpp"

#include <map>

#include <limits>

#include "common/error.hpp"
#include "common/text.hpp"

namespace vel::cli::opt {
namespace {

// The id of an argument in capitals: "--issue-type" -> "ISSUE_TYPE",
// "name" -> "NAME". The first long name wins over a short one.
std::string value_name(const std::string& names) {
  std::string best;
  std::size_t start = 0;
  // `<=` also visits the empty piece after a trailing comma or in an empty string. Example:
  // "-q,--query" skips "-q", takes "query" from "--query" and stops, giving "QUERY".
  while (start <= names.size()) {
    auto end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    std::string part = names.substr(start, end - start);
    if (part.rfind("--", 0) == 0) {
      best = part.substr(2);
      break;
    }
    // A short name is never used; a bare name counts only if no earlier bare name was seen, so
    // "-q" alone gives an empty result.
    if (part.rfind('-', 0) != 0 && best.empty()) best = part;
    start = end + 1;
  }
  for (auto& c : best) {
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return best;
}

// An argument that takes exactly one value per occurrence and may occur once.
CLI::Option* single(CLI::App& app, const std::string& names, const std::string& help,
                    std::function<void(const std::string&)> store) {
  auto* o = app.add_option(
      names,
      [store = std::move(store)](const CLI::results_t& res) {
        // Returning false makes CLI11 report a conversion failure.
        if (res.empty()) return false;
        store(res.front());
        return true;
      },
      help);
  o->type_name(value_name(names));
  o->expected(1);
  // With `expected(1)`, this policy turns a second occurrence into a parse error instead of
  // keeping one of the values.
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

template <class T>
std::optional<T> parse_integer(const std::string& s) {
  // Signed types are range-checked through the 64-bit parse, so a value outside T is refused
  // rather than narrowed; for uint32 "4294967296" exceeds the maximum and yields nullopt.
  if constexpr (std::is_signed_v<T>) {
    auto v = velmora::text::parse_i64(s);
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*v);
  } else {
    auto v = velmora::text::parse_u64(s);
    if (!v || *v > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*v);
  }
}

template <class T>
CLI::Option* integer(CLI::App& app, const std::string& names, const std::string& help,
                     std::function<void(T)> store) {
  auto* o = single(app, names, help, [store = std::move(store)](const std::string& s) {
    // The validator below has already refused anything that does not parse.
    if (auto v = parse_integer<T>(s)) store(*v);
  });
  o->check(CLI::Validator(
      [](std::string& s) -> std::string {
        if (parse_integer<T>(s)) return {};
        // For uint32 the message reads "'x' is not a decimal number from 0 to 4294967295".
        return "'" + s + "' is not a decimal number from " + std::to_string(std::numeric_limits<T>::min()) +
               " to " + std::to_string(std::numeric_limits<T>::max());
      },
      ""));
  return o;
}

// Text arguments are Unicode; a path may hold any bytes.
CLI::Validator utf8_text() {
  // The empty description keeps the validator out of the help text.
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return velmora::text::is_valid_utf8(s) ? std::string() : "invalid UTF-8 was detected";
      },
      "");
}

// An empty word names no file.
CLI::Validator non_empty_path() {
  return CLI::Validator(
      [](std::string& s) -> std::string { return s.empty() ? "a path may not be empty" : std::string(); },
      "");
}

}  // namespace

CLI::Option* flag(CLI::App& app, const std::string& names, bool& out, const std::string& help) {
  auto* o = app.add_flag(names, out, help);
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Refuses a value attached to the flag, so a given flag can only set true.
  o->disable_flag_override();
  return o;
}

CLI::Option* text(CLI::App& app, const std::string& names, std::optional<std::string>& out,
                  const std::string& help) {
  return single(app, names, help, [&out](const std::string& s) { out = s; })->check(utf8_text());
}

CLI::Option* text(CLI::App& app, const std::string& names, std::string& out, const std::string& help) {
  auto* o = single(app, names, help, [&out](const std::string& s) { out = s; })->check(utf8_text());
  // An empty default is not shown in help.
  if (!out.empty()) o->default_str(out);
  return o;
}

CLI::Option* required_text(CLI::App& app, const std::string& names, std::string& out,
                           const std::string& help) {
  return single(app, names, help, [&out](const std::string& s) { out = s; })->check(utf8_text())->required();
}

CLI::Option* texts(CLI::App& app, const std::string& names, std::vector<std::string>& out,
                   const std::string& help) {
  // With TakeAll every value of every occurrence reaches this callback, and assign replaces
  // whatever `out` held.
  auto* o = app.add_option(
      names,
      [&out](const CLI::results_t& res) {
        out.assign(res.begin(), res.end());
        return true;
      },
      help);
  o->type_name(value_name(names));
  o->check(utf8_text());
  o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  if (o->get_positional()) {
    // A positional takes one word up to CLI11's unbounded count, so it swallows the remaining
    // words.
    o->expected(1, CLI::detail::expected_max_vector_size);
    o->allow_extra_args(true);
  } else {
    // An option takes one value per occurrence; repeats are collected by the TakeAll policy.
    o->expected(1);
  }
  return o;
}

CLI::Option* path(CLI::App& app, const std::string& names, std::optional<std::filesystem::path>& out,
                  const std::string& help) {
  // The path is stored as typed, with no UTF-8 check; only an empty word is refused.
  return single(app, names, help, [&out](const std::string& s) { out = std::filesystem::path(s); })
      ->check(non_empty_path());
}

CLI::Option* required_path(CLI::App& app, const std::string& names, std::filesystem::path& out,
                           const std::string& help) {
  return single(app, names, help, [&out](const std::string& s) { out = std::filesystem::path(s); })
      ->check(non_empty_path())
      ->required();
}

CLI::Option* u32(CLI::App& app, const std::string& names, std::optional<std::uint32_t>& out,
                 const std::string& help) {
  return integer<std::uint32_t>(app, names, help, [&out](std::uint32_t v) { out = v; });
}
CLI::Option* u32(CLI::App& app, const std::string& names, std::uint32_t& out, const std::string& help) {
  // The help default is read from `out` at declaration time, so `out` must already hold its
  // default.
  return integer<std::uint32_t>(app, names, help, [&out](std::uint32_t v) { out = v; })
      ->default_str(std::to_string(out));
}
CLI::Option* u64(CLI::App& app, const std::string& names, std::optional<std::uint64_t>& out,
                 const std::string& help) {
  return integer<std::uint64_t>(app, names, help, [&out](std::uint64_t v) { out = v; });
}
CLI::Option* u64(CLI::App& app, const std::string& names, std::uint64_t& out, const std::string& help) {
  return integer<std::uint64_t>(app, names, help, [&out](std::uint64_t v) { out = v; })
      ->default_str(std::to_string(out));
}
CLI::Option* i64(CLI::App& app, const std::string& names, std::optional<std::int64_t>& out,
                 const std::string& help) {
  return integer<std::int64_t>(app, names, help, [&out](std::int64_t v) { out = v; });
}
CLI::Option* i64(CLI::App& app, const std::string& names, std::int64_t& out, const std::string& help) {
  return integer<std::int64_t>(app, names, help, [&out](std::int64_t v) { out = v; })
      ->default_str(std::to_string(out));
}

namespace {
std::map<const CLI::Option*, std::vector<ListedValue>>& value_lists() {
  // A function-local static exists before its first use from any grammar file.
  static std::map<const CLI::Option*, std::vector<ListedValue>> lists;
  return lists;
}
}  // namespace

CLI::Option* choice_index(CLI::App& app, const std::string& names, const std::vector<ListedValue>& values,
                          std::function<void(std::size_t)> store, const std::string& help) {
  // `values` is copied into the callback; an unmatched word is ignored here because the validator
  // has already refused it.
  auto* o = single(app, names, help, [values, store = std::move(store)](const std::string& s) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i].name == s) {
        store(i);
        return;
      }
    }
  });
  std::string listed;
  for (const auto& v : values) listed += (listed.empty() ? "" : ", ") + v.name;
  o->check(CLI::Validator(
      [values, listed](std::string& s) -> std::string {
        for (const auto& v : values) {
          if (v.name == s) return {};
        }
        return "invalid value '" + s + "' [possible values: " + listed + "]";
      },
      ""));
  // Recorded under the option's address for `listed_values`, which the help formatter reads.
  value_lists()[o] = values;
  return o;
}

const std::vector<ListedValue>* listed_values(const CLI::Option& option) {
  auto it = value_lists().find(&option);
  return it == value_lists().end() ? nullptr : &it->second;
}

CLI::App* command(CLI::App& parent, const std::string& name, const std::string& about) {
  return parent.add_subcommand(name, about);
}

void subcommand_optional(CLI::App& group) {
  // A negative count in CLI11 means at most that many subcommands, so the group takes zero or one.
  group.require_subcommand(-1);
}

CLI::App* selected(const CLI::App& app) {
  for (auto* sub : app.get_subcommands()) {
    // The `help` subcommand is skipped, so the first other parsed subcommand is returned.
    if (sub->get_name() != "help") return sub;
  }
  return nullptr;
}

void throw_usage(const std::string& message) {
  throw velmora::UsageError(message);
}

namespace {
std::map<const CLI::App*, std::string>& long_abouts() {
  static std::map<const CLI::App*, std::string> texts;
  return texts;
}
}  // namespace

std::optional<std::string> long_about_of(const CLI::App& app) {
  auto it = long_abouts().find(&app);
  if (it == long_abouts().end()) return std::nullopt;
  return it->second;
}

void forget_long_abouts() {
  // Both maps are cleared together, since both are keyed by addresses of the tree being replaced.
  long_abouts().clear();
  value_lists().clear();
}

void long_about(CLI::App& app, std::string text) {
  long_abouts()[&app] = text;
  // Narrows the built-in help flag to `-h`, freeing `--help` for the long text.
  app.set_help_flag("-h", "Print help (see more with '--help')");
  app.add_flag_callback(
      "--help",
      [&app, text = std::move(text)] {
        app.description(text);
        throw CLI::CallForHelp();
      },
      "Print help (see a summary with '-h')");
}

}  // namespace vel::cli::opt
