// The article file: exact bytes written, quoting of texts, reading back, and
// what reading refuses.

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "vel/commands/article/frontmatter.hpp"

namespace {

namespace fm = vel::commands::article::frontmatter;
using fm::ArticleFrontmatter;

// A full record whose tags include "yes", so the exact-file test also covers a quoted list item;
// content_sha256 matches the body "# Hi\n".
ArticleFrontmatter sample() {
  ArticleFrontmatter r;
  r.id = "226-1";
  r.id_readable = "DOC-A-1";
  r.summary = "Getting started";
  r.project = "DOC";
  r.tags = {"howto", "yes"};
  r.updated = 1700000000000;
  r.content_sha256 = fm::sha256_hex("# Hi\n");
  return r;
}

// The error chain of a failed read, joined by " / ".
std::string read_error(std::string_view text) {
  try {
    fm::read(text);
  } catch (const std::exception& e) {
    std::string joined;
    // error_chain lists the outer message first, so a YAML failure reads "parse YAML frontmatter /
    // <cause>".
    for (const auto& m : velmora::error_chain(e)) joined += (joined.empty() ? "" : " / ") + m;
    return joined;
  }
  return "no error";
}

TEST(ArticleFrontmatter, WritesTheExactFile) {
  // Keys come in a fixed order, with the empty parent written as '' and each tag on its own "- "
  // line. Then come the closing fence, one blank line and the body unchanged.
  EXPECT_EQ(fm::write(sample(), "# Hi\n"),
            "---\n"
            "id: 226-1\n"
            "id_readable: DOC-A-1\n"
            "summary: Getting started\n"
            "project: DOC\n"
            "parent: ''\n"
            "tags:\n"
            "- howto\n"
            "- 'yes'\n"
            "updated: 1700000000000\n"
            "content_sha256: " +
                fm::sha256_hex("# Hi\n") +
                "\n"
                "---\n"
                "\n"
                "# Hi\n");
  ArticleFrontmatter empty;
  // A default record writes every text as '', tags as the flow form [] and updated as 0.
  EXPECT_EQ(fm::to_yaml(empty),
            "id: ''\nid_readable: ''\nsummary: ''\nproject: ''\nparent: ''\ntags: []\nupdated: "
            "0\ncontent_sha256: ''\n");
}

TEST(ArticleFrontmatter, QuotesOnlyWhatAReaderWouldMistake) {
  // Plain text stays bare. Texts a YAML reader would take as a boolean, null, number, comment,
  // list item, mapping or padded text get single quotes, with inner quotes doubled. Multi-line
  // text becomes a literal block whose chomping indicator keeps the final breaks, with an explicit
  // indent when the first line starts with a space. Control characters force a double-quoted
  // string with escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Plain title", "summary: Plain title\n"},
      {"", "summary: ''\n"},
      {"yes", "summary: 'yes'\n"},
      {"Off", "summary: 'Off'\n"},
      {"TRUE", "summary: 'TRUE'\n"},
      {"N", "summary: 'N'\n"},
      {"null", "summary: 'null'\n"},
      {"~", "summary: '~'\n"},
      {"12345", "summary: '12345'\n"},
      {"-1.5e3", "summary: '-1.5e3'\n"},
      {"0x1F", "summary: '0x1F'\n"},
      {"v1.2.3", "summary: v1.2.3\n"},
      {"it's", "summary: it's\n"},
      {"'quoted'", "summary: '''quoted'''\n"},
      {"key: value", "summary: 'key: value'\n"},
      {"# not a comment", "summary: '# not a comment'\n"},
      {"- item", "summary: '- item'\n"},
      {" padded ", "summary: ' padded '\n"},
      {"two\nlines", "summary: |-\n  two\n  lines\n"},
      {"ends\n", "summary: |\n  ends\n"},
      {"keeps\n\n", "summary: |+\n  keeps\n\n"},
      {" indented\nnext", "summary: |2-\n   indented\n  next\n"},
      {"bell\x07", "summary: \"bell\\x07\"\n"},
      {"cr\r\nlf", "summary: \"cr\\r\\nlf\"\n"},
  };
  for (const auto& [text, line] : cases) {
    ArticleFrontmatter r;
    r.summary = text;
    const std::string yaml = fm::to_yaml(r);
    // Searching for "\n" plus the expected line checks both that summary starts a line and that
    // the whole value matches.
    EXPECT_NE(yaml.find("\n" + line), std::string::npos) << "text: " << text << "\n" << yaml;
  }
}

