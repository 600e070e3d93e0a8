#include "vel/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <set>

#include "common/error.hpp"
#include "vel/build_info.hpp"
#include "vel/cli/options.hpp"
#include "vel/cli/tree.hpp"
#include "vel/commands/article/grammar.hpp"
#include "vel/commands/issue/grammar.hpp"
#include "vel/commands/mcp/grammar.hpp"
#include "vel/commands/project/vcs/grammar.hpp"
#include "vel/commands/sprint/grammar.hpp"
#include "vel/commands/work/grammar.hpp"

namespace vel::cli {
namespace {

constexpr const char* kJsonTable = "Emit JSON instead of a table";

// Everything the shell's own grammar fills while parsing.
struct Parsed {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> instance;
  bool quiet = false;
  bool dry_run = false;
  std::int64_t verbose = 0;

  AuthLoginArgs auth_login;
  AuthListArgs auth_list;
  AuthUseArgs auth_use;
  AuthLogoutArgs auth_logout;
  AuthVerifyArgs auth_verify;
  ListArgs list;
  BoardListArgs board_list;
  ConfigSetArgs config_set;
  UserMeArgs user_me;
  UserListArgs user_list;
  UserShowArgs user_show;
  ProjectListArgs project_list;
  ProjectShowArgs project_show;
  ProjectStatesArgs project_states;
  OpenArgs open;
  SearchArgs search;
  CompletionsArgs completions;
  UpdateArgs version_update;
};

using opt::Arms;
using opt::read_arm;

std::string path_of(const CLI::App& app) {
  std::string path = app.get_name();
  for (auto* p = app.get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
  return path;
}

Arms<AuthCommands> declare_auth(CLI::App& auth, const std::shared_ptr<Parsed>& p) {
  auto* login = opt::command(auth, "login", "Log in to a YouTrack instance and persist the credentials");
  opt::required_text(*login, "--base-url", p->auth_login.base_url,
                     "Base URL of the YouTrack instance (e.g. https://youtrack.example.com)");
  auto* list = opt::command(auth, "list", "List configured instances, marking the default");
  opt::flag(*list, "--json", p->auth_list.json, kJsonTable);
  auto* use = opt::command(auth, "use", "Switch the default instance (rewrites config.yml)");
  opt::required_text(*use, "name", p->auth_use.name, "");
  auto* logout =
      opt::command(auth, "logout", "Remove a configured instance (deletes its config-<name>.yml)");
  opt::text(*logout, "name", p->auth_logout.name, "Instance name to remove (defaults to the active one)");
  opt::flag(*logout, "--force", p->auth_logout.force, "Allow removing the default instance");
  auto* verify = opt::command(
      auth, "verify", "Verify the active token by GET /api/users/me (prints the authenticated user)");
  opt::flag(*verify, "--json", p->auth_verify.json, "Emit JSON instead of a one-line confirmation");
  return {{login, opt::copy_of<AuthCommands>(p, &Parsed::auth_login)},
          {list, opt::copy_of<AuthCommands>(p, &Parsed::auth_list)},
          {use, opt::copy_of<AuthCommands>(p, &Parsed::auth_use)},
          {logout, opt::copy_of<AuthCommands>(p, &Parsed::auth_logout)},
          {verify, opt::copy_of<AuthCommands>(p, &Parsed::auth_verify)}};
}

void declare_list(CLI::App& app, ListArgs& a) {
  auto* sprint = opt::text(app, "-s,--sprint", a.sprint, "Sprint name to filter by");
  auto* assignee =
      opt::text(app, "-a,--assignee", a.assignee, "Assignee filter (\"me\", \"unassigned\", or a username)");
  auto* type = opt::text(app, "-t,--type", a.issue_type, "Issue type filter (e.g. Bug, Task)");
  type->type_name("ISSUE_TYPE");
  auto* query = opt::text(app, "-q,--query", a.query,
                          "Raw YouTrack search query (bypasses --sprint / --assignee / --type)");
  query->excludes(sprint)->excludes(assignee)->excludes(type);
  opt::u32(app, "--top", a.top,
                       "Return at most this many issues in a single request (disables auto-pagination)");
  opt::u32(app, "--skip", a.skip,
                        "Skip this many issues before returning the page (disables auto-pagination)");
  auto* all = opt::flag(app, "--all", a.all,
                        "No-op: auto-pagination is now the default. Kept for backwards compatibility");
  all->group("");  // hidden; its conflicts are checked in read_list
  opt::flag(app, "--include-resolved", a.include_resolved,
            "Include resolved (closed) issues. Default hides them via the `#Unresolved` filter");
  opt::choice(app, "--group-by", a.group_by,
              opt::Choices<ListGroupBy>{
                  {"project", ListGroupBy::project,
                   "Group rows by project (extracted from the issue id prefix). Default"},
                  {"none", ListGroupBy::none, "Preserve the server's response order; no grouping"}},
              "Group rows by the given key before rendering. Default groups by project");
  opt::flag(app, "--custom-fields", a.custom_fields,
            "In --json output, also include the raw `customFields` array per issue. Custom fields are "
            "always emitted as flattened top-level keys; this flag adds the original array on top, it does "
            "not replace the flattened keys");
  opt::flag(app, "--json", a.json, kJsonTable);
}

Arms<ConfigCommands> declare_config(CLI::App& config, const std::shared_ptr<Parsed>& p) {
  auto* set = opt::command(config, "set", "Set a config value (key: url, token, sprint, board)");
  opt::required_text(*set, "key", p->config_set.key, "");
  opt::required_text(*set, "value", p->config_set.value, "");
  auto* view = opt::command(config, "view", "Print raw config (token masked)");
  auto* show = opt::command(config, "show", "Print config with the token masked");
  return {{set, opt::copy_of<ConfigCommands>(p, &Parsed::config_set)},
          {view, [] { return ConfigCommands{ConfigViewArgs{}}; }},
          {show, [] { return ConfigCommands{ConfigShowArgs{}}; }}};
}

Arms<UserCommands> declare_user(CLI::App& user, const std::shared_ptr<Parsed>& p) {
  auto* me = opt::command(user, "me", "Print the user the active token authenticates as");
  opt::flag(*me, "--json", p->user_me.json, "Emit JSON instead of a one-line summary");
  auto* list = opt::command(user, "list", "List YouTrack users (by query)");
  opt::text(*list, "--query", p->user_list.query, "Optional case-insensitive substring filter on login or full name");
  opt::u32(*list, "--top", p->user_list.top, "Maximum number of users to return");
  opt::flag(*list, "--json", p->user_list.json, kJsonTable);
  auto* show = opt::command(user, "show", "Show a single user by login");
  opt::required_text(*show, "login", p->user_show.login, "");
  opt::flag(*show, "--json", p->user_show.json, "Emit JSON instead of a key-value listing");
  return {{me, opt::copy_of<UserCommands>(p, &Parsed::user_me)},
          {list, opt::copy_of<UserCommands>(p, &Parsed::user_list)},
          {show, opt::copy_of<UserCommands>(p, &Parsed::user_show)}};
}

Arms<ProjectCommands> declare_project(CLI::App& project, const std::shared_ptr<Parsed>& p) {
  auto* list = opt::command(project, "list", "List all projects (short name + id)");
  opt::flag(*list, "--json", p->project_list.json, kJsonTable);
  auto* show = opt::command(project, "show", "Show project metadata by short name");
  opt::required_text(*show, "short_name", p->project_show.short_name, "");
  opt::flag(*show, "--json", p->project_show.json, "Emit JSON instead of a key-value listing");
  auto* states = opt::command(project, "states", "List the valid State values for a project");
  opt::required_text(*states, "short_name", p->project_states.short_name, "");
  opt::flag(*states, "--json", p->project_states.json, "Emit JSON instead of a list");
  auto* vcs =
      opt::command(project, "vcs", "Manage the VCS integration processors configured on a project");
  auto read_vcs = commands::project::vcs::declare(*vcs);
  return {{list, opt::copy_of<ProjectCommands>(p, &Parsed::project_list)},
          {show, opt::copy_of<ProjectCommands>(p, &Parsed::project_show)},
          {states, opt::copy_of<ProjectCommands>(p, &Parsed::project_states)},
          {vcs, [read_vcs] { return ProjectCommands{read_vcs()}; }}};
}

Arms<VersionCommands> declare_version(CLI::App& version, const std::shared_ptr<Parsed>& p) {
  auto* show =
      opt::command(version, "show", "Print the version banner (default when no subcommand is given)");
  auto* check = opt::command(version, "check",
                             "Query the Generic Package registry for whether a newer build is available");
  auto* update = opt::command(version, "update", "Replace the running binary with the latest build on its train");
  auto& u = p->version_update;
  opt::text(*update, "--url", u.url,
            "Override the package base URL baked at build time via `VELMORA_CLI_UPDATE_URL`");
  opt::choice(*update, "--train", u.train,
              opt::Choices<Train>{
                  {"release", Train::release,
                   "Tagged `v<semver>` releases; updates to the highest published release"},
                  {"latest", Train::latest, "The moving `latest` build published on every `main` push"}},
              "Override which release train to pull from; defaults to the train this binary was built on");
  opt::flag(*update, "--dry-run", u.dry_run, "Print what would happen without downloading or replacing");
  opt::flag(*update, "--force", u.force,
            "Download and replace even when the remote build is not newer than the running binary");
  opt::subcommand_optional(version);
  return {{show, [] { return VersionCommands{VersionShowArgs{}}; }},
          {check, [] { return VersionCommands{VersionCheckArgs{}}; }},
          {update, opt::copy_of<VersionCommands>(p, &Parsed::version_update)}};
}

// Help that also lists the options a command inherits from the commands
// above it (the global options, `mcp allowlist --database-url`), since they
// are accepted after any command word. A name the command declares itself
// wins and is left out (`-q` is `--query` in `list`).
class HelpFormatter : public CLI::Formatter {
 public:
  // CLI11's layout, with one blank line between sections: its own group
  // listing adds another after every group but the last of `get_groups()`,
  // which is the hidden group ("") wherever a hidden option was declared
  // after the visible ones.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    return make_description(app) + make_usage(app, std::move(name)) + make_positionals(app) +
           option_groups(app, mode) + make_subcommands(app, mode) + "\n" + make_footer(app);
  }

  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::string inherited;
    auto options = inherited_options(app);
    if (!options.empty()) {
      shadowing_ = app;
      inherited = make_group("Global Options", false, options);
      shadowing_ = nullptr;
    }
    return inherited + CLI::Formatter::make_subcommands(app, mode);
  }

