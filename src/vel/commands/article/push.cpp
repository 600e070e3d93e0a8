// `vel article push` and `vel article create`: send a local file to the
// tracker, then rewrite the file's front matter from the tracker's answer.
// The file is only rewritten after the tracker accepted the change, and the
// local body is what goes back into it, so the user's text is never lost.

#include <fmt/format.h>

#include <ostream>

#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/commands/article/article.hpp"
#include "vel/commands/article/support.hpp"
#include "velmora_client/api/articles.hpp"

namespace vel::commands::article {

namespace api = velmora_client::api;
using frontmatter::ArticleFrontmatter;
using velmora_client::models::Article;
using Json = nlohmann::ordered_json;

namespace push {

// Rewrites the pushed file through the atomic replace, under a "rewrite {path}" context.
void write_back(const std::filesystem::path& path, std::string_view text) {
  replace_file(path, text, fmt::format("rewrite {}", path.string()));
}

// The steps run in this order: read and parse, require an id, compare the body, take the dry-run
// exit with no network call, fetch the remote copy for the stale check, skip when nothing changed,
// then update, rewrite the file and report.
void run(const ArticlePushArgs& args, const velmora_client::client::Client& client, Context& ctx) {
  const std::string file = args.file.string();
  const std::string text = read_utf8_file(args.file);
  const auto parsed = velmora::with_context(fmt::format("parse frontmatter in {}", file),
                                            [&] { return frontmatter::read(text); });
  const ArticleFrontmatter& fm = parsed.frontmatter;
  // push only updates an existing article. Without an id it stops before any request and points at
  // create.
  if (fm.id.empty()) {
    throw velmora::Error(
        "frontmatter is missing `id:`; cannot push without an article id. Use `vel article create` for new "
        "articles.");
  }
  // The dry run decides from this comparison alone, because it never contacts the tracker. It
  // therefore reports nothing about summary changes or staleness.
  const bool unchanged = frontmatter::body_unchanged(fm, parsed.body);
  if (ctx.dry_run) {
    if (!ctx.quiet) {
      ctx.out << (unchanged
                      ? fmt::format("DRY-RUN: body unchanged for {} ({}); would skip POST\n", fm.id, file)
                      : fmt::format("DRY-RUN: would POST /api/articles/{} with updated content from {}\n",
                                    fm.id, file));
    }
    return;
  }
  const Article remote = velmora::with_context(fmt::format("fetch remote article {} for stale check", fm.id),
                                               [&] { return api::get_article(client, fm.id); });
  // The local updated value is the one written into the front matter by the last pull or push. The
  // push is refused when the remote value is greater, unless --ignore-stale is passed.
  if (remote.updated > fm.updated && !args.ignore_stale) {
    throw velmora::Error(
        fmt::format("remote article {} was updated after local snapshot (remote: {}, local: {}); pass "
                    "--ignore-stale to push "
                    "anyway",
                    fm.id, remote.updated, fm.updated));
  }
  // A front matter without a summary leaves the title as it is: sending the
  // empty text would blank it on the tracker.
  const std::optional<std::string> summary =
      fm.summary.empty() ? std::nullopt : std::optional<std::string>(fm.summary);
  // The push is skipped only if both the body and the title would stay the same. For example, an
  // unchanged body with an edited summary that differs from the remote one still goes out.
  if (unchanged && (!summary || *summary == remote.summary)) {
    if (!ctx.quiet) ctx.out << fmt::format("No changes to push for {} ({}).\n", fm.id, file);
    return;
  }
  // A nullopt summary is passed through as it is, so the update sends no title.
  const Article updated = velmora::with_context(fmt::format("update article {}", fm.id), [&] {
    return api::update_article(client, fm.id, summary, parsed.body);
  });
  // The front matter comes from the tracker's answer, carrying the new updated value, while the
  // body stays the local text. The next push's stale check then compares against this update.
  write_back(args.file, frontmatter::write(ArticleFrontmatter::from_article(updated), parsed.body));
  if (args.json) {
    Json envelope;
    envelope["action"] = "article_push";
    envelope["id"] = updated.id;
    envelope["id_readable"] = updated.id_readable;
    envelope["summary"] = updated.summary;
    envelope["updated"] = updated.updated;
    envelope["file"] = file;
    envelope["ok"] = true;
    print_json(ctx.out, envelope);
  } else if (!ctx.quiet) {
    // The count is the body's size in bytes, not in characters.
    ctx.out << fmt::format("Pushed {} ({} bytes) to {}.\n", file, parsed.body.size(), updated.id_readable);
  }
}

}  // namespace push

namespace create {
namespace {

// Bounds how many lines of the body first_heading scans for a title.
constexpr std::size_t kHeadingSearchLines = 50;

bool blank(std::string_view s) {
  return velmora::text::trim(s).empty();
}

// The text of the first "# Heading" line among the body's first lines.
std::optional<std::string> first_heading(std::string_view body) {
  std::string_view rest = body;
  // Each pass cuts one line off the front of rest. The loop ends after kHeadingSearchLines lines
  // or when the text runs out.
  for (std::size_t n = 0; n < kHeadingSearchLines && !rest.empty(); ++n) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A CRLF line loses its '\r' before the heading test.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    line = velmora::text::trim_start(line);
    // Leading white space is allowed, so "  # Intro" matches. "#Intro" and "## Intro" do not,
    // because their first two characters are not "# ".
    if (line.substr(0, 2) != "# ") continue;
    const auto title = velmora::text::trim(line.substr(2));
    // A heading with only spaces after "# " is passed over, and the search goes on.
    if (!title.empty()) return std::string(title);
  }
  return std::nullopt;
}

}  // namespace

// An empty --project counts as absent, so a non-empty front matter value is used instead. With
// neither, creation stops.
std::string resolve_project(const ArticleCreateArgs& args, const std::optional<ArticleFrontmatter>& fm) {
  if (args.project && !args.project->empty()) return *args.project;
  if (fm && !fm->project.empty()) return fm->project;
  throw velmora::Error(
      "project short name is required: pass --project or set `project:` in the file's frontmatter");
}

// Same precedence as the project, but a missing parent is not an error: nullopt goes on to
// create_article.
std::optional<std::string> resolve_parent(const ArticleCreateArgs& args,
                                          const std::optional<ArticleFrontmatter>& fm) {
  if (args.parent && !args.parent->empty()) return *args.parent;
  if (fm && !fm->parent.empty()) return fm->parent;
  return std::nullopt;
}

// Blank means empty after trimming, so --summary "  " falls through to the front matter. The first
// heading is the last resort; for example, a body "\n# Intro\n" gives "Intro".
std::string resolve_summary(const ArticleCreateArgs& args, const std::optional<ArticleFrontmatter>& fm,
                            std::string_view body) {
  if (args.summary && !blank(*args.summary)) return *args.summary;
  if (fm && !blank(fm->summary)) return fm->summary;
  if (auto heading = first_heading(body)) return *heading;
  throw velmora::Error(
      "article summary is required: pass --summary, set `summary:` in the file's frontmatter, or start the "
      "body "
      "with a `# Heading` line");
}

// Same as push's write_back: an atomic rewrite under a "rewrite {path}" context.
void write_back(const std::filesystem::path& path, std::string_view text) {
  replace_file(path, text, fmt::format("rewrite {}", path.string()));
}

void run(const ArticleCreateArgs& args, const velmora_client::client::Client& client, Context& ctx) {
  const std::string file = args.file.string();
  const std::string text = read_utf8_file(args.file);
  std::optional<ArticleFrontmatter> fm;
  std::string body;
  // Front matter is parsed only when the text starts with "---" after leading white space.
  // Otherwise the whole text is the body and fm stays empty.
  if (velmora::text::trim_start(text).substr(0, 3) == "---") {
    auto parsed = velmora::with_context(fmt::format("parse frontmatter in {}", file),
                                        [&] { return frontmatter::read(text); });
    fm = std::move(parsed.frontmatter);
    body = std::move(parsed.body);
  } else {
    body = text;
  }
  // This is a warning on the error stream and is printed even under --quiet. A second article is
  // still created.
  if (fm && !fm->id.empty()) {
    ctx.err << fmt::format(
        "warning: {} already belongs to article {}; creating a second article (use `vel article push` to "
        "update "
        "it)\n",
        file, fm->id_readable.empty() ? fm->id : fm->id_readable);
  }
  // The three values are resolved before the dry-run exit, so a missing project or summary fails a
  // dry run too.
  const std::string project = resolve_project(args, fm);
  const std::optional<std::string> parent = resolve_parent(args, fm);
  const std::string summary = resolve_summary(args, fm, body);
  if (ctx.dry_run) {
    if (!ctx.quiet) {
      ctx.out << fmt::format("DRY-RUN: would POST /api/articles for project '{}' with summary '{}'\n",
                             project, summary);
    }
    return;
  }
  const Article created = velmora::with_context(
      "create article", [&] { return api::create_article(client, project, summary, body, parent); });
  // The new article's front matter replaces whatever front matter the file had, a previous id
  // included.
  write_back(args.file, frontmatter::write(ArticleFrontmatter::from_article(created), body));
  if (args.json) {
    Json envelope;
    envelope["action"] = "article_create";
    envelope["id"] = created.id;
    envelope["id_readable"] = created.id_readable;
    envelope["summary"] = created.summary;
    envelope["project"] = project;
    envelope["file"] = file;
    envelope["ok"] = true;
    print_json(ctx.out, envelope);
  } else if (!ctx.quiet) {
    // Uses pull's display_id, so the readable id is shown when the tracker returned one.
    ctx.out << fmt::format("Created article {}: {} (frontmatter written back to {})\n",
                           pull::display_id(created), created.summary, file);
  }
}

}  // namespace create
}  // namespace vel::commands::article
