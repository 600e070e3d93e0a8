// Network faults between vel and the tracker, injected by the fake tracker:
// connections reset before or during an answer, bodies cut short or too
// slow, storms of 5xx answers with and without recovery, and 200 answers
// that carry no JSON. Whatever breaks, the user gets exit status 1 (an MCP
// client gets an error result) naming what failed, no file is left half
// written, and no change is sent twice.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/article_project_session.hpp"
#include "support/build_paths.hpp"
#include "support/joined.hpp"
#include "support/spawn_env.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A record-shaped answer with enough body to cut in the middle.
HttpResponse long_record() {
  return HttpResponse::json(200, Json{{"id", "2-1"}, {"padding", std::string(64 * 1024, 'x')}});
}

std::vector<HttpResponse> times(int n, const HttpResponse& answer) {
  return std::vector<HttpResponse>(n, answer);
}

// Enough answers for every attempt a GET makes (three); a change uses one.
struct Fault {
  std::string name;
  std::function<std::vector<HttpResponse>()> answers;
  std::string cause;         // what the message must name ({origin}: the tracker's)
  std::size_t get_attempts;  // how often a GET that retries is sent
};

constexpr const char* kResetFirst = "reset before the answer";
constexpr const char* kStorm = "5xx storm";
constexpr const char* kNotJson = "200 that is not JSON";
constexpr const char* kHtml = "200 with an HTML page";
constexpr const char* kNotJsonCause =
    "the server at {origin} answered with something other than JSON (expected value at line 1 column 1; is "
    "the "
    "URL the tracker's?)";
constexpr const char* kHtmlCause =
    "the server at {origin} answered with an HTML page instead of JSON (is the URL the tracker's?)";

const std::vector<Fault>& failing_faults() {
  static const std::vector<Fault> faults = {
      // libcurl itself sends a GET again once when a kept connection dies
      // before the answer: four resets cover every attempt.
      {kResetFirst, [] { return times(4, HttpResponse::reset_connection()); }, "Connection reset by peer", 3},
      {"reset in the middle of the body", [] { return times(3, long_record().reset_after(1000)); },
       "Connection reset by peer", 1},
      {"body cut short", [] { return times(3, long_record().truncated(1000)); }, "bytes remaining to read",
       1},
      {kStorm, [] { return times(3, tracker_error(503, "Service Unavailable", "down for maintenance")); },
       "HTTP 503", 3},
      {kNotJson, [] { return times(3, HttpResponse::text(200, "all good")); }, kNotJsonCause, 1},
      {kHtml,
       [] { return times(3, HttpResponse::html(200, "<!DOCTYPE html><html><body>Sign in</body></html>")); },
       kHtmlCause, 1},
  };
  return faults;
}

std::string with_origin(std::string text, const std::string& origin) {
  const auto at = text.find("{origin}");
  if (at != std::string::npos) text.replace(at, 8, origin);
  return text;
}

// Every file below `dir` with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out[fs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return out;
}

class TrackerFaults : public TrackerSession {
 protected:
  TrackerFaults() {
    tracker_.with_state([&](TrackerState& s) {
      s.add_project("ABC");
      s.add_issue("ABC", "Broken wire");
      FakeAttachment a;
      a.issue_id = "ABC-1";
      a.id = s.new_id("72");
      a.name = "report.pdf";
      a.mime_type = "application/pdf";
      a.bytes = std::string(64 * 1024, 'p');
      attachment_id_ = a.id;
      s.attachments.push_back(a);
      s.add_article(s.add_project("DOC", "Docs"), "Getting started", "# Getting started\n");
    });
  }

  // A command that meets a fault on one route.
  struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string method;
    std::string path;     // where the faults are scripted
    bool retried;         // a GET that is tried again after 5xx or no answer
    std::string context;  // what the message names besides the cause
    std::optional<std::string> stdin_bytes;
    // Faults this command rightly takes as an answer: a change's 2xx body is
    // not read, and file bytes may be anything.
    std::set<std::string> answered_by = {};
    // What this command's message names instead of the context and the cause.
    std::map<std::string, std::vector<std::string>> names_instead = {};
  };

  std::vector<Command> commands() const {
    return {
        {"comment add",
         {"issue", "comment", "ABC-1", "hello"},
         "POST",
         "/api/issues/ABC-1/comments",
         false,
         "/api/issues/ABC-1/comments",
         std::nullopt,
         {kNotJson, kHtml}},
        {"article pull",
         {"article", "pull", "DOC-A-1"},
         "GET",
         "/api/articles/DOC-A-1",
         true,
         "/api/articles/DOC-A-1",
         std::nullopt},
        {"attachment get",
         {"issue", "attachment", "get", "ABC-1", "report.pdf"},
         "GET",
         "/api/files/attachments/" + attachment_id_,
         true,
         "download /api/files/attachments/" + attachment_id_,
         std::nullopt,
         {kNotJson},
         {{kHtml, {"download /api/files/attachments/" + attachment_id_, "returned an HTML page"}}}},
        {"auth login",
         {"--instance", "fresh", "auth", "login", "--base-url", tracker_.base_url()},
         "GET",
         "/api/users/me",
         false,
         "/api/users/me",
         tracker_.token() + "\n",
         {},
         {{kStorm, {tracker_.base_url(), "HTTP 503 Service Unavailable"}},
          {kNotJson, {"parse ", "/api/users/me", kNotJsonCause}},
          {kHtml, {"parse ", "/api/users/me", kHtmlCause}}}},
    };
  }

  ProcessResult run(const Command& c) {
    auto options = vel_options(home_.path(), c.args);
    options.cwd = cwd();
    options.stdin_bytes = c.stdin_bytes;
    return run_process(options);
  }

  std::string attachment_id_;
};

