#include "vel/cli/help_formatter.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "vel/cli/options.hpp"

namespace vel::cli {
namespace {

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
               (mode != CLI::AppFormatMode::Sub ||
                (opt != app->get_help_ptr() && opt != app->get_help_all_ptr()));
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

}  // namespace

std::shared_ptr<CLI::Formatter> make_help_formatter() {
  return std::make_shared<HelpFormatter>();
}

}  // namespace vel::cli
