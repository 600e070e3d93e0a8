/*
 * Tests the attachment operations against an in-process fake tracker: paged listing, finding by
 * name or id, uploading from a file or from memory, downloading, deleting, and the helpers that
 * judge HTML answers and plain file names. Each test gets a fresh fixture: a FakeTracker, a Client
 * built from its base URL and token, and a temporary directory. `seed` writes rows straight into
 * the fake's state, and `targets` reads back the recorded requests as "METHOD target", so tests
 * can assert the exact URLs sent. Recorded requests pile up across calls within a test, so tests
 * clear them before the part they measure.
 */
#include "velmora_client/api/attachments.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "api_expect.hpp"
#include "support/fake_tracker.hpp"
#include "support/temp_dir.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/file_name.hpp"

namespace {

using velmora::testing::expect_invalid;
using velmora::testing::FakeAttachment;
using velmora::testing::FakeTracker;
using velmora::testing::HttpResponse;
using velmora::testing::TempDir;
using velmora::testing::TrackerState;
using velmora_client::api::ApiError;
using velmora_client::client::Client;
namespace api = velmora_client::api;

// The field selection every list and upload request carries; expected targets are built by
// appending the paging parameters to it.
constexpr const char* kFields = "fields=id,name,url,size,mimeType,created,author(login,fullName)";

struct Attachments : ::testing::Test {
  FakeTracker tracker;
  Client client{tracker.base_url(), tracker.token()};
  TempDir dir;

  // Writes rows into the fake's state without sending any request, so later request counts include
  // only the API's own calls. Ids run "72-0", "72-1", … and names "f0", "f1", …, each with one
  // byte of content, so any row can be checked by its position.
  void seed(const std::string& issue, int count) {
    tracker.with_state([&](TrackerState& s) {
      for (int i = 0; i < count; ++i) {
        s.attachments.push_back(
            FakeAttachment{issue, "72-" + std::to_string(i), "f" + std::to_string(i), "text/plain", "x", 1});
      }
    });
  }
  std::vector<std::string> targets() const { return velmora::testing::method_targets(tracker); }
};

// 250 rows take three requests. Skip 0 and skip 100 each return a full page of 100, and skip 200
// returns 50; that short page ends the listing with no fourth request. In the path the space of "A
// B/1" becomes %20 and the slash becomes %2F, so the id stays one path segment.
TEST_F(Attachments, ListsEveryPageInOrderWithEncodedIssueId) {
  seed("A B/1", 250);
  const auto rows = api::list_attachments(client, "A B/1");
  ASSERT_EQ(rows.size(), 250U);
  EXPECT_EQ(rows.front().id, "72-0");
  EXPECT_EQ(rows.back().id, "72-249");
  ASSERT_TRUE(rows[5].author);
  EXPECT_EQ(rows[5].author->login, "fake.user");
  const std::string base = std::string("GET /api/issues/A%20B%2F1/attachments?") + kFields;
  EXPECT_EQ(targets(), (std::vector<std::string>{base + "&$top=100&$skip=0", base + "&$top=100&$skip=100",
                                                 base + "&$top=100&$skip=200"}));
}

// A page of exactly 100 rows cannot tell the client whether more follow, so it asks again at skip
// 100, receives nothing and stops: two requests for 100 rows.
TEST_F(Attachments, ExactlyOneFullPageNeedsAnEmptySecondPage) {
  seed("P-1", 100);
  EXPECT_EQ(api::list_attachments(client, "P-1").size(), 100U);
  EXPECT_EQ(tracker.requests().size(), 2U);
}

// An attachment is found by its name or its id as its list is read whole,
// with the same requests, also on a tracker that gives every row from
// `$skip` on.
TEST_F(Attachments, AnAttachmentIsFoundWithTheRequestsOfItsList) {
  seed("P-1", 150);
  // With no cap per answer, the fake ignores $top and returns every row from $skip on. The first
  // answer holds all 150 rows, so the next request skips 150, the count already read, rather than
  // 100; that answer is empty and ends the list.
  tracker.with_state(
      [](TrackerState& s) { s.paging.rows_per_answer = std::numeric_limits<std::uint64_t>::max(); });
  const std::string base = std::string("GET /api/issues/P-1/attachments?") + kFields;
  const std::vector<std::string> pages = {base + "&$top=100&$skip=0", base + "&$top=100&$skip=150"};
  // Returns the requests recorded so far and clears them, so each comparison covers only the call
  // just before it.
  auto asked = [&] {
    auto out = targets();
    tracker.clear_requests();
    return out;
  };
  // f120 lies past the first hundred rows; the lookup still sends the same two requests a full
  // listing sends.
  EXPECT_EQ(api::find_attachment_named(client, "P-1", "f120").value().id, "72-120");
  EXPECT_EQ(asked(), pages);
  EXPECT_EQ(api::find_attachment(client, "P-1", "72-149").value().name, "f149");
  EXPECT_EQ(asked(), pages);
  // Name matching is case-sensitive, so "F120" finds nothing, and a miss still reads both pages.
  EXPECT_FALSE(api::find_attachment_named(client, "P-1", "F120"));
  EXPECT_EQ(asked(), pages);
  EXPECT_EQ(api::list_attachments(client, "P-1").size(), 150U);
  EXPECT_EQ(asked(), pages);
}

TEST_F(Attachments, UploadsAFileAsOnePartNamedFile) {
  const auto path = dir.path() / "report.pdf";
  // The explicit length 11 keeps the bytes after the embedded NUL; the stored bytes must match all
  // 11, so the upload must carry the content byte for byte.
  velmora::testing::write_file(path, std::string("%PDF\0\x01bytes", 11));
  const auto created = api::upload_attachment(client, "P-1", path);
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].name, "report.pdf");
  EXPECT_EQ(created[0].size, 11);

  const auto requests = tracker.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, std::string("/api/issues/P-1/attachments?") + kFields);
  // The multipart part must be named "file" and carry only the last component of the path as its
  // filename.
  EXPECT_NE(requests[0].body.find("name=\"file\"; filename=\"report.pdf\""), std::string::npos);
  tracker.with_state([](TrackerState& s) {
    ASSERT_EQ(s.attachments.size(), 1U);
    EXPECT_EQ(s.attachments[0].bytes, std::string("%PDF\0\x01bytes", 11));
  });
}