TEST_F(TrackerFaults, EveryFaultFailsTheCommandLeavesNoFileAndSendsNoChangeTwice) {
  for (const auto& command : commands()) {
    for (const auto& fault : failing_faults()) {
      if (command.answered_by.count(fault.name) != 0) continue;
      SCOPED_TRACE(command.name + " / " + fault.name);
      const auto before = snapshot(home_.path());
      tracker_.clear_requests();
      tracker_.script(command.method, command.path, fault.answers());
      const auto r = run(command);
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
      const auto instead = command.names_instead.find(fault.name);
      const std::vector<std::string> named = instead != command.names_instead.end()
                                                 ? instead->second
                                                 : std::vector<std::string>{command.context, fault.cause};
      for (const auto& text : named) EXPECT_THAT(r.err, HasSubstr(with_origin(text, tracker_.origin())));
      EXPECT_EQ(snapshot(home_.path()), before);
      const auto sent = tracker_.requests(command.method, command.path).size();
      if (command.retried && fault.name == std::string(kResetFirst)) {
        EXPECT_THAT(sent, ::testing::AllOf(::testing::Ge(3u), ::testing::Le(4u)));
      } else {
        EXPECT_EQ(sent, command.retried ? fault.get_attempts : 1u);
      }
      if (command.method != "GET") {
        EXPECT_EQ(changes_on(tracker_).size(), 1u);
        if (fault.name.rfind("reset", 0) == 0) {
          EXPECT_THAT(r.err, HasSubstr("the change may have been applied"));
        }
      }
      tracker_.server().clear_scripts();  // what a case left unused must not reach the next
    }
  }
}

