// `vel article` as a user meets it: pull an article into a Markdown file,
// edit it, push it back; create, list, inspect and delete; against the
// stateful fake tracker.

#include <nlohmann/json.hpp>

#include "article_project_session.hpp"
#include "vel/commands/article/frontmatter.hpp"

namespace {

namespace fm = vel::commands::article::frontmatter;
using Json = nlohmann::ordered_json;

// Fixture: every test starts with one project, DOC, and one article in the tracker's state. Tests
// change that state directly to imitate edits made on the tracker between two commands.
class Article : public velmora::testing::TrackerSession {
 protected:
  // The seeded article is the first one added, so set_article and remote reach it as articles[0].
  // Pull expects it to have readable id DOC-A-1, and the create tests expect the next article to
  // get DOC-A-2.
  Article() {
    tracker_.with_state([&](velmora::testing::TrackerState& s) {
      project_id_ = s.add_project("DOC", "Docs");
      article_id_ = s.add_article(project_id_, "Getting started", "# Getting started\n\nHello.\n");
    });
  }
  // Overwrites one raw field of the seeded article, named as the tracker names it (idReadable,
  // summary, updated, tags), so the next command sees a remote change.
  void set_article(const std::string& key, const Json& value) {
    tracker_.with_state([&](velmora::testing::TrackerState& s) { s.articles[0][key] = value; });
  }
  // Returns the seeded article by value as JSON, so assertions read a snapshot of the tracker
  // state taken after the command ran.
  Json remote() {
    return tracker_.with_state([&](velmora::testing::TrackerState& s) { return s.articles.at(0); });
  }

