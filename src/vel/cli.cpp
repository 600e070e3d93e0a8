#include "vel/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "common/error.hpp"
#include "vel/build_info.hpp"
#include "vel/cli/help_formatter.hpp"
#include "vel/cli/options.hpp"
#include "vel/cli/tree.hpp"
#include "vel/commands/article/grammar.hpp"
#include "vel/commands/auth/grammar.hpp"
#include "vel/commands/board/grammar.hpp"
#include "vel/commands/completions/grammar.hpp"
#include "vel/commands/config/grammar.hpp"
#include "vel/commands/issue/grammar.hpp"
#include "vel/commands/list/grammar.hpp"
#include "vel/commands/mcp/grammar.hpp"
#include "vel/commands/open/grammar.hpp"
#include "vel/commands/project/grammar.hpp"
#include "vel/commands/search/grammar.hpp"
#include "vel/commands/sprint/grammar.hpp"
#include "vel/commands/user/grammar.hpp"
#include "vel/commands/version/grammar.hpp"
#include "vel/commands/work/grammar.hpp"

namespace vel::cli {
namespace {

// The root options, filled while parsing.
struct Parsed {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> instance;
  bool quiet = false;
  bool dry_run = false;
  std::int64_t verbose = 0;
};

using opt::Arms;
using opt::read_arm;

std::string path_of(const CLI::App& app) {
  std::string path = app.get_name();
  for (auto* p = app.get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

// Shared rules, applied to the finished tree:
// - a command with subcommands requires one (unless made optional), gets a
//   `help` subcommand, and when given no argument at all prints its help on
//   stderr and exits 2 (`bare` records it);
// - `-V`/`--version` exists on the root only: below it a hidden flag of the
//   same names turns the word into a usage error instead of falling through.
struct Rules {
  const CLI::App* bare = nullptr;
  std::set<const CLI::App*> help_apps;
  std::vector<std::pair<CLI::App*, std::vector<std::string>*>> help_words;
  std::vector<const CLI::Option*> misplaced_version;
  std::vector<std::unique_ptr<std::vector<std::string>>> storage;
};

void apply_rules(CLI::App& app, bool is_root, Rules& rules) {
  auto subs = app.get_subcommands([](CLI::App*) { return true; });
  if (!is_root && app.get_option_no_throw("--version") == nullptr &&
      app.get_option_no_throw("-V") == nullptr) {
    rules.misplaced_version.push_back(app.add_flag("-V,--version")->group(""));
  }
  if (subs.empty()) return;
  for (auto* sub : subs) apply_rules(*sub, false, rules);
  if (app.get_require_subcommand_max() == 0) app.require_subcommand(1);
  if (app.get_require_subcommand_min() > 0) {
    app.preparse_callback([&rules, &app](std::size_t remaining) {
      if (remaining == 0) rules.bare = &app;
    });
  }
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  rules.storage.push_back(std::make_unique<std::vector<std::string>>());
  auto* words = rules.storage.back().get();
  // The words name subcommands of this command, not of the root.
  help->fallthrough(false);
  opt::texts(*help, "command", *words, "The subcommand whose help to print");
  rules.help_apps.insert(help);
  rules.help_words.emplace_back(help, words);
}

struct Built {
  Tree tree;
  std::shared_ptr<Rules> rules;
};

Built build() {
  auto p = std::make_shared<Parsed>();
  auto rules = std::make_shared<Rules>();
  auto app = std::make_unique<CLI::App>("Command-line interface for YouTrack", "vel");
  auto& root = *app;
  opt::forget_long_abouts();
  // Set before any subcommand is added: subcommands take the root's formatter.
  root.formatter(make_help_formatter());
  root.fallthrough();
  root.set_help_flag("-h,--help", "Print help");
  root.set_version_flag("-V,--version", "vel " + version_text(), "Print version");

  opt::path(root, "--config", p->config,
            "Path to a single config file (bypasses the instance store; mostly for tests)")
      ->envname("VELMORA_CLI_CONFIG");
  opt::text(root, "--instance", p->instance,
            "Instance name to use, overriding the default for this command only")
      ->envname("VELMORA_CLI_INSTANCE");
  opt::flag(root, "-q,--quiet", p->quiet, "Suppress non-error output (mutations still print errors)");
  opt::flag(root, "--dry-run", p->dry_run, "Show what a mutation would do without actually sending it");
  root.add_flag("-v,--verbose", p->verbose,
                "Verbosity: -v = info, -vv = debug, -vvv = trace. `SPDLOG_LEVEL` overrides this")
      ->disable_flag_override();

  Arms<Commands> arms;
  auto* auth = opt::command(root, "auth", "Authenticate against a YouTrack instance");
  auto* list = opt::command(root, "list", "List issues with optional filters");
  auto* board = opt::command(root, "board", "Manage agile boards");
  auto* sprint = opt::command(root, "sprint", "Manage sprints");
  auto* issue = opt::command(root, "issue", "Inspect and modify issues");
  auto* config = opt::command(root, "config", "Manage CLI configuration");
  auto* work = opt::command(root, "work", "Manage work items");
  auto* user = opt::command(root, "user", "Look up YouTrack users");
  auto* project = opt::command(root, "project", "Inspect YouTrack projects");
  auto* article = opt::command(root, "article",
                               "Manage YouTrack Knowledge Base articles (pull / edit / push as Markdown)");
  auto* open = opt::command(root, "open", "Print (or open in a browser) the YouTrack URL for an issue");
  auto* search = opt::command(root, "search", "Free-text issue search (shorthand for `list --query`)");
  auto* completions = opt::command(root, "completions", "Print shell completions for the given shell");
  auto* version =
      opt::command(root, "version", "Show version, check for updates, or replace the running binary");
  auto* mcp = opt::command(root, "mcp", "Run the YouTrack MCP server (web service or stdio transport)");

  // Each group declares its own grammar; the root keeps only its options.
  const auto add = [&arms](CLI::App* app, auto read) {
    arms.emplace_back(app, [read = std::move(read)] { return Commands{read()}; });
  };
  add(auth, commands::auth::declare(*auth));
  add(list, commands::list::declare(*list));
  add(board, commands::board::declare(*board));
  add(sprint, commands::sprint::declare(*sprint));
  add(issue, commands::issue::declare(*issue));
  add(config, commands::config::declare(*config));
  add(work, commands::work::declare(*work));
  add(user, commands::user::declare(*user));
  add(project, commands::project::declare(*project));
  add(article, commands::article::declare(*article));
  add(open, commands::open::declare(*open));
  add(search, commands::search::declare(*search));
  add(completions, commands::completions::declare(*completions));
  add(version, commands::version::declare(*version));
  add(mcp, commands::mcp::declare(*mcp));

  apply_rules(root, true, *rules);

  auto* root_ptr = app.get();
  auto read = [p, root_ptr, arms = std::move(arms)]() {
    Cli cli{p->config,
            p->instance,
            p->quiet,
            p->dry_run,
            static_cast<std::uint8_t>(std::clamp<std::int64_t>(p->verbose, 0, 255)),
            read_arm(*root_ptr, arms)};
    return cli;
  };
  return Built{Tree{std::move(app), std::move(read)}, std::move(rules)};
}

// The help of `app` itself (App::help would show a parsed subcommand's).
std::string help_text(const CLI::App& app) {
  return app.get_formatter()->make_help(&app, path_of(app), CLI::AppFormatMode::Normal);
}

// The help that `--help` shows: with the long about text where there is one.
std::string long_help_text(CLI::App& app) {
  auto text = opt::long_about_of(app);
  if (!text) return help_text(app);
  const std::string about = app.get_description();
  app.description(*text);
  std::string help = help_text(app);
  app.description(about);
  return help;
}

ParseExit usage_error(const CLI::App& app, const std::string& message) {
  const CLI::App* deepest = &app;
  while (auto* sub = opt::selected(*deepest)) deepest = sub;
  return ParseExit{
      2, "",
      fmt::format("error: {}\n\nFor more information, try '{} --help'.\n", message, path_of(*deepest))};
}

// `--flag=value` on a flag: CLI11 accepts `--json=true`; we accept no value.
// The option a word names is looked up from the deepest parsed subcommand up
// to the root, the same way the parser resolved it.
std::optional<std::string> flag_with_value(const CLI::App& root, const std::vector<std::string>& args) {
  std::vector<const CLI::App*> chain{&root};
  while (auto* sub = opt::selected(*chain.back())) chain.push_back(sub);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& word = args[i];
    if (word == "--") break;
    if (word.rfind("--", 0) != 0) continue;
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    auto name = word.substr(0, eq);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (const auto* o = (*it)->get_option_no_throw(name)) {
        if (o->get_expected_max() == 0) return name;
        break;
      }
    }
  }
  return std::nullopt;
}

// The words after the program name, last first, as CLI11 takes them. CLI11
// reads `--name=` (an empty attached value) as "no value" and then takes the
// next word as the value; split it into `--name` and an empty word instead.
// A flag written so is still refused by `flag_with_value`, which reads the
// original words.
std::vector<std::string> for_parser(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& word = args[i];
    if (word == "--") options_end = true;
    if (!options_end && word.size() > 3 && word.rfind("--", 0) == 0 && word.find('=') == word.size() - 1) {
      words.push_back(word.substr(0, word.size() - 1));
      words.emplace_back();
    } else {
      words.push_back(word);
    }
  }
  return {words.rbegin(), words.rend()};
}

}  // namespace