TEST_F(TrackerFaults, A5xxStormThatEndsInTimeIsRiddenOut) {
  tracker_.script("GET", "/api/articles/DOC-A-1",
                  times(2, tracker_error(502, "Bad Gateway", "the tracker is restarting")));
  const auto r = vel({"article", "pull", "DOC-A-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Pulled article DOC-A-1 to DOC-A-1.md\n");
  EXPECT_THAT(file("DOC-A-1.md"), HasSubstr("\n---\n\n# Getting started\n"));
  EXPECT_EQ(tracker_.requests("GET", "/api/articles/DOC-A-1").size(), 3u);

  // A change is never retried: the 5xx fails it and it went out once.
  tracker_.script("POST", "/api/issues/ABC-1/comments", {tracker_error(503, "Service Unavailable", "busy")});
  const auto change = vel({"issue", "comment", "ABC-1", "hello"});
  EXPECT_EQ(change.exit_code, 1);
  EXPECT_THAT(change.err, HasSubstr("HTTP 503"));
  EXPECT_EQ(changes_on(tracker_), std::vector<std::string>{"POST /api/issues/ABC-1/comments"});
}

// One case only: the whole-request limit of the executable is 10 seconds.
TEST_F(TrackerFaults, ABodySlowerThanTheLimitFailsAndWritesNothing) {
  tracker_.script("GET", "/api/articles/DOC-A-1", {long_record().paced(64, 500ms)});
  const auto r = vel({"article", "pull", "DOC-A-1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("/api/articles/DOC-A-1"));
  EXPECT_THAT(r.err, HasSubstr("timed out"));
  EXPECT_EQ(tracker_.requests("GET", "/api/articles/DOC-A-1").size(), 1u);
  EXPECT_FALSE(fs::exists(cwd() / "DOC-A-1.md"));
  EXPECT_TRUE(fs::is_empty(cwd()));
}

// The same faults under the MCP tools: each call gets an error answer naming
// the cause, the session goes on, and the comment is posted once.
TEST_F(TrackerFaults, McpToolCallsFailWithTheCauseAndSendNoChangeTwice) {
  for (const auto& fault : failing_faults()) {
    SCOPED_TRACE(fault.name);
    tracker_.clear_requests();
    tracker_.script("GET", "/api/issues/ABC-1", fault.answers());
    tracker_.script("POST", "/api/issues/ABC-1/comments", fault.answers());
    ProcessOptions p;
    p.argv = {velmora::testing::vel_binary(), "mcp", "stdio"};
    p.env = base_env(home_);
    p.env["YOUTRACK_BASE_URL"] = tracker_.base_url();
    p.env["YOUTRACK_TOKEN"] = tracker_.token();
    p.stdin_bytes =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_issue","arguments":{"issue_id":"ABC-1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add_comment","arguments":{"issue_id":"ABC-1","text":"hi"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"
        "\n";
    const auto r = run_process(p);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<int, Json> answers;
    std::stringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
      const auto message = Json::parse(line);
      answers[message.value("id", 0)] = message;
    }
    ASSERT_EQ(answers.size(), 4u) << r.out;
    // A change's 2xx answer is taken whatever its body: the comment was made.
    const bool answered_change = fault.name == std::string(kNotJson) || fault.name == std::string(kHtml);
    for (int id : {2, 3}) {
      const auto& answer = answers[id];
      if (id == 3 && answered_change) {
        EXPECT_EQ(answer["result"]["isError"], false) << answer.dump();
        continue;
      }
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_THAT(answer["error"].value("message", ""),
                  HasSubstr(with_origin(fault.cause, tracker_.origin())))
          << id;
      EXPECT_THAT(answer["error"].value("message", ""), HasSubstr("/api/issues/ABC-1")) << id;
    }
    EXPECT_EQ(answers[4]["result"]["tools"].size(), 38u);
    const auto gets = tracker_.requests("GET", "/api/issues/ABC-1").size();
    if (fault.name == std::string(kResetFirst)) {
      EXPECT_THAT(gets, ::testing::AllOf(::testing::Ge(3u), ::testing::Le(4u)));
    } else {
      EXPECT_EQ(gets, fault.get_attempts);
    }
    EXPECT_EQ(changes_on(tracker_), std::vector<std::string>{"POST /api/issues/ABC-1/comments"});
    tracker_.server().clear_scripts();
  }
}

// A tracker's error text is carried as the bytes it holds: a NUL inside it
// cuts it nowhere. Each place that shows it shows its start with the bytes
// after the NUL, then the count of every byte left out: a command's error,
// a side read's warning, `auth login`'s word on an unexpected answer, a
// tool's answer, and the service's log line (which shows less, with the
// NUL escaped).
TEST_F(TrackerFaults, ATrackersTextWithANulReachesEveryPlaceWhole) {
  std::string body = "0123456789";
  body += '\0';
  while (body.size() < 3000) body += "after the NUL; ";
  body.resize(3000);
  std::string logged = body.substr(0, 256);
  logged.replace(10, 1, "\\u{00}");
  const std::string quote = joined({": ", std::string_view(body).substr(0, 2048), "\u2026 (952 more bytes)"});
  const std::string session =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_issue","arguments":{"issue_id":"ABC-1"}}})"
      "\n";
  const auto mcp = [&] {
    ProcessOptions p;
    p.argv = {velmora::testing::vel_binary(), "mcp", "stdio"};
    p.env = base_env(home_);
    p.env["YOUTRACK_BASE_URL"] = tracker_.base_url();
    p.env["YOUTRACK_TOKEN"] = tracker_.token();
    p.stdin_bytes = session;
    return run_process(p);
  };
  const auto answer_message = [](const ProcessResult& r) {
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto message = Json::parse(line);
      if (message.value("id", 0) != 2) continue;
      return message.contains("error") ? message["error"].value("message", "") : message.dump();
    }
    return joined({"no answer: ", r.out});
  };
  struct Place {
    const char* name;
    std::string path;  // the route that answers with the text
    std::function<ProcessResult()> run;
    std::function<std::string(const ProcessResult&)> shown;
    std::string holds;
  };
  const Place places[] = {
      {"a command's error", "/api/articles/DOC-A-1", [&] { return vel({"article", "pull", "DOC-A-1"}); },
       [](const ProcessResult& r) { return r.err; }, quote + "\n"},
      {"a side read's warning", "/api/issues/ABC-1/comments",
       [&] { return vel({"issue", "inspect", "ABC-1"}); }, [](const ProcessResult& r) { return r.out; },
       quote + "\n"},
      {"auth login's unexpected answer", "/api/users/me",
       [&] {
         return vel({"--instance", "fresh", "auth", "login", "--base-url", tracker_.base_url()},
                    tracker_.token() + "\n");
       },
       [](const ProcessResult& r) { return r.err; }, joined({" (HTTP 400 Bad Request)", quote, "\n"})},
      {"a tool's answer", "/api/issues/ABC-1", mcp, answer_message, quote},
      {"the service's log line", "/api/issues/ABC-1", mcp, [](const ProcessResult& r) { return r.err; },
       joined({": ", logged, "\u2026 (2744 more bytes)\n"})},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    tracker_.script("GET", place.path, {HttpResponse::text(400, body)});
    const ProcessResult r = place.run();
    EXPECT_THAT(place.shown(r), HasSubstr(place.holds));
    tracker_.server().clear_scripts();
  }
}

}  // namespace
}  // namespace velmora::testing