TEST_F(Attachments, UploadsBytesBuiltInMemory) {
  const auto created = api::upload_attachment_bytes(client, "P-1", "hello", "notes.txt");
  ASSERT_EQ(created.size(), 1U);
  EXPECT_EQ(created[0].name, "notes.txt");
  tracker.with_state([](TrackerState& s) { EXPECT_EQ(s.attachments.at(0).bytes, "hello"); });
}

// Every refusal is an Invalid ApiError raised before anything is sent; the single request counted
// at the end comes from the upload at the size bound.
TEST_F(Attachments, UploadRefusalsSendNothing) {
  const auto missing = dir.path() / "missing.bin";
  expect_invalid([&] { api::upload_attachment(client, "P-1", missing); },
                 "read " + missing.string() + ": No such file or directory");
  expect_invalid([&] { api::upload_attachment(client, "P-1", dir.path()); },
                 "read " + dir.path().string() + ": not a regular file");

  // The file exists, but a name holding a stray \xff byte is refused before its content is read.
  const auto bad_name = dir.path() / "bad\xff.bin";
  velmora::testing::write_file(bad_name, "x");
  expect_invalid([&] { api::upload_attachment(client, "P-1", bad_name); },
                 "invalid filename: " + bad_name.string());

  const auto big = dir.path() / "big.bin";
  velmora::testing::write_file(big, "12345");
  // The bound is inclusive: a 5-byte file fails against a limit of 4 but passes against a limit of
  // 5.
  expect_invalid([&] { api::upload_attachment(client, "P-1", big, 4); },
                 "read " + big.string() + ": file is larger than 4 bytes");
  EXPECT_NO_THROW(api::upload_attachment(client, "P-1", big, 5));
  EXPECT_EQ(tracker.requests().size(), 1U);
}

TEST(ResponseIsHtml, ByContentTypeElseByTheFirst64Bytes) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    bool html;
  };
  // A Content-Type that is present decides on its own, even an empty one: "" with an <html> body
  // gives false. Case and leading spaces are ignored, so "  TEXT/HTML" gives true. With no header
  // the body is sniffed after its leading blank characters, but only within the first 64 bytes: 64
  // spaces before <html> give false.
  const std::vector<Case> cases = {
      {"text/html;charset=UTF-8", "%PDF", true},
      {"  TEXT/HTML", "", true},
      {"application/octet-stream", "<html>", false},
      {"", "<html>", false},
      {std::nullopt, "\n<!DOCTYPE HTML>\n<html>", true},
      {std::nullopt, "\xc2\xa0\t<HTML lang=en>", true},
      {std::nullopt, std::string(64, ' ') + "<html>", false},
      {std::nullopt, "%PDF-1.7", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    // The type and body are printed so that a failing case can be told apart from the others.
    EXPECT_EQ(api::response_is_html(c.type, c.body), c.html) << c.type.value_or("(none)") << " / " << c.body;
  }
}