std::string version_text() {
  return build::long_version();
}

Tree build_tree() {
  return build().tree;
}

ParseResult parse(const std::vector<std::string>& args) {
  auto built = build();
  auto& root = *built.tree.app;
  auto& rules = *built.rules;
  // Usage lines name the program as it was started.
  if (!args.empty()) {
    auto program = std::filesystem::path(args.front()).filename().string();
    if (!program.empty()) root.name(program);
  }
  if (args.size() <= 1) return ParseExit{2, "", help_text(root)};
  try {
    root.parse(for_parser(args));
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, root.help(), ""};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, root.help("", CLI::AppFormatMode::All), ""};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::RequiredError& e) {
    if (rules.bare != nullptr) return ParseExit{2, "", help_text(*rules.bare)};
    return usage_error(root, e.what());
  } catch (const CLI::ParseError& e) {
    return usage_error(root, e.what());
  }
  if (auto name = flag_with_value(root, args)) {
    return usage_error(root, fmt::format("unexpected value for {}: it is a flag and takes no value", *name));
  }
  for (const auto* o : rules.misplaced_version) {
    if (o->count() > 0) return usage_error(root, "unexpected argument '--version' found");
  }
  for (const auto& [help, words] : rules.help_words) {
    if (!help->parsed()) continue;
    CLI::App* target = help->get_parent();
    for (const auto& word : *words) {
      CLI::App* next = nullptr;
      for (auto* sub : target->get_subcommands([](CLI::App*) { return true; })) {
        if (sub->get_name() == word && rules.help_apps.count(sub) == 0) next = sub;
      }
      if (next == nullptr) return usage_error(root, fmt::format("unrecognized subcommand '{}'", word));
      target = next;
    }
    return ParseExit{0, long_help_text(*target), ""};
  }
  try {
    return built.tree.read();
  } catch (const velmora::UsageError& e) {
    return usage_error(root, std::string(e.message()));
  }
}

}  // namespace vel::cli