// The numbers of YAML 1.1 and 1.2 (binary, octal, hex, decimal with
// underscores, sexagesimal, floats, infinities): quoted exactly when a reader
// would take the plain text for one. A '-' in front is quoted anyway, so the
// sign is tested with '+'.
TEST(ArticleFrontmatter, QuotesExactlyTheTextsThatReadAsNumbers) {
  // Underscores count as digits only after a leading digit or prefix: '_1' stays plain while '1__'
  // and '0x_' are quoted. Sexagesimal parts after the first must be one or two digits below 60, so
  // '1:60' and '1:123' stay plain. Infinity and NaN are matched only in lower, capitalised or
  // upper spellings, and NaN only without a sign.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0", true},      {"7", true},     {"+7", true},     {"09", true},     {"1_000", true},
      {"1__", true},    {"_1", false},   {"12a", false},   {"+", false},     {"0b101", true},
      {"+0b1_0", true}, {"0b", false},   {"0b2", false},   {"00", true},     {"0o17", true},
      {"0o", false},    {"0o8", false},  {"0_7", true},    {"0x1F", true},   {"0x_", true},
      {"0x", false},    {"0xg", false},  {"12:30", true},  {"1:2:3", true},  {"1:5", true},
      {"1:05", true},   {"1:60", false}, {"1:123", false}, {"1:2.5", false}, {"1.5", true},
      {".5", true},     {"1.", true},    {".", true},      {"._", true},     {"1_.5_", true},
      {"1.2.3", false}, {"1.5e3", true}, {"1.5E-3", true}, {"1.5e", false},  {"1.5e+", false},
      {".e5", true},    {"1e5", true},   {"1e+5", true},   {"1_e5", true},   {"e5", false},
      {"1e5.0", false}, {"+.inf", true}, {".inf", true},   {".Inf", true},   {".INF", true},
      {".iNf", false},  {"inf", false},  {".NAN", true},   {"+.NAN", false}, {".nan", true},
      {".NaN", true},   {".Nan", false}, {"Ù£", false},    {"1 2", false},
  };
  for (const auto& [text, quoted] : cases) {
    ArticleFrontmatter r;
    r.summary = text;
    const std::string yaml = fm::to_yaml(r);
    // A quoted text is expected wrapped in single quotes as it is, which works because none of
    // these cases contain a quote.
    const std::string line = "\nsummary: " + (quoted ? "'" + text + "'" : text) + "\n";
    EXPECT_NE(yaml.find(line), std::string::npos) << "text: " << text << "\n" << yaml;
  }
}

// A long run of digits is one plain scan, not one step of recursion per
// character.
TEST(ArticleFrontmatter, QuotesAVeryLongNumber) {
  ArticleFrontmatter r;
  // Both 50000 digits and a tag of 50000 digits ending in "_2:3" read as numbers, so both must
  // come out quoted, and the test needs the scan to finish on input this long.
  r.summary = std::string(50000, '7');
  std::string tag(50000, '1');
  tag += "_2:3";
  r.tags = {tag};
  const std::string yaml = fm::to_yaml(r);
  EXPECT_NE(yaml.find("\nsummary: '" + r.summary + "'\n"), std::string::npos);
  EXPECT_NE(yaml.find("\n- '" + r.tags[0] + "'\n"), std::string::npos);
}

