// The pure parts of the article commands: where `create` takes project,
// parent and summary from, the inspect view, and the default pull path.

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "vel/commands/article/article.hpp"

namespace {

namespace article = vel::commands::article;
using article::ArticleCreateArgs;
using article::frontmatter::ArticleFrontmatter;
using velmora_client::models::Article;

// Runs f and returns the what() text of any std::exception it throws, or "no error" when it
// returns normally, so tests can compare messages with EXPECT_EQ.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(ArticleCreate, OptionsWinOverTheFrontMatterUnlessEmpty) {
  ArticleFrontmatter fm;
  fm.project = "FM";
  fm.parent = "226-1";
  fm.summary = "From file";
  ArticleCreateArgs args;
  EXPECT_EQ(article::create::resolve_project(args, fm), "FM");
  EXPECT_EQ(article::create::resolve_parent(args, fm), "226-1");
  // Empty or blank options count as unset: with project and parent empty and the summary only
  // spaces, the front-matter values still win.
  args.project = "";
  args.parent = "";
  args.summary = "   ";
  EXPECT_EQ(article::create::resolve_project(args, fm), "FM");
  EXPECT_EQ(article::create::resolve_parent(args, fm), "226-1");
  EXPECT_EQ(article::create::resolve_summary(args, fm, "# Heading"), "From file");
  // Non-blank options are returned as given, with their surrounding spaces kept.
  args.project = "  OPT ";
  args.parent = "226-9";
  args.summary = " Typed ";
  EXPECT_EQ(article::create::resolve_project(args, fm), "  OPT ");
  EXPECT_EQ(article::create::resolve_parent(args, fm), "226-9");
  EXPECT_EQ(article::create::resolve_summary(args, fm, ""), " Typed ");

  // With neither an option nor front matter, a missing project is an error while a missing parent
  // is simply nullopt.
  EXPECT_EQ(message_of([] { article::create::resolve_project({}, std::nullopt); }),
            "project short name is required: pass --project or set `project:` in the file's frontmatter");
  EXPECT_EQ(article::create::resolve_parent({}, std::nullopt), std::nullopt);
}

// `n` empty lines, then `tail`.
std::string after_blank_lines(std::size_t n, std::string_view tail) {
  std::string out(n, '\n');
  out.append(tail);
  return out;
}

TEST(ArticleCreate, SummaryFallsBackToTheFirstHeadingOfTheBody) {
  const std::string line_fifty = after_blank_lines(49, "# On line fifty");
  const std::string line_fifty_one = after_blank_lines(50, "# On line fifty-one");
  // Leading spaces, runs of spaces after '#' and a trailing CR are trimmed. Second-level headings,
  // '#' with no space after it and an empty heading are passed over for a later "# " line.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"# Title\nbody", "Title"},
      {"intro\n   #    Spaced out   \r\nmore", "Spaced out"},
      {"## Second level\n#NoBlank\n#   \n# Real", "Real"},
      {line_fifty, "On line fifty"},
  };
  for (const auto& [body, summary] : cases) {
    EXPECT_EQ(article::create::resolve_summary({}, std::nullopt, body), summary) << body;
  }
  const std::string error =
      "article summary is required: pass --summary, set `summary:` in the file's frontmatter, or start the "
      "body "
      "with a `# Heading` line";
  for (std::string_view body :
       {std::string_view(), std::string_view(line_fifty_one), std::string_view("##x")}) {
    EXPECT_EQ(message_of([&] { article::create::resolve_summary({}, std::nullopt, body); }), error);
  }
}

Article article_with_content(std::string content) {
  Article a;
  a.id = "226-3";
  a.summary = "Guide";
  a.content = std::move(content);
  // Timestamps are in milliseconds.
  a.updated = 1700000000000;
  a.created = 1600000000000;
  return a;
}

TEST(ArticleInspect, ShowsFieldsAndAPreviewOfTwentyLines) {
  Article a = article_with_content("");
  a.project = velmora_client::models::ArticleProjectRef{"0-1", "DOC", "Docs"};
  a.parent_article = velmora_client::models::ArticleRef{"226-1", "", "Parent"};
  a.tags = {{"1", "a"}, {"2", "b"}};
  // Empty content shows as "(empty)", and project and parent show a name with the short name or id
  // in parentheses.
  EXPECT_EQ(article::inspect::render(a, false),
            "226-3: Guide\n"
            "\n"
            "Fields:\n"
            "  Project:     Docs (DOC)\n"
            "  Parent:      226-1 (Parent)\n"
            "  Updated:     2023-11-14 22:13\n"
            "  Created:     2020-09-13 12:26\n"
            "  Tags:        a, b\n"
            "  Internal ID: 226-3\n"
            "\n"
            "Content:\n"
            "  (empty)\n");

  std::string twenty;
  // Twenty CRLF-terminated lines fill the preview exactly: there is no "more lines" note and no CR
  // in the output.
  for (int i = 1; i <= 20; ++i) twenty += "l" + std::to_string(i) + "\r\n";
  const std::string shown = article::inspect::render(article_with_content(twenty), false);
  EXPECT_NE(shown.find("  Project:     N/A\n  Parent:      N/A\n"), std::string::npos);
  EXPECT_NE(shown.find("  l20\n"), std::string::npos);
  EXPECT_EQ(shown.find("more lines"), std::string::npos);
  EXPECT_EQ(shown.find('\r'), std::string::npos);

  // A 21st line is cut off and counted in the note, and passing true renders the full content
  // instead.
  const std::string cut = article::inspect::render(article_with_content(twenty + "l21"), false);
  EXPECT_NE(cut.find("  l20\n  ... (1 more lines, pass --full or `vel article pull` to read the rest)\n"),
            std::string::npos);
  EXPECT_EQ(cut.find("l21"), std::string::npos);
  EXPECT_NE(article::inspect::render(article_with_content(twenty + "l21"), true).find("  l21\n"),
            std::string::npos);
}

TEST(ArticlePull, DefaultPathIsOnePlainFileNameFromTheId) {
  Article a;
  a.id = "226-1";
  EXPECT_EQ(article::pull::default_out_path(a), "226-1.md");
  a.id_readable = "DOC-A-1";
  EXPECT_EQ(article::pull::default_out_path(a), "DOC-A-1.md");
  // A readable id that would leave the current directory is refused rather than turned into a
  // path.
  a.id_readable = "../../etc/x";
  EXPECT_EQ(
      message_of([&] { article::pull::default_out_path(a); }),
      "article id `../../etc/x` does not make a plain file name in the current directory; pass --out <path>");
  // Absolute paths, backslashes and an embedded NUL are all refused with the same message prefix;
  // the NUL case needs the length-3 constructor to keep the NUL in the string.
  for (const std::string& bad : {std::string("/tmp/x"), std::string("a\\b"), std::string("a\0b", 3)}) {
    a.id_readable = bad;
    EXPECT_EQ(message_of([&] { article::pull::default_out_path(a); }).rfind("article id `", 0), 0u) << bad;
  }
}

}  // namespace