TEST_F(Attachments, DownloadsTheStoredBytesWithTheToken) {
  api::upload_attachment_bytes(client, "P-1", "file body", "a.txt");
  const auto listed = api::list_attachments(client, "P-1");
  tracker.clear_requests();
  const auto file = api::download_attachment(client, listed.at(0).url);
  EXPECT_EQ(file.bytes, "file body");
  EXPECT_EQ(file.url, tracker.base_url() + listed[0].url);
  const auto requests = tracker.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + tracker.token());
}

// The fake on another origin answers a scripted file. The client fetches the absolute URL as
// given, but sends no Authorization header at all there.
TEST_F(Attachments, DownloadFromAnotherOriginCarriesNoToken) {
  FakeTracker other(FakeTracker::Options{"", "unused", false});
  other.script("GET", "/files/x", {HttpResponse::bytes(200, "elsewhere", "application/octet-stream")});
  EXPECT_EQ(api::download_attachment(client, other.base_url() + "/files/x").bytes, "elsewhere");
  ASSERT_EQ(other.requests().size(), 1U);
  EXPECT_EQ(other.requests()[0].header_count("Authorization"), 0U);
}

// When the answer has a Content-Type, the refusal message quotes it. When it has none, the body is
// sniffed and the message leaves out the Content-Type part.
TEST_F(Attachments, RefusesHtmlAnswers) {
  const std::string url = tracker.base_url() + "/api/files/9";
  tracker.script("GET", "/api/files/9", {HttpResponse::bytes(200, "<p>", "text/html;charset=UTF-8")});
  expect_invalid(
      [&] { api::download_attachment(client, "/api/files/9"); },
      "attachment download from " + url +
          " returned an HTML page (Content-Type: text/html;charset=UTF-8) instead of file bytes; the "
          "YouTrack web UI was served rather than the file endpoint");
  HttpResponse untyped;
  untyped.body = "\n<!DOCTYPE HTML><html></html>";
  tracker.script("GET", "/api/files/9", {untyped});
  expect_invalid(
      [&] { api::download_attachment(client, "/api/files/9"); },
      "attachment download from " + url +
          " returned an HTML page instead of file bytes; the YouTrack web UI was served rather than "
          "the file endpoint");
  // The fake's web-UI mode, as a misrouted link would see it.
  tracker.with_state([](TrackerState& s) { s.attachments_serve_html = true; });
  // The fake's web-UI mode also ends in an ApiError.
  EXPECT_THROW(api::download_attachment(client, "/api/files/9"), ApiError);
}

// A 503 is retried and the second answer succeeds. A 404 surfaces at once as a Client error
// carrying its status, after a single request.
TEST_F(Attachments, DownloadRetriesServerErrorsButNotMissingFiles) {
  tracker.script("GET", "/api/files/1",
                 {HttpResponse::text(503, "busy"), HttpResponse::bytes(200, "ok", "image/png")});
  EXPECT_EQ(api::download_attachment(client, "/api/files/1").bytes, "ok");
  tracker.clear_requests();
  try {
    api::download_attachment(client, "/api/files/404");
    FAIL();
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, ApiError::Kind::Client);
    EXPECT_EQ(e.client_error->status, 404);
  }
  EXPECT_EQ(tracker.requests().size(), 1U);
}

// The issue id "P 1" is encoded as P%201. Deleting the same attachment a second time fails after
// one request, because the row is already gone.
TEST_F(Attachments, DeletesByEncodedIdsAndReportsMissingOnes) {
  seed("P 1", 1);
  api::delete_attachment(client, "P 1", "72-0");
  EXPECT_EQ(targets(), std::vector<std::string>{"DELETE /api/issues/P%201/attachments/72-0"});
  tracker.with_state([](TrackerState& s) { EXPECT_TRUE(s.attachments.empty()); });
  tracker.clear_requests();
  EXPECT_THROW(api::delete_attachment(client, "P 1", "72-0"), ApiError);
  EXPECT_EQ(tracker.requests().size(), 1U);
}

TEST(PlainFileName, KeepsOneComponentAndRefusesTheRest) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"C:\\tmp\\report.pdf", "report.pdf"},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"..notes", "..notes"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(velmora_client::plain_file_name(name), expected) << name;
}

}  // namespace