TEST(ArticleFrontmatter, EveryTextAndBodyReadsBackUnchanged) {
  const std::vector<std::string> texts = {"",
                                          "yes",
                                          "123",
                                          "null",
                                          "~",
                                          "a: b",
                                          "#x",
                                          "-x",
                                          "[x]",
                                          "{x}",
                                          "*x",
                                          "&x",
                                          "!x",
                                          "|x",
                                          ">x",
                                          "%x",
                                          "@x",
                                          "`x",
                                          "\"x\"",
                                          "x #y",
                                          "x:",
                                          "...",
                                          "---",
                                          " lead",
                                          "trail ",
                                          "tab\there",
                                          "a\nb",
                                          "a\n",
                                          "\n",
                                          "\n\n",
                                          "a\n\nb\n\n\n",
                                          " indented\n  more",
                                          "\nstarts with break",
                                          "line with trailing space \nnext",
                                          "caf\xC3\xA9",
                                          "\xEF\xBB\xBF"
                                          "bom",
                                          "\xC2\x85next line",
                                          "x\x01y",
                                          "a\rb",
                                          "\xE2\x80\xA8sep",
                                          "1:20",
                                          "0o17",
                                          ".inf",
                                          "1_000",
                                          "a\n   \nb",
                                          "a\n  \n",
                                          "\tx\ny"};
  const std::vector<std::string> bodies = {"",
                                           "# Title\n",
                                           "\nstarts blank\n",
                                           "---\nlooks like a fence\n",
                                           "no final break",
                                           "crlf\r\nbody\r\n",
                                           "\r\n\r\nx"};
  // Each text goes into summary, id and the first tag at once and is paired with every body, so a
  // quoting mistake in a key value or in a list item breaks the round trip.
  for (const auto& text : texts) {
    ArticleFrontmatter r = sample();
    r.summary = text;
    r.id = text;
    r.tags = {text, "plain"};
    for (const auto& body : bodies) {
      const auto parsed = fm::read(fm::write(r, body));
      // The whole record must compare equal, so updated and content_sha256 from sample() must
      // survive the trip too.
      EXPECT_EQ(parsed.frontmatter, r) << "text: " << text << "\n" << fm::write(r, body);
      EXPECT_EQ(parsed.body, body) << "text: " << text;
    }
  }
}

TEST(ArticleFrontmatter, ReadsWhatUsersAndOtherEditorsWrite) {
  // CR LF line ends: the body keeps its own.
  auto crlf = fm::read("---\r\nid: 1\r\nsummary: S\r\n---\r\n\r\nline\r\n");
  EXPECT_EQ(crlf.frontmatter.id, "1");
  EXPECT_EQ(crlf.frontmatter.summary, "S");
  EXPECT_EQ(crlf.body, "line\r\n");
  EXPECT_NE(fm::sha256_hex(crlf.body), fm::sha256_hex("line\n"));

  // A run of CRs and one LF end the closing fence and one more blank line is dropped before the
  // body. A closing fence at the very end gives an empty body, and empty front matter reads as a
  // default record.
  EXPECT_EQ(fm::read("---\nid: 1\n---\r\r\r\n\nbody").body, "body");
  EXPECT_EQ(fm::read("---\nid: 1\n---").body, "");
  EXPECT_EQ(fm::read("---\n---\n\nx").frontmatter, ArticleFrontmatter{});

  // Scalars of any kind are texts; missing keys take defaults; unknown keys
  // are skipped, whatever their value.
  auto r = fm::read(
      "---\nid: 42\nid_readable: ~\nsummary: null\nproject:\nparent: 'x'\nnote: [1, {a: b}]\n"
      "tags: [a, 7]\n---\n\n");
  EXPECT_EQ(r.frontmatter.id, "42");
  EXPECT_EQ(r.frontmatter.id_readable, "~");
  EXPECT_EQ(r.frontmatter.summary, "null");
  EXPECT_EQ(r.frontmatter.project, "");
  EXPECT_EQ(r.frontmatter.parent, "x");
  EXPECT_EQ(r.frontmatter.tags, (std::vector<std::string>{"a", "7"}));
  EXPECT_EQ(r.frontmatter.updated, 0);
  EXPECT_EQ(r.frontmatter.content_sha256, "");
  // With no content_sha256 in the file, no body matches, not even an empty one.
  EXPECT_FALSE(fm::body_unchanged(r.frontmatter, ""));
}