  // A positional shows its value name (`NAME`), in usage lines too.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->get_positional()) return CLI::Formatter::make_option_opts(opt);
    // The value name is the positional's name already (make_option_name).
    std::string out;
    if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
    if (opt->get_required()) out += " REQUIRED";
    return out;
  }

  // The values of a fixed list follow the help text: one per line with its
  // own help where the values have help texts, else in one bracket.
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string desc = opt->get_description();
    const auto* values = opt::listed_values(*opt);
    if (values == nullptr) return desc;
    std::size_t width = 0;
    bool described = false;
    for (const auto& v : *values) {
      width = std::max(width, v.name.size());
      described = described || !v.help.empty();
    }
    if (!described) {
      std::string names;
      for (const auto& v : *values) names += (names.empty() ? "" : ", ") + v.name;
      return desc + (desc.empty() ? "" : " ") + "[possible values: " + names + "]";
    }
    desc += desc.empty() ? "Possible values:" : "\nPossible values:";
    for (const auto& v : *values) {
      desc += "\n  - " + v.name + ":" + std::string(width - v.name.size() + 1, ' ') + v.help;
    }
    return desc;
  }

  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    if (is_positional) return opt->get_type_name();
    if (shadowing_ == nullptr) return CLI::Formatter::make_option_name(opt, is_positional);
    std::string names;
    for (const auto& s : opt->get_snames()) {
      if (!shadowed(shadowing_, "-" + s)) names += (names.empty() ? "-" : ",-") + s;
    }
    for (const auto& l : opt->get_lnames()) {
      if (!shadowed(shadowing_, "--" + l)) names += (names.empty() ? "--" : ",--") + l;
    }
    return names;
  }

 private:
  mutable const CLI::App* shadowing_ = nullptr;

  std::string option_groups(const CLI::App* app, CLI::AppFormatMode mode) const {
    std::string out;
    for (const std::string& group : app->get_groups()) {
      if (group.empty()) continue;
      auto options = app->get_options([&](const CLI::Option* opt) {
        return opt->get_group() == group && opt->nonpositional() &&
               (mode != CLI::AppFormatMode::Sub || (opt != app->get_help_ptr() && opt != app->get_help_all_ptr()));
      });
      if (!options.empty()) out += make_group(group, false, options);
    }
    return out;
  }

  // True when `name` is declared by `app` itself.
  static bool shadowed(const CLI::App* app, const std::string& name) {
    return app->get_option_no_throw(name) != nullptr;
  }

  static std::vector<const CLI::Option*> inherited_options(const CLI::App* app) {
    std::vector<const CLI::Option*> out;
    for (const CLI::App* above = app->get_parent(); above != nullptr; above = above->get_parent()) {
      for (const CLI::Option* opt : above->get_options()) {
        if (opt->get_group().empty() || opt->get_positional()) continue;
        if (opt == above->get_help_ptr() || opt == above->get_help_all_ptr()) continue;
        if (opt->check_lname("version") || opt->check_lname("help")) continue;
        bool visible = false;
        for (const auto& s : opt->get_snames()) visible = visible || !shadowed(app, "-" + s);
        for (const auto& l : opt->get_lnames()) visible = visible || !shadowed(app, "--" + l);
        if (visible) out.push_back(opt);
      }
    }
    return out;
  }
};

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
  if (!is_root && app.get_option_no_throw("--version") == nullptr && app.get_option_no_throw("-V") == nullptr) {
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
  root.formatter(std::make_shared<HelpFormatter>());
  root.fallthrough();
  root.set_help_flag("-h,--help", "Print help");
  root.set_version_flag("-V,--version", "vel " + version_text(), "Print version");

  opt::path(root, "--config", p->config,
            "Path to a single config file (bypasses the instance store; mostly for tests)")
      ->envname("VELMORA_CLI_CONFIG");
  opt::text(root, "--instance", p->instance, "Instance name to use, overriding the default for this command only")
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

  arms.emplace_back(auth, opt::group_reader<Commands>(*auth, declare_auth(*auth, p)));

  declare_list(*list, p->list);
  arms.emplace_back(list, [p] {
    const auto& a = p->list;
    // Checked here rather than with CLI11's excludes, whose message would
    // name the hidden option with an empty name.
    if (a.all && (a.top || a.skip)) {
      throw velmora::UsageError(
          fmt::format("the argument '--all' cannot be used with '{}'", a.top ? "--top <TOP>" : "--skip <SKIP>"));
    }
    return Commands{a};
  });

  auto* board_list = opt::command(*board, "list", "List agile boards");
  opt::flag(*board_list, "--json", p->board_list.json, kJsonTable);
  Arms<BoardCommands> board_arms{{board_list, opt::copy_of<BoardCommands>(p, &Parsed::board_list)}};
  arms.emplace_back(board, opt::group_reader<Commands>(*board, std::move(board_arms)));

  auto read_sprint = commands::sprint::declare(*sprint);
  arms.emplace_back(sprint, [read_sprint] { return Commands{read_sprint()}; });

  auto read_issue = commands::issue::declare(*issue);
  arms.emplace_back(issue, [read_issue] { return Commands{read_issue()}; });

  arms.emplace_back(config, opt::group_reader<Commands>(*config, declare_config(*config, p)));

  auto read_work = commands::work::declare(*work);
  arms.emplace_back(work, [read_work] { return Commands{read_work()}; });

  arms.emplace_back(user, opt::group_reader<Commands>(*user, declare_user(*user, p)));

  arms.emplace_back(project, opt::group_reader<Commands>(*project, declare_project(*project, p)));

  auto read_article = commands::article::declare(*article);
  arms.emplace_back(article, [read_article] { return Commands{read_article()}; });

  opt::required_text(*open, "issue_id", p->open.issue_id, "");
  opt::flag(*open, "--browser", p->open.browser,
            "Launch the platform's default browser instead of just printing the URL");
  arms.emplace_back(open, opt::copy_of<Commands>(p, &Parsed::open));

  opt::texts(*search, "query", p->search.query, "Free-text search; joined with spaces if multiple words")
      ->required();
  opt::u32(*search, "--top", p->search.top, "Maximum number of issues to return");
  opt::flag(*search, "--json", p->search.json, kJsonTable);
  arms.emplace_back(search, opt::copy_of<Commands>(p, &Parsed::search));

  opt::choice(*completions, "shell", p->completions.shell,
              opt::Choices<Shell>{{"bash", Shell::bash},
                                  {"elvish", Shell::elvish},
                                  {"fish", Shell::fish},
                                  {"powershell", Shell::powershell},
                                  {"zsh", Shell::zsh}},
              "Shell to generate completions for")
      ->required()
      ->default_str("");
  arms.emplace_back(completions, opt::copy_of<Commands>(p, &Parsed::completions));

  arms.emplace_back(version, [version, version_arms = declare_version(*version, p)] {
    if (opt::selected(*version) == nullptr) return Commands{VersionArgs{}};
    return Commands{VersionArgs{read_arm(*version, version_arms)}};
  });

  auto read_mcp = commands::mcp::declare(*mcp);
  arms.emplace_back(mcp, [read_mcp] { return Commands{read_mcp()}; });

  apply_rules(root, true, *rules);

  auto* root_ptr = app.get();
  auto read = [p, root_ptr, arms = std::move(arms)]() {
    Cli cli{p->config, p->instance, p->quiet, p->dry_run,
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
  return ParseExit{2, "",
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

std::string version_text() { return build::long_version(); }

Tree build_tree() { return build().tree; }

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
    return usage_error(root, e.what());
  }
}

}  // namespace vel::cli
