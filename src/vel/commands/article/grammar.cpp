/*
 * Declares the six `vel article` subcommands on the group app and binds every argument to a field
 * of one shared `Parsed` record. The record is reached through a shared pointer that is also
 * handed to each reader arm, and the options fill its fields during the later parse. `declare`
 * returns a reader, built from the arms, that copies the chosen subcommand's record into an
 * `ArticleCommand`. It must be called only after a successful parse.
 */
#include "vel/commands/article/grammar.hpp"

#include <memory>

#include "vel/cli/options.hpp"

namespace vel::commands::article {
namespace {

namespace opt = vel::cli::opt;

// One record per subcommand. A parse fills only the record of the subcommand that was chosen; the
// others keep their defaults.
struct Parsed {
  ArticleListArgs list;
  ArticleInspectArgs inspect;
  ArticlePullArgs pull;
  ArticlePushArgs push;
  ArticleCreateArgs create;
  ArticleDeleteArgs del;
};

}  // namespace

std::function<ArticleCommand()> declare(CLI::App& group) {
  // Heap-allocated and shared so the record outlives this function; the option bindings write into
  // its fields when the command line is parsed later.
  auto p = std::make_shared<Parsed>();

  auto* list = opt::command(group, "list", "List Knowledge Base articles");
  // All list options are optional; when absent they stay empty optionals and are passed on as such
  // to the article listing.
  opt::text(*list, "--project", p->list.project, "Restrict to one project (short name, e.g. \"ABC\")");
  opt::text(*list, "-q,--query", p->list.query, "Free-text query, joined with --project when both are given");
  opt::u32(*list, "--top", p->list.top, "Return at most this many articles");
  opt::flag(*list, "--json", p->list.json, "Emit JSON instead of a table");

  auto* inspect = opt::command(group, "inspect", "Inspect a single article (metadata + content preview)");
  // A required positional with an empty description; inspect, pull and delete each bind the id the
  // same way.
  opt::required_text(*inspect, "article_id", p->inspect.article_id, "");
  opt::flag(*inspect, "--full", p->inspect.full, "Print the full content body (default: first 20 lines)");
  opt::flag(*inspect, "--json", p->inspect.json, "Emit JSON instead of a formatted summary");

  auto* pull =
      opt::command(group, "pull", "Download one article to a local Markdown file with YAML frontmatter");
  opt::required_text(*pull, "article_id", p->pull.article_id, "");
  // Left empty when not given; the pull runner then derives "<display id>.md" in the current
  // directory.
  opt::path(*pull, "--out", p->pull.out, "Output path. Default: ./<id>.md in the current directory");
  opt::flag(*pull, "--overwrite", p->pull.overwrite, "Overwrite the output file if it already exists");

  auto* push = opt::command(group, "push", "Push edits from a local Markdown file back to YouTrack");
  opt::required_path(*push, "file", p->push.file,
                     "Markdown file produced by `vel article pull` (or `create`)");
  // Without this flag push refuses when the remote copy is newer than the recorded `updated`; the
  // help text states the rule.
  opt::flag(*push, "--ignore-stale", p->push.ignore_stale,
            "Push even when the remote `updated` is newer than the local snapshot (default: refuse, to avoid "
            "clobbering a concurrent edit). The flag is `--ignore-stale` rather than `--force` to match the "
            "no-force-flag rule");
  opt::flag(*push, "--json", p->push.json, "Emit JSON instead of a status line");

  auto* create = opt::command(group, "create", "Create a new article from a local Markdown file");
  opt::required_path(*create, "file", p->create.file,
                     "Local Markdown file. Frontmatter is optional; if `project:` is set in frontmatter and "
                     "`--project` is omitted, the frontmatter wins");
  // The three create options only record what was typed. The create runner's resolve functions
  // apply the precedence over the file's front matter that these help texts describe.
  opt::text(*create, "--project", p->create.project,
            "Project short name. Overrides any `project:` in the file's frontmatter");
  opt::text(
      *create, "--parent", p->create.parent,
      "Parent article id (creates a nested article). Overrides `parent:` in the file's frontmatter if both "
      "are present");
  opt::text(
      *create, "--summary", p->create.summary,
      "Override the `summary:` frontmatter field (or use the first H1 of the body if no frontmatter exists)");
  opt::flag(*create, "--json", p->create.json, "Emit JSON instead of a status line");

  auto* del = opt::command(group, "delete", "Delete an article");
  opt::required_text(*del, "article_id", p->del.article_id, "");
  // Both a short and a long name are declared for the same flag.
  opt::flag(*del, "-y,--yes", p->del.yes, "Skip the confirmation prompt");

  // Each arm pairs a subcommand app with a function that copies that subcommand's member of the
  // shared record into the variant.
  opt::Arms<ArticleCommand> arms{{list, opt::copy_of<ArticleCommand>(p, &Parsed::list)},
                                 {inspect, opt::copy_of<ArticleCommand>(p, &Parsed::inspect)},
                                 {pull, opt::copy_of<ArticleCommand>(p, &Parsed::pull)},
                                 {push, opt::copy_of<ArticleCommand>(p, &Parsed::push)},
                                 {create, opt::copy_of<ArticleCommand>(p, &Parsed::create)},
                                 {del, opt::copy_of<ArticleCommand>(p, &Parsed::del)}};
  return opt::group_reader<ArticleCommand>(group, std::move(arms));
}

}  // namespace vel::commands::article