TEST(ArticleFrontmatter, RefusesDamagedFiles) {
  const std::string opening =
      "missing opening `---` frontmatter fence; file was not produced by `vel article pull`";
  const std::string closing = "missing closing `---` frontmatter fence";
  // Only a file that starts with "---" and a line end has an opening fence, so a leading blank
  // line, a leading space, bytes before the fence or a bare "---" give the opening error. A fence
  // line with a space on either side is not taken as the closing fence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", opening},
      {"# no front matter\n", opening},
      {"\n---\nid: 1\n---\n", opening},
      {" ---\nid: 1\n---\n", opening},
      {"\xEF\xBB\xBF---\nid: 1\n---\n", opening},
      {"---", opening},
      {"---\n", closing},
      {"---\r\n", closing},
      {"---\nid: 1\n", closing},
      {"---\nid: 1\n--- \n ---\n", closing},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;

  const std::string yaml = "parse YAML frontmatter / ";
  // Field errors come from the YAML reader, with 1-based line and column counted from the first
  // line after the opening fence: "updated: " is 9 characters, so its value starts at column 10.
  EXPECT_EQ(read_error("---\nid: 1\nid: 2\n---\n"), yaml + "duplicate field `id` at line 2 column 1");
  EXPECT_EQ(read_error("---\nupdated: soon\n---\n"),
            yaml + "invalid type: string \"soon\", expected i64 at line 1 column 10");
  // updated takes only an integer: a quoted '5' is a string and is refused, unlike the text
  // fields, which accept any scalar.
  EXPECT_EQ(read_error("---\nupdated: '5'\n---\n"),
            yaml + "invalid type: string \"5\", expected i64 at line 1 column 10");
  // A scalar where a list is expected, a list where a text is expected, and a top-level list
  // instead of a mapping are each refused with the expected type named.
  EXPECT_EQ(read_error("---\ntags: x\n---\n"),
            yaml + "invalid type: string \"x\", expected a sequence at line 1 column 7");
  EXPECT_EQ(read_error("---\nsummary: [a]\n---\n"),
            yaml + "invalid type: sequence, expected a string at line 1 column 10");
  EXPECT_EQ(read_error("---\n- a\n---\n"),
            yaml + "invalid type: sequence, expected struct ArticleFrontmatter at line 1 column 1");
  // An unclosed flow list is refused; only the prefix is checked, since the rest of the message is
  // the reader's own.
  EXPECT_EQ(read_error("---\nsummary: [open\n---\n").rfind(yaml, 0), 0u)
      << read_error("---\nsummary: [open\n---\n");

  // A quote left open would take every key after it into its text.
  const std::string open_quote = yaml + "found unexpected end of stream while scanning a quoted scalar";
  // Each case leaves a double or single quote unclosed, and the error points at the start of the
  // quoted value's node, which for the tagged list item is its tag at column 3.
  const std::vector<std::pair<std::string, std::string>> quotes = {
      {"---\nid: \"71\nsummary: S\n---\ntext", " at line 1 column 5"},
      {"---\nid: \"7\\\"\n---\n", " at line 1 column 5"},
      {"---\nid: 'it''s\nsummary: S\n---\n", " at line 1 column 5"},
      {"---\nnote: \"x\nsummary: S\n---\n", " at line 1 column 7"},
      {"---\ntags:\n- a\n- !!str &t \"b\n---\n", " at line 3 column 3"},
  };
  for (const auto& [text, at] : quotes) EXPECT_EQ(read_error(text), open_quote + at) << text;
}

TEST(ArticleFrontmatter, RefusesToWriteBrokenUtf8) {
  // C2 starts U+0080..U+009F, which are written as escapes; followed by
  // anything but a continuation byte it is broken text, not an escape.
  for (const std::string text : {"\xC2 ", "\xC2", "ok\xFF"}) {
    ArticleFrontmatter r;
    r.summary = text;
    try {
      fm::write(r, "");
      // Reached only when write returned instead of throwing.
      ADD_FAILURE() << "written: " << text;
    } catch (const std::exception& e) {
      // The chain names the serialization step first, then the cause.
      EXPECT_EQ(velmora::error_chain(e),
                (std::vector<std::string>{"serialize frontmatter", "front matter text is not valid UTF-8"}));
    }
  }
}

TEST(ArticleFrontmatter, FillsFromTheTrackerArticle) {
  velmora_client::models::Article a;
  a.id = "226-7";
  a.id_readable = "DOC-A-7";
  a.summary = "S";
  a.content = "body";
  a.updated = 17;
  a.project = velmora_client::models::ArticleProjectRef{"0-1", "DOC", "Docs"};
  a.parent_article = velmora_client::models::ArticleRef{"226-1", "DOC-A-1", "Parent"};
  a.tags = {{"t1", "alpha"}, {"t2", "beta"}};
  // From a tracker article, project takes the short name, parent the internal id rather than the
  // readable one, and tags their names. The body hash is taken over the content, so the same
  // content counts as unchanged.
  const auto r = ArticleFrontmatter::from_article(a);
  EXPECT_EQ(r.project, "DOC");
  EXPECT_EQ(r.parent, "226-1");
  EXPECT_EQ(r.tags, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(r.updated, 17);
  EXPECT_TRUE(fm::body_unchanged(r, "body"));
  // An article without a project gives an empty project.
  EXPECT_EQ(ArticleFrontmatter::from_article({}).project, "");
  // The hash is lowercase hex of all 256 bits, checked against a fixed digest for empty input.
  EXPECT_EQ(fm::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
