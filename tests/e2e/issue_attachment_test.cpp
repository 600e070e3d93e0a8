// `vel issue attachment` against the stateful fake tracker: uploads, the
// table and JSON, downloads (HTML refused, hostile names kept in the current
// directory, large files intact), removal, and dry runs that send nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "e2e/tracker_cli.hpp"
#include "support/build_paths.hpp"

namespace velmora::testing {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Every test works on ABC-1; the helpers read and write the fake tracker's state through
// with_state, and files() lists the folder that vel downloads into.
class IssueAttachment : public IssueE2E {
 protected:
  IssueAttachment() {
    // Each test starts from project ABC with a single issue, which the tests and stored() address
    // as ABC-1.
    tracker.with_state([](TrackerState& s) {
      s.add_project("ABC");
      s.add_issue("ABC", "With files");
    });
  }
  // Stores an attachment on ABC-1 directly; returns its id.
  std::string stored(const std::string& name, std::string bytes,
                     const std::string& mime = "application/octet-stream") {
    return tracker.with_state([&](TrackerState& s) {
      FakeAttachment a;
      a.issue_id = "ABC-1";
      // Tests take the id from stored()'s return value instead of predicting it.
      a.id = s.new_id("72");
      a.name = name;
      a.mime_type = mime;
      a.bytes = std::move(bytes);
      // A fixed creation time, so the CREATED column reads the same in every run.
      a.created = 1767225600000;
      s.attachments.push_back(a);
      return a.id;
    });
  }
  std::vector<FakeAttachment> attachments() {
    // The lambda returns the vector by value, so callers can look at the rows after with_state has
    // returned.
    return tracker.with_state([](TrackerState& s) { return s.attachments; });
  }
  // The entries of the current directory of `vel` (the test's home).
  std::set<std::string> files() const {
    // The fixture's home also holds an `xdg` folder, so every expected set of entries below
    // includes "xdg".
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(home.path()))
      out.insert(entry.path().filename().string());
    return out;
  }
};

TEST_F(IssueAttachment, AddUploadsTheFileUnderItsOwnName) {
  // The path has a folder part, but the uploaded name is only its last component.
  fs::create_directories(home.path() / "docs");
  // The `s` literal keeps the embedded NUL and the CRLF, so the check below shows that the upload
  // is byte-exact rather than cut off at the first zero byte.
  write_file(home.path() / "docs" / "notes.txt", "hello\r\nbytes\0x"s);
  auto r = vel({"issue", "attachment", "add", "ABC-1", "docs/notes.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Attached notes.txt to ABC-1.\n");
  const auto all = attachments();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "notes.txt");
  EXPECT_EQ(all[0].bytes, "hello\r\nbytes\0x"s);
  const auto posts = tracker.requests("POST", "/api/issues/ABC-1/attachments");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, "fields=id,name,url,size,mimeType,created,author(login,fullName)");
  // The body is multipart; only the Content-Type prefix is checked, since the test does not fix
  // the boundary value.
  EXPECT_EQ(posts[0].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
}

TEST_F(IssueAttachment, AddAndRemoveDryRunsSendNothing) {
  write_file(home.path() / "a.txt", "a");
  // One attachment exists beforehand; the size check at the end shows that neither dry-run removal
  // deleted it.
  const std::string id = stored("old.txt", "x");
  fs::create_directories(home.path() / "dir");
  // Validation of the local file runs even under --dry-run, so a folder or a missing file fails
  // with exit 1, while removing the unknown id still prints its dry-run line, so that id is not
  // looked up; --quiet drops the DRY-RUN line.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--dry-run", "issue", "attachment", "add", "ABC-1", "a.txt"},
       0,
       "DRY-RUN: would attach a.txt to ABC-1.\n",
       ""},
      {{"--dry-run", "--quiet", "issue", "attachment", "add", "ABC-1", "a.txt"}, 0, "", ""},
      {{"--dry-run", "issue", "attachment", "add", "ABC-1", "dir"},
       1,
       "",
       "Error: dir is not a regular file\n"},
      {{"issue", "attachment", "add", "ABC-1", "missing.txt"},
       1,
       "",
       "Error: missing.txt is not a regular file\n"},
      {{"--dry-run", "issue", "attachment", "remove", "ABC-1", id},
       0,
       "DRY-RUN: would remove attachment " + id + " from ABC-1.\n",
       ""},
      {{"--dry-run", "issue", "attachment", "remove", "ABC-1", "no-such-id"},
       0,
       "DRY-RUN: would remove attachment no-such-id from ABC-1.\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = vel(c.args);
    // args.back() names the failing case in the message.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No request of any kind, not even a read, reached the tracker in any case.
  EXPECT_TRUE(tracker.requests().empty());
  EXPECT_EQ(attachments().size(), 1u);
}

