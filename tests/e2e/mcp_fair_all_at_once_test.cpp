// `vel mcp serve` with every kind of holder of request memory at once, with
// random arrivals and departures (tests/support/holder_crowd.hpp): the
// service's peak memory stays within the bound the deployment guide states,
// though users' calls ask for far more than it (large answers, read whole
// or never read); no ordinary signed-in request is refused, a large answer
// is either sent whole or refused for want of room; nothing is lost across
// a SIGTERM and a restart. The soak (scripts/soak-mcp-holders.sh) runs the
// crowd for minutes, without the calls for large answers.

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/mcp_front_door_fixture.hpp"
#include "support/holder_crowd.hpp"
#include "support/http_client.hpp"
#include "velmora_mcp/web/server/http_service.hpp"
#include "velmora_mcp/web/server/memory_bound.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::answer_to;
using velmora::testing::raise_own_open_files;
using velmora::testing::scaled;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

struct McpFairBoundsAllAtOnce : velmora::testing::McpFrontDoor {};

// Twelve signed-in users for 40 s. Four keep an ordinary tool call whose
// answer is checked going at all times, and two whose answers are never
// read; the first three a slow 30 MiB /mcp body each. Eight call for an
// article of 16 MiB: two keep one call going whose answer they read whole,
// six keep eight going whose answers they leave untaken for a while: what
// those calls would hold (768 MiB of answers, more while they are built) is
// past the stated bound, unless the service refuses what has no room. Two
// refresh chains and 400 anonymous connections (stalled heads, slow bodies
// of each share, registrations, token forms) beside them.
TEST_F(McpFairBoundsAllAtOnce, EveryKindOfHolderStaysWithinTheStatedBound) {
  constexpr std::size_t kUsers = 12;
  constexpr std::size_t kOrdinary = 4;
  constexpr std::size_t kReaders = 2;
  // A sanitizer's build takes several times the time and memory per byte,
  // and its memory bound is not checked: its article is smaller.
  constexpr std::size_t kArticleBytes = velmora::testing::kSanitizedBuild ? 4 * kMiB : 16 * kMiB;
  constexpr std::size_t kAnonymous = 400;
  if (!raise_own_open_files(2'048)) GTEST_SKIP() << "this test needs 2,048 open files";
  // The tracker's answer is made once: a crowd asks for it at once.
  const auto article = std::make_shared<const std::string>(tracker.with_state([](auto& s) {
    s.add_article(s.add_project("DOCS"), "Handbook", std::string(kArticleBytes, 'h'));
    return s.articles.back().dump();
  }));
  tracker.route("GET", "/api/articles/{id}", [article](const velmora::testing::HttpRequest&) {
    return velmora::testing::HttpResponse::bytes(200, *article, "application/json");
  });
  velmora::testing::CrowdPlan plan;
  plan.port = port;
  // The same 40 s in every build: a sanitizer's build meets fewer
  // arrivals in them, and what is checked are counts.
  plan.duration = 40s;
  plan.anonymous = kAnonymous;
  plan.large_tool = "get_article";
  plan.large_arguments = R"({"id":"DOCS-A-1"})";
  plan.large_answer_bytes = kArticleBytes;
  plan.hoarded = 8;
  std::vector<std::int64_t> users;
  for (std::size_t i = 0; i < kUsers; ++i) {
    const auto user =
        seed_user("user" + std::to_string(i), std::string(velmora::testing::kFrontDoorHubToken));
    users.push_back(user.user_id);
    auto& role = i < kOrdinary ? plan.bearers : i < kOrdinary + kReaders ? plan.readers : plan.hoarders;
    role.push_back(user.bearer);
  }
  for (std::size_t i = 0; i < 2; ++i) plan.refresh_tokens.push_back(refresh_token_of(users[i]));
  auto options = serve_options();
  // A cap far above the crowd.
  constexpr unsigned kOpenFiles = 4'096;
  options.open_files_soft_limit = kOpenFiles;
  options.open_files_hard_limit = kOpenFiles;
  const auto files = velmora_mcp::web::plan_open_files(kOpenFiles);
  auto vel = start(options);
  ASSERT_NE(vel->err().find("max_connections=" + std::to_string(files.max_connections)), std::string::npos)
      << vel->err();
  velmora_mcp::web::ServiceOptions served;
  served.tool_threads = files.tool_threads;
  const std::size_t threads = velmora_mcp::web::request_threads(served);
  // The bound the service states at start-up is the one this crowd is held to.
  const std::size_t idle_bound = velmora_mcp::web::request_memory_bound(served, files.max_connections, 0);
  EXPECT_NE(vel->err().find(
                "request memory bound bound_mib=" + std::to_string(velmora_mcp::web::whole_mib(idle_bound)) +
                " per_user_mib=12 connections=" + std::to_string(files.max_connections) +
                " threads=" + std::to_string(threads)),
            std::string::npos)
      << vel->err();
  ASSERT_EQ(answer_to({"GET", origin() + "/healthz"}).status, 200);
  plan.service = vel->pid();

  const auto report = velmora::testing::run_holder_crowd(plan);
  ASSERT_TRUE(report.service_alive) << vel->err().substr(0, 2'000);
  const std::size_t grown = report.rss_peak > report.rss_before ? report.rss_peak - report.rss_before : 0;
  const std::size_t bound = velmora_mcp::web::request_memory_bound(served, files.max_connections, kUsers);
  std::cerr << "peak " << report.rss_peak / kMiB << " MiB, from " << report.rss_before / kMiB
            << " MiB: grown by " << grown / kMiB << " MiB of the stated " << bound / kMiB << " MiB; "
            << report.signed_in_answered << " signed-in requests answered, " << report.signed_in_refused
            << " refused; large answers: " << report.large_answered << " sent, " << report.large_refused
            << " refused for room, " << report.large_failed << " otherwise, " << report.large_hoarded
            << " left untaken, " << tracker.requests("GET", "/api/articles/DOCS-A-1").size()
            << " asked of the tracker; " << report.anonymous_opened << " anonymous connections\n";
  EXPECT_EQ(report.signed_in_refused, 0u) << report.first_refusal;
  EXPECT_GT(report.signed_in_answered, kOrdinary);
  // A large answer is sent whole or refused for want of room, never cut
  // or replaced by another error, and the readers' calls do end: at the
  // latest once the hoarders have gone.
  EXPECT_EQ(report.large_failed, 0u) << report.first_large_failure;
  EXPECT_GT(report.large_answered + report.large_refused, 0u);
  if (!velmora::testing::kSanitizedBuild) {
    EXPECT_LE(grown, bound) << "peak resident memory past the stated bound";
  }

  // SIGTERM ends it cleanly; started again on the same store, the chains'
  // last refresh tokens and every user's grant still work.
  vel->signal(SIGTERM);
  const auto ended = vel->wait(60s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err.substr(ended.err.size() > 2'000 ? ended.err.size() - 2'000 : 0);
  vel = start(options);
  for (const auto& token : report.refresh_tokens) {
    auto refreshed = answer_to(refresh_request(token));
    EXPECT_EQ(refreshed.status, 200) << refreshed.body;
  }
  std::vector<std::string> bearers = plan.bearers;
  bearers.insert(bearers.end(), plan.readers.begin(), plan.readers.end());
  bearers.insert(bearers.end(), plan.hoarders.begin(), plan.hoarders.end());
  for (const auto& bearer : bearers) {
    const std::string session = initialize(bearer);
    auto call = answer_to(post(bearer, tool_call(2, "get_current_user"), session));
    auto answers = messages_of(call);
    ASSERT_EQ(answers.size(), 1u) << call.status << " " << call.body.substr(0, 300);
    EXPECT_EQ(answers[0]["result"]["isError"], false) << call.body.substr(0, 300);
  }
  vel->signal(SIGKILL);
  vel->wait(10s);
}

}  // namespace