  // Internal project id returned by add_project; create's POST body must reference the project by
  // this id, not by the short name DOC.
  std::string project_id_;
  // Internal id of the seeded article, distinct from the readable DOC-A-1. Messages, request paths
  // and front matter use one or the other, and the tests pin which.
  std::string article_id_;
};

// Pull names the file after the readable id and writes the front matter, a blank line, then the
// body. content_sha256 is the hash of the body alone, which is what later lets push see that
// nothing changed.
TEST_F(Article, PullWritesTheFileAndNeverReplacesOneUnasked) {
  auto r = vel({"article", "pull", "DOC-A-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Pulled article DOC-A-1 to DOC-A-1.md\n");
  const std::string pulled = file("DOC-A-1.md");
  // The exact text matters: an empty parent is written as '' and no tags as [], and the body
  // starts after one blank line below the closing fence.
  EXPECT_EQ(pulled,
            "---\nid: " + article_id_ +
                "\nid_readable: DOC-A-1\nsummary: Getting started\nproject: DOC\nparent: ''\ntags: []\n"
                "updated: 1700000000000\ncontent_sha256: " +
                fm::sha256_hex("# Getting started\n\nHello.\n") + "\n---\n\n# Getting started\n\nHello.\n");

  // The local edit must survive both the plain pull and the dry-run pull below; only --overwrite
  // may replace it.
  put("DOC-A-1.md", "my edits");
  r = vel({"article", "pull", "DOC-A-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: DOC-A-1.md already exists; pass --overwrite to replace it\n");
  EXPECT_EQ(file("DOC-A-1.md"), "my edits");

  // Dry-run reports the write it would make without tripping the exists check, and the user's edit
  // stays on disk.
  r = vel({"--dry-run", "article", "pull", "DOC-A-1"});
  EXPECT_EQ(r.out, "DRY-RUN: would write article DOC-A-1 to DOC-A-1.md\n");
  EXPECT_EQ(file("DOC-A-1.md"), "my edits");

  // --overwrite restores exactly the earlier pull, byte for byte, and --quiet drops the
  // confirmation line.
  r = vel({"article", "pull", "DOC-A-1", "--overwrite", "--quiet"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file("DOC-A-1.md"), pulled);
}

// A remote readable id with a path in it would make the default file name land outside the working
// directory. Pull refuses it and asks for an explicit --out.
TEST_F(Article, PullRefusesATrackerIdThatIsNoPlainFileName) {
  set_article("idReadable", "../escape");
  auto r = vel({"article", "pull", article_id_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("pass --out <path>"), std::string::npos) << r.err;
  // The file would have landed one level up from cwd(), beside the work directory in home_.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "escape.md"));
  // With --out the odd readable id is only echoed in the message and never used as a path.
  r = vel({"article", "pull", article_id_, "--out", "safe.md"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Pulled article ../escape to safe.md\n");
}

// The pulled file's hash still matches its body, so push makes exactly one request. changes()
// being empty shows that request was a GET and nothing was written.
TEST_F(Article, PushOfAnUnchangedFileSendsNothing) {
  ASSERT_EQ(vel({"article", "pull", "DOC-A-1"}).exit_code, 0);
  tracker_.clear_requests();
  // --json does not change the no-changes outcome; the message is still plain text.
  auto r = vel({"article", "push", "DOC-A-1.md", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "No changes to push for " + article_id_ + " (DOC-A-1.md).\n");
  EXPECT_EQ(tracker_.requests().size(), 1u);
  EXPECT_TRUE(changes().empty());
}

// Replaces only the body and keeps the front matter, so the hash in it no longer matches.
TEST_F(Article, PushSendsTheEditedBodyAndRewritesTheFrontMatter) {
  ASSERT_EQ(vel({"article", "pull", "DOC-A-1"}).exit_code, 0);
  const std::string pulled = file("DOC-A-1.md");
  const std::string body = "# Getting started\n\nHello, edited.\n";
  // The opening fence is followed by "id:", not a blank line, so find("---\n\n") hits the closing
  // fence. Adding 5 keeps the fence and the blank line before the new body is appended.
  put("DOC-A-1.md", pulled.substr(0, pulled.find("---\n\n") + 5) + body);

  // Dry-run names the POST to the internal id and sends no change.
  auto r = vel({"--dry-run", "article", "push", "DOC-A-1.md"});
  EXPECT_EQ(r.out,
            "DRY-RUN: would POST /api/articles/" + article_id_ + " with updated content from DOC-A-1.md\n");
  EXPECT_TRUE(changes().empty());

  r = vel({"article", "push", "DOC-A-1.md"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The byte count is the body's size: 17 + 2 newlines + 14 + 1 newline = 34. The message then
  // names the readable id, where dry-run used the internal one.
  EXPECT_EQ(r.out, "Pushed DOC-A-1.md (" + std::to_string(body.size()) + " bytes) to DOC-A-1.\n");
  EXPECT_EQ(remote()["content"], body);
  const auto posts = tracker_.requests("POST", "/api/articles/" + article_id_);
  ASSERT_EQ(posts.size(), 1u);
  // The update body holds only summary and content, in that order, because ordered_json keeps
  // insertion order in dump().
  EXPECT_EQ(posts[0].body, Json({{"summary", "Getting started"}, {"content", body}}).dump());
  // After the push the front matter is rebuilt from the tracker's answer. updated moves from
  // 1700000000000 to 1700000000001 and the hash covers the new body, so the second push below
  // finds nothing to send.
  const auto rewritten = fm::read(file("DOC-A-1.md"));
  EXPECT_EQ(rewritten.body, body);
  EXPECT_EQ(rewritten.frontmatter.updated, 1700000000001);
  EXPECT_EQ(rewritten.frontmatter.content_sha256, fm::sha256_hex(body));

  r = vel({"article", "push", "DOC-A-1.md"});
  EXPECT_EQ(r.out, "No changes to push for " + article_id_ + " (DOC-A-1.md).\n");
}

// A remote updated value newer than the file's snapshot blocks the push. Nothing is sent and the
// local edit is left in place.
TEST_F(Article, PushRefusesAStaleSnapshotUnlessTold) {
  ASSERT_EQ(vel({"article", "pull", "DOC-A-1"}).exit_code, 0);
  // The body is last in the file, so appending to the whole file appends to the body.
  put("DOC-A-1.md", file("DOC-A-1.md") + "More.\n");
  const std::string edited = file("DOC-A-1.md");
  // Remote 1700000000500 is later than the file's 1700000000000, which is what trips the stale
  // check.
  set_article("updated", 1700000000500);
  auto r = vel({"article", "push", "DOC-A-1.md"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: remote article " + article_id_ +
                " was updated after local snapshot (remote: 1700000000500, local: 1700000000000); pass "
                "--ignore-stale to push anyway\n");
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(file("DOC-A-1.md"), edited);

  // --ignore-stale lets the push through. The envelope's updated is 1700000000501, one past the
  // value the tracker held, and the remote body gains the appended line.
  r = vel({"article", "push", "DOC-A-1.md", "--ignore-stale", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto envelope = Json::parse(r.out);
  EXPECT_EQ(envelope, Json({{"action", "article_push"},
                            {"id", article_id_},
                            {"id_readable", "DOC-A-1"},
                            {"summary", "Getting started"},
                            {"updated", 1700000000501},
                            {"file", "DOC-A-1.md"},
                            {"ok", true}}));
  EXPECT_EQ(remote()["content"], "# Getting started\n\nHello.\nMore.\n");
}

// Each file push cannot use is reported with its own cause chain, and the failure happens before
// any request.
TEST_F(Article, PushReportsDamagedOrForeignFiles) {
  put("plain.md", "# Just markdown\n");
  auto r = vel({"article", "push", "plain.md"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "Error: parse frontmatter in plain.md\n\nCaused by:\n    missing opening `---` frontmatter fence; file "
      "was not produced by `vel article pull`\n");
  // Front matter that parses but lacks id is refused, with create suggested instead.
  put("noid.md", "---\nsummary: x\n---\n\nbody");
  r = vel({"article", "push", "noid.md"});
  EXPECT_EQ(
      r.err,
      "Error: frontmatter is missing `id:`; cannot push without an article id. Use `vel article create` for "
      "new articles.\n");
  r = vel({"article", "push", "missing.md"});
  // A missing file fails at the read step; the cause text is the OS error.
  EXPECT_EQ(r.err, "Error: read missing.md\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // The lone non-UTF-8 byte at the end makes the read itself fail before any front matter parsing.
  put("latin1.md", "---\nid: x\n---\n\ncaf\xE9");
  r = vel({"article", "push", "latin1.md"});
  EXPECT_EQ(r.err, "Error: read latin1.md\n\nCaused by:\n    stream did not contain valid UTF-8\n");
  // No request of any kind means every one of these failures was caught locally.
  EXPECT_TRUE(tracker_.requests().empty());
}

// Create takes the summary from the heading line, which need not be the first line. The leading
// spaces, extra spaces after # and trailing spaces are trimmed, giving "New page".
TEST_F(Article, CreateTakesTheHeadingAndWritesTheFrontMatterBack) {
  const std::string body = "intro\n  #   New page  \nText.\n";
  put("new.md", body);
  // Dry-run already shows the derived summary and the project short name, and makes no request at
  // all.
  auto r = vel({"--dry-run", "article", "create", "new.md", "--project", "DOC"});
  EXPECT_EQ(r.out, "DRY-RUN: would POST /api/articles for project 'DOC' with summary 'New page'\n");
  EXPECT_TRUE(tracker_.requests().empty());

  // --parent takes the internal id here, and it is sent as parentArticle.
  r = vel({"article", "create", "new.md", "--project", "DOC", "--parent", article_id_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Created article DOC-A-2: New page (frontmatter written back to new.md)\n");
  const auto posts = tracker_.requests("POST", "/api/articles");
  ASSERT_EQ(posts.size(), 1u);
  // The file had no front matter, so the whole file is sent as content. The project is sent by the
  // internal id looked up from DOC.
  EXPECT_EQ(posts[0].body, Json({{"project", {{"id", project_id_}}},
                                 {"summary", "New page"},
                                 {"content", body},
                                 {"parentArticle", {{"id", article_id_}}}})
                               .dump());
  // Create writes front matter above the unchanged body, filling in the new readable id and the
  // parent.
  const auto written = fm::read(file("new.md"));
  EXPECT_EQ(written.body, body);
  EXPECT_EQ(written.frontmatter.id_readable, "DOC-A-2");
  EXPECT_EQ(written.frontmatter.parent, article_id_);

  // The rewritten file pushes cleanly: nothing changed.
  r = vel({"article", "push", "new.md"});
  // The written-back hash matches the body, so the push sends nothing; its message uses the new
  // internal id from the file.
  EXPECT_EQ(r.out, "No changes to push for " + written.frontmatter.id + " (new.md).\n");
}

// Every failing create below leaves a.md exactly as it was and sends no change.
TEST_F(Article, CreateFailuresLeaveTheFileAlone) {
  put("a.md", "# Title\n");
  // With no --project and no front matter there is no project to use.
  auto r = vel({"article", "create", "a.md"});
  EXPECT_EQ(
      r.err,
      "Error: project short name is required: pass --project or set `project:` in the file's frontmatter\n");
  // With --json the error is still plain text on stderr. An unknown short name fails in the
  // project lookup inside create.
  r = vel({"article", "create", "a.md", "--project", "NOPE", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: create article\n\nCaused by:\n    project 'NOPE' not found\n");
  // A blank short name passes the first check but fails after trimming, with a shorter message
  // than the missing-flag case.
  r = vel({"article", "create", "a.md", "--project", "  "});
  EXPECT_EQ(r.err, "Error: create article\n\nCaused by:\n    project short name is required\n");
  // Blank lines before the fence make the file count as having no opening fence, so the fence must
  // be the very first line.
  put("b.md", "\n\n---\nproject: DOC\n---\n\n# T\n");
  r = vel({"article", "create", "b.md"});
  EXPECT_NE(r.err.find("Error: parse frontmatter in b.md\n\nCaused by:\n    missing opening"),
            std::string::npos);
  EXPECT_EQ(file("a.md"), "# Title\n");
  EXPECT_TRUE(changes().empty());

  // The JSON envelope's id is read back from the front matter that create wrote into a.md.
  r = vel({"article", "create", "a.md", "--project", "DOC", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out), Json({{"action", "article_create"},
                                      {"id", fm::read(file("a.md")).frontmatter.id},
                                      {"id_readable", "DOC-A-2"},
                                      {"summary", "Title"},
                                      {"project", "DOC"},
                                      {"file", "a.md"},
                                      {"ok", true}}));
}

// Delete asks on standard input. An answer that is not accepted, or no answer, aborts with exit
// code 0.
TEST_F(Article, DeleteAsksFirst) {
  // "yes please" is not taken as a yes.
  auto r = vel({"article", "delete", "DOC-A-1"}, "yes please\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Delete article DOC-A-1? [y/N] Aborted.\n");
  // Empty standard input also aborts.
  r = vel({"article", "delete", "DOC-A-1"});
  EXPECT_EQ(r.out, "Delete article DOC-A-1? [y/N] Aborted.\n");
  // --yes skips the prompt, and with --dry-run nothing is sent. The path keeps the readable id as
  // given.
  r = vel({"article", "delete", "DOC-A-1", "--yes", "--dry-run"});
  EXPECT_EQ(r.out, "DRY-RUN: would DELETE /api/articles/DOC-A-1\n");
  // -y is the short form of --yes. --quiet silences even the dry-run line.
  r = vel({"article", "delete", "DOC-A-1", "-y", "--dry-run", "--quiet"});
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(changes().empty());

  // The answer is trimmed and case-insensitive, so " Y  " confirms.
  r = vel({"article", "delete", "DOC-A-1"}, " Y  \n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Delete article DOC-A-1? [y/N] Deleted article DOC-A-1.\n");
  // Exactly one non-GET request was made: the single DELETE.
  EXPECT_EQ(changes(), std::vector<std::string>{"DELETE /api/articles/DOC-A-1"});

  // The article is gone, so a second delete gets a 404 from the tracker and exits 1.
  r = vel({"article", "delete", "DOC-A-1", "-y"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: delete article DOC-A-1\n\nCaused by:\n    HTTP 404 from "), std::string::npos)
      << r.err;
}

TEST_F(Article, ListAndInspect) {
  // The blank -q value adds nothing to the search: the query sent is only the project clause
  // checked below.
  auto r = vel({"article", "list", "--project", "DOC", "-q", "  "});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("| ID      | SUMMARY         | PROJECT | PARENT | UPDATED          |"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("| DOC-A-1 | Getting started | DOC     |        | 2023-11-14 22:13 |"),
            std::string::npos)
      << r.out;
  const auto gets = tracker_.requests("GET", "/api/articles");
  ASSERT_EQ(gets.size(), 1u);
  // The project short name goes in braces in the tracker query.
  EXPECT_EQ(gets[0].query_param("query"), "project: {DOC}");
  // The first page asks for 100 items.
  EXPECT_EQ(gets[0].query_param("$top"), "100");

  // An unknown project gives an empty list, not an error: a text message, or [] with --json.
  r = vel({"article", "list", "--project", "NONE"});
  EXPECT_EQ(r.out, "No articles.\n");
  r = vel({"article", "list", "--project", "NONE", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  // --top 1 limits the JSON output to one item, which is the raw tracker object.
  r = vel({"article", "list", "--top", "1", "--json"});
  const auto listed = Json::parse(r.out);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["idReadable"], "DOC-A-1");
  // Pins how many fields each listed item carries.
  EXPECT_EQ(listed[0].size(), 12u);

  r = vel({"article", "inspect", "DOC-A-1"});
  // Inspect prints the header, then the fields block, then the content. A missing parent and
  // missing tags show as N/A.
  EXPECT_EQ(r.out.substr(0, r.out.find("Content:")),
            "DOC-A-1: Getting started\n\nFields:\n  Project:     Docs (DOC)\n  Parent:      N/A\n"
            "  Updated:     2023-11-14 22:13\n  Created:     2023-11-14 22:13\n  Tags:        N/A\n"
            "  Internal ID: " +
                article_id_ + "\n\n");
  // Content lines are indented by two spaces, so the blank line in the body becomes two spaces.
  EXPECT_NE(r.out.find("Content:\n  # Getting started\n  \n  Hello.\n"), std::string::npos) << r.out;
  r = vel({"article", "inspect", "DOC-A-9"});
  EXPECT_EQ(r.exit_code, 1);
  // rfind with position 0 tests that err starts with this prefix.
  EXPECT_EQ(r.err.rfind("Error: inspect article DOC-A-9\n\nCaused by:\n    HTTP 404", 0), 0u) << r.err;
}

// Summaries that YAML would otherwise read as a bool, number, null, empty value or several lines
// must be quoted on pull. Otherwise the read-back summary would differ and push would send a
// change.
TEST_F(Article, PulledSummariesThatNeedQuotingReadBackTheSame) {
  const std::vector<std::string> summaries = {
      "yes",       "On",  "123", "", "two\nlines", "it's \"quoted\"", "# hash", "  leading blanks",
      "Ünïcödé ✓", "null"};
  for (const auto& summary : summaries) {
    set_article("summary", summary);
    // Each round pulls over the previous file with --overwrite.
    ASSERT_EQ(vel({"article", "pull", "DOC-A-1", "--overwrite"}).exit_code, 0) << summary;
    EXPECT_EQ(fm::read(file("DOC-A-1.md")).frontmatter.summary, summary);
    // Read back equal: nothing to push.
    auto r = vel({"article", "push", "DOC-A-1.md"});
    EXPECT_EQ(r.out, "No changes to push for " + article_id_ + " (DOC-A-1.md).\n") << summary << r.err;
  }
  // None of the ten pushes sent a change.
  EXPECT_TRUE(changes().empty());
}

// A 50000-digit summary and tag must come back as the same strings, not as numbers, and pull must
// not fail on their length.
TEST_F(Article, PullsATitleAndATagOfFiftyThousandDigits) {
  const std::string digits(50000, '4');
  set_article("summary", digits);
  set_article("tags", Json::array({{{"name", digits}}}));
  auto r = vel({"article", "pull", "DOC-A-1"});
  // The signal is printed so a crash is visible, and err is cut to 500 characters to keep the
  // failure output short.
  ASSERT_EQ(r.exit_code, 0) << r.signal << " " << r.err.substr(0, 500);
  const auto pulled = fm::read(file("DOC-A-1.md")).frontmatter;
  EXPECT_EQ(pulled.summary, digits);
  EXPECT_EQ(pulled.tags, std::vector<std::string>{digits});
}

// Each kind of broken front matter gets its own cause under the same top-level error.
TEST_F(Article, PushNamesWhatIsWrongWithTheFrontMatter) {
  const std::string opening =
      "missing opening `---` frontmatter fence; file was not produced by `vel article pull`";
  // Bytes before the opening fence count as a missing fence, just like no front matter at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"# no front matter\n", opening},
      {"\xEF\xBB\xBF---\nid: x\n---\n\nbody", opening},
      {"---\nid: x\n\nbody", "missing closing `---` frontmatter fence"},
      {"---\nid: x\nid: y\n---\n\nbody",
       "parse YAML frontmatter\n    1: duplicate field `id` at line 2 column 1"},
  };
  for (const auto& [text, cause] : cases) {
    put("bad.md", text);
    auto r = vel({"article", "push", "bad.md"});
    EXPECT_EQ(r.exit_code, 1);
    // A one-line cause is printed indented by four spaces. A cause with its own inner cause
    // becomes a numbered chain: this cause is "0:" and the inner line already carries "1:".
    const std::string numbered = cause.find('\n') == std::string::npos ? "    " + cause : "    0: " + cause;
    EXPECT_EQ(r.err, "Error: parse frontmatter in bad.md\n\nCaused by:\n" + numbered + "\n") << text;
  }
  EXPECT_TRUE(tracker_.requests().empty());
}

// The file has an id and updated but no summary. The POST then carries content only, and the
// remote title is kept.
TEST_F(Article, PushWithoutSummaryKeepsTheRemoteTitle) {
  const std::string body = "new body";
  put("a.md", "---\nid: " + article_id_ + "\nupdated: 1700000000000\n---\n\n" + body);
  auto r = vel({"article", "push", "a.md"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto posts = tracker_.requests("POST", "/api/articles/" + article_id_);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, Json({{"content", body}}).dump());
  EXPECT_EQ(remote()["summary"], "Getting started");
  // Write-back fills the missing summary from the tracker's answer.
  EXPECT_EQ(fm::read(file("a.md")).frontmatter.summary, "Getting started");
}

// Create on a pulled file only warns. It makes a second article and repoints the file's front
// matter at the new one.
TEST_F(Article, CreateWarnsWhenTheFileAlreadyBelongsToAnArticle) {
  ASSERT_EQ(vel({"article", "pull", "DOC-A-1"}).exit_code, 0);
  // No --project is needed: the project comes from the pulled front matter.
  auto r = vel({"article", "create", "DOC-A-1.md"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: DOC-A-1.md already belongs to article DOC-A-1; creating a second article"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "Created article DOC-A-2: Getting started (frontmatter written back to DOC-A-1.md)\n");
  EXPECT_EQ(fm::read(file("DOC-A-1.md")).frontmatter.id_readable, "DOC-A-2");
}

// List reads pages of 100 until one comes back short, unless --top sets a single request.
TEST_F(Article, ListReadsEveryPageOrOneWithTop) {
  tracker_.with_state([&](velmora::testing::TrackerState& s) {
    // 99 more make 100 articles, a full first page. A second request at $skip=100 is needed to
    // learn that nothing follows.
    for (int i = 1; i < 100; ++i) s.add_article(project_id_, "Page " + std::to_string(i), "");
  });
  auto r = vel({"article", "list", "--json"});
  EXPECT_EQ(Json::parse(r.out).size(), 100u);
  auto gets = tracker_.requests("GET", "/api/articles");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[1].query_param("$skip"), "100");

  tracker_.with_state([&](velmora::testing::TrackerState& s) {
    // 250 articles are read in pages of 100, 100 and 50, so three requests; the short last page
    // ends the loop.
    for (int i = 0; i < 150; ++i) s.add_article(project_id_, "More", "");
  });
  tracker_.clear_requests();
  r = vel({"article", "list", "--json"});
  EXPECT_EQ(Json::parse(r.out).size(), 250u);
  EXPECT_EQ(tracker_.requests("GET", "/api/articles").size(), 3u);

  tracker_.clear_requests();
  // --top 0 is a single request with $top=0 and no $skip, and prints an empty list.
  r = vel({"article", "list", "--top", "0", "--json"});
  EXPECT_EQ(r.out, "[]\n");
  gets = tracker_.requests("GET", "/api/articles");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query_param("$top"), "0");
  EXPECT_EQ(gets[0].query_param("$skip"), std::nullopt);
}

}  // namespace