TEST_F(IssueAttachment, RemoveDeletesByIdAndReportsRefusals) {
  const std::string id = stored("old.txt", "x");
  auto r = vel({"issue", "attachment", "remove", "ABC-1", id});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Removed attachment " + id + " from ABC-1.\n");
  EXPECT_TRUE(attachments().empty());
  EXPECT_EQ(changes(), (std::vector<std::string>{"DELETE /api/issues/ABC-1/attachments/" + id}));

  // Removing the same id a second time makes the fake answer 404, which vel reports under the
  // "delete attachment <id>" context.
  auto again = vel({"issue", "attachment", "remove", "ABC-1", id});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err.rfind("Error: delete attachment " + id + "\n\nCaused by:\n    HTTP 404 from ", 0), 0u)
      << again.err;
}

TEST_F(IssueAttachment, ListPrintsATableOrJson) {
  auto none = vel({"issue", "attachment", "list", "ABC-1"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "No attachments on ABC-1.\n");
  EXPECT_EQ(vel({"issue", "attachment", "list", "ABC-1", "--json"}).out, "[]\n");

  // The 1023 bytes stay in bytes, while 1536 bytes, which is 1.5 × 1024, show as "1.50 KB", so the
  // unit changes by 1024 and is printed with two decimals.
  const std::string small = stored("small.txt", std::string(1023, 'a'));
  const std::string big = stored("big.bin", std::string(1536, 'b'));
  auto table = vel({"issue", "attachment", "list", "ABC-1"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // Columns are as wide as their longest cell: NAME is padded to the nine characters of
  // "small.txt", so "big.bin" gets two trailing spaces.
  EXPECT_NE(table.out.find("| ID   | NAME      | SIZE    | CREATED          |"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("| " + small + " | small.txt | 1023 B  | 2026-01-01 00:00 |"), std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("| " + big + " | big.bin   | 1.50 KB | 2026-01-01 00:00 |"), std::string::npos)
      << table.out;

  auto json = vel({"issue", "attachment", "list", "ABC-1", "--json"});
  const auto rows = Json::parse(json.out);
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : rows[0].items()) keys.push_back(item.key());
  // ordered_json keeps key order, so this checks the field order of the JSON output, not just the
  // set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "url", "size", "mimeType", "created", "author"}));
  EXPECT_EQ(rows[1]["size"], 1536);
}

// The tracker may send an attachment's MIME type and author as null (a type
// it could not tell, a user it no longer knows): the list and the download
// still work.
TEST_F(IssueAttachment, NullMimeTypeAndAuthorKeepTheListAndTheDownload) {
  // An empty MIME type here, and the author removed from the fake state below, give the null cases
  // that the comment above describes.
  const std::string plain = stored("notes", "bytes", "");
  stored("shot.png", "PNG", "image/png");
  tracker.with_state([](TrackerState& s) { s.delete_user("fake.user"); });
  auto table = vel({"issue", "attachment", "list", "ABC-1"});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // The NAME column is narrower than in ListPrintsATableOrJson: the longest name is "shot.png",
  // eight characters, so "notes" gets padded to eight.
  EXPECT_NE(table.out.find("| " + plain + " | notes    | 5 B  | 2026-01-01 00:00 |"), std::string::npos)
      << table.out;

  auto json = vel({"issue", "attachment", "list", "ABC-1", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto rows = Json::parse(json.out);
  ASSERT_EQ(rows.size(), 2u);
  // rows[0] is the "notes" attachment: its MIME type comes out as an empty string and its author
  // as null.
  EXPECT_EQ(rows[0]["mimeType"], "");
  EXPECT_EQ(rows[0]["author"], nullptr);
  EXPECT_EQ(rows[1]["mimeType"], "image/png");

  // get finds the attachment by name and writes it under that name in the current folder, which is
  // the home here.
  auto get = vel({"--quiet", "issue", "attachment", "get", "ABC-1", "notes"});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(read_file(home.path() / "notes"), "bytes");
}

TEST_F(IssueAttachment, GetWritesIntoTheCurrentDirectoryOrTheOutputPath) {
  // Two attachments share a name: get takes the first one stored, whose 10 bytes "%PDF first"
  // overwrite the local file's old contents.
  stored("report.pdf", "%PDF first");
  stored("report.pdf", "second of the same name");
  stored("Case.txt", "c");
  write_file(home.path() / "report.pdf", "old contents");
  auto r = vel({"--quiet", "issue", "attachment", "get", "ABC-1", "report.pdf"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // --quiet does not silence the Saved line.
  EXPECT_EQ(r.out, "Saved report.pdf (10 bytes) to report.pdf.\n");
  EXPECT_EQ(read_file(home.path() / "report.pdf"), "%PDF first");

  fs::create_directories(home.path() / "out");
  auto to = vel({"issue", "attachment", "get", "ABC-1", "Case.txt", "--output", "out/renamed.txt"});
  ASSERT_EQ(to.exit_code, 0) << to.err;
  EXPECT_EQ(to.out, "Saved Case.txt (1 bytes) to out/renamed.txt.\n");
  EXPECT_EQ(read_file(home.path() / "out" / "renamed.txt"), "c");

  // An --output that names an existing folder is not taken as a place to save into: the write to
  // "out" itself fails.
  auto into_dir = vel({"issue", "attachment", "get", "ABC-1", "Case.txt", "--output", "out"});
  EXPECT_EQ(into_dir.exit_code, 1);
  EXPECT_EQ(into_dir.err.rfind("Error: write out\n\nCaused by:\n", 0), 0u) << into_dir.err;

  // Lookup by name is case-sensitive, so "case.txt" does not match "Case.txt".
  auto wrong_case = vel({"issue", "attachment", "get", "ABC-1", "case.txt"});
  EXPECT_EQ(wrong_case.exit_code, 1);
  EXPECT_EQ(wrong_case.err, "Error: no attachment named `case.txt` on ABC-1\n");
  // The failed runs left nothing behind: no case.txt and no stray file from the write into the
  // folder.
  EXPECT_EQ(files(), (std::set<std::string>{"xdg", "report.pdf", "out"}));
}

// The attachment is looked up as its list is read, each next page after
// the rows already given: a tracker that gives every row from `$skip` on is
// read once, to its end.
TEST_F(IssueAttachment, GetFindsTheAttachmentOnATrackerThatGivesMoreRowsThanAsked) {
  // There are 150 rows; with rows_per_answer at its maximum, the first answer at $skip=0 already
  // holds all of them, and the request at $skip=150 returns nothing, which ends the read.
  for (int i = 0; i < 150; ++i) stored(fmt::format("file-{}.txt", i), fmt::format("bytes {}", i));
  tracker.with_state(
      [](TrackerState& s) { s.paging.rows_per_answer = std::numeric_limits<std::uint64_t>::max(); });
  auto r = vel({"issue", "attachment", "get", "ABC-1", "file-120.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved file-120.txt (9 bytes) to file-120.txt.\n");
  EXPECT_EQ(read_file(home.path() / "file-120.txt"), "bytes 120");
  std::vector<std::string> skips;
  for (const auto& request : tracker.requests("GET", "/api/issues/ABC-1/attachments"))
    skips.push_back(request.query_param("$skip").value_or(""));
  EXPECT_EQ(skips, (std::vector<std::string>{"0", "150"}));
}

TEST_F(IssueAttachment, GetRefusesHtmlPagesAndWritesNothing) {
  // The stored body is empty; the route below replaces what the download of this id serves.
  const std::string id = stored("page.bin", "");
  tracker.route("GET", "/api/files/attachments/" + id, [](const HttpRequest&) {
    HttpResponse answer;
    answer.status = 200;
    answer.body = "  \n<!DOCTYPE HTML><html></html>";  // no Content-Type: the body decides
    return answer;
  });
  auto sniffed = vel({"issue", "attachment", "get", "ABC-1", "page.bin"});
  EXPECT_EQ(sniffed.exit_code, 1);
  // The error quotes the attachment's url as listed and then its absolute form, resolved against
  // the tracker's base URL.
  const std::string url = tracker.base_url() + "/api/files/attachments/" + id + "?sign=fake";
  EXPECT_EQ(sniffed.err,
            "Error: download /api/files/attachments/" + id +
                "?sign=fake\n\nCaused by:\n    attachment download from " + url +
                " returned an HTML page instead of file bytes; the YouTrack web UI was served rather "
                "than the file endpoint\n");

  stored("other.bin", "bytes");
  // Second case: the fake serves HTML with a text/html Content-Type, and the error then quotes
  // that header.
  tracker.with_state([](TrackerState& s) { s.attachments_serve_html = true; });
  auto typed = vel({"issue", "attachment", "get", "ABC-1", "other.bin"});
  EXPECT_EQ(typed.exit_code, 1);
  EXPECT_NE(typed.err.find(" returned an HTML page (Content-Type: text/html"), std::string::npos)
      << typed.err;
  // Neither refused download left a file behind.
  EXPECT_EQ(files(), (std::set<std::string>{"xdg"}));
}

TEST_F(IssueAttachment, HostileNamesStayInTheCurrentDirectory) {
  stored("../escape.txt", "one");
  stored("/etc/abs.txt", "two");
  stored("..", "three");
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  // Runs vel with a subfolder as the working folder, so a name that climbed out with ".." would
  // land in home, where the check below would see it.
  auto run_in_work = [&](std::vector<std::string> args) {
    ProcessOptions options;
    options.argv = {velmora::testing::vel_binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"HOME", home.path().string()},
                   {"XDG_CONFIG_HOME", (home.path() / "xdg").string()},
                   {"NO_COLOR", "1"},
                   {"PATH", "/usr/bin:/bin"}};
    options.cwd = work;
    return run_process(options);
  };
  auto up = run_in_work({"issue", "attachment", "get", "ABC-1", "../escape.txt"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  // The message keeps the attachment's full name, but the file is only its last component,
  // escape.txt.
  EXPECT_EQ(up.out, "Saved ../escape.txt (3 bytes) to escape.txt.\n");
  EXPECT_EQ(read_file(work / "escape.txt"), "one");
  EXPECT_FALSE(fs::exists(home.path() / "escape.txt"));

  // An absolute name loses its folder part too, so the file lands in work as abs.txt.
  auto absolute = run_in_work({"issue", "attachment", "get", "ABC-1", "/etc/abs.txt"});
  ASSERT_EQ(absolute.exit_code, 0) << absolute.err;
  EXPECT_EQ(read_file(work / "abs.txt"), "two");

  // ".." has no usable last component, so vel refuses rather than invent a file name.
  auto dots = run_in_work({"issue", "attachment", "get", "ABC-1", ".."});
  EXPECT_EQ(dots.exit_code, 1);
  EXPECT_EQ(dots.err,
            "Error: attachment name `..` is not usable as a file name; pass --output to choose the file\n");
  std::set<std::string> written;
  for (const auto& entry : fs::directory_iterator(work)) written.insert(entry.path().filename().string());
  EXPECT_EQ(written, (std::set<std::string>{"escape.txt", "abs.txt"}));
}

TEST_F(IssueAttachment, LargeDownloadArrivesIntact) {
  // 30 << 20 is 31457280 bytes, the count in the expected Saved line.
  std::string bytes(30u << 20U, '\0');
  // Each byte is computed from its index, so the content is not all one value.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761U) >> 13U);
  stored("big.dat", bytes);
  auto r = vel({"issue", "attachment", "get", "ABC-1", "big.dat"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Saved big.dat (31457280 bytes) to big.dat.\n");
  // EXPECT_TRUE instead of EXPECT_EQ, so a failure does not print two 30 MiB strings.
  EXPECT_TRUE(read_file(home.path() / "big.dat") == bytes);
}

TEST_F(IssueAttachment, GetUnderDryRunWritesNothing) {
  stored("report.pdf", "new");
  write_file(home.path() / "report.pdf", "mine");
  auto r = vel({"--dry-run", "issue", "attachment", "get", "ABC-1", "report.pdf"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "DRY-RUN: would save report.pdf to report.pdf.\n");
  EXPECT_EQ(read_file(home.path() / "report.pdf"), "mine");
  // No download request was made for the attachment, which is why the local "mine" survives.
  EXPECT_TRUE(tracker.requests("GET", "/api/files/attachments/" + attachments()[0].id).empty());
}

}  // namespace
}  // namespace velmora::testing
