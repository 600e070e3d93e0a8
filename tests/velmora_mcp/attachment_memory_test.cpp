// What the attachment tools hold at their peak for a 25 MiB file, counted by
// an account of the test's own around the call (reading its arguments, its
// body, its result text): every allocation through operator new on the
// thread that works for the account, and libcurl's own allocations there,
// which this test routes through counting functions it gives libcurl before
// any other use.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <variant>

#include "common/base64.hpp"
#include "common/memory_account.hpp"
#include "support/counting_account.hpp"
#include "support/fake_tracker.hpp"
#include "support/sanitized_build.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/server.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::CountingAccount;
using velmora::testing::FakeAttachment;
using velmora::testing::FakeTracker;
using velmora::testing::TrackerState;
using namespace velmora_mcp;
namespace issues = velmora_mcp::tools::issues;

using velmora::testing::kSanitizedBuild;

// The account being measured; libcurl's blocks count against it while the
// thread that takes or frees them works for it.
std::atomic<CountingAccount*> g_measured{nullptr};

void tell(void* block, std::int64_t sign) {
  CountingAccount* account = g_measured.load();
  if (block == nullptr || account == nullptr || velmora::memory::current_account() != account) return;
  account->told(sign * static_cast<std::int64_t>(malloc_usable_size(block)));
}
void* counted_malloc(size_t size) {
  void* block = std::malloc(size);
  tell(block, 1);
  return block;
}
void counted_free(void* block) {
  tell(block, -1);
  std::free(block);
}
void* counted_realloc(void* block, size_t size) {
  tell(block, -1);
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) {
    tell(block, 1);
    return nullptr;
  }
  tell(moved, 1);
  return moved;
}
char* counted_strdup(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(counted_malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}
void* counted_calloc(size_t count, size_t size) {
  void* block = std::calloc(count, size);
  tell(block, 1);
  return block;
}

// libcurl takes its allocation functions only at its first initialisation.
const bool g_curl_counted = curl_global_init_mem(CURL_GLOBAL_DEFAULT, counted_malloc, counted_free,
                                                 counted_realloc, counted_strdup, counted_calloc) == CURLE_OK;

constexpr std::int64_t kFile = issues::kMaxUploadBytes;

std::string file_bytes() {
  std::string bytes(kFile, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return bytes;
}

struct AttachmentMemory : ::testing::Test {
  FakeTracker tracker;
  std::shared_ptr<velmora_client::client::Client> client =
      std::make_shared<velmora_client::client::Client>(tracker.base_url(), tracker.token());
  server::VelmoraMcpServer srv{server::ClientSource::single(client)};

  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's allocator changes what a block takes";
    ASSERT_TRUE(g_curl_counted) << "libcurl was initialised before the test could count its memory";
    tracker.with_state([](TrackerState& s) {
      s.add_project("P");
      s.add_issue("P", "First");
    });
  }

  // The tool's result text, and in `peak` the most the call held at once
  // above what was held before it.
  std::string call(const std::string& tool, const Json& arguments, std::int64_t& peak) {
    CountingAccount account;
    g_measured = &account;
    std::variant<server::ToolResult, error::McpError> outcome;
    {
      const velmora::memory::WorkingFor working(&account);
      outcome = srv.call_tool(tool, &arguments, server::RequestContext{});
    }
    g_measured = nullptr;
    peak = account.peak();
    ::testing::Test::RecordProperty(tool + "_peak_bytes", std::to_string(peak));
    if (auto* e = std::get_if<error::McpError>(&outcome)) {
      ADD_FAILURE() << tool << ": " << e->message;
      return {};
    }
    return std::get<server::ToolResult>(outcome).text;
  }
};

TEST_F(AttachmentMemory, AnUploadHoldsItsBase64TextAndNoCopyOfTheFile) {
  const Json arguments = {
      {"issue_id", "P-1"}, {"content", velmora::base64::encode(file_bytes())}, {"filename", "big.bin"}};
  std::int64_t peak = 0;
  const Json created = Json::parse(call("add_issue_attachment", arguments, peak));
  EXPECT_EQ(created.at(0)["size"], kFile);
  tracker.with_state([](TrackerState& s) {
    ASSERT_EQ(s.attachments.size(), 1U);
    EXPECT_TRUE(s.attachments[0].bytes == file_bytes());
  });
  // The arguments' Base64 text (4/3 of the file) is decoded where it lies
  // and sent from there: no second buffer of the file's size, in the tool or
  // in libcurl.
  EXPECT_LE(peak, kFile * 3 / 2) << "peak of a " << kFile << "-byte upload";
}

TEST_F(AttachmentMemory, ADownloadHoldsTheFileAndItsTextAndNoMore) {
  tracker.with_state([](TrackerState& s) {
    s.attachments.push_back(
        FakeAttachment{"P-1", "72-1", "big.bin", "application/octet-stream", file_bytes(), 1});
  });
  std::int64_t peak = 0;
  const std::string text =
      call("get_issue_attachment", {{"issue_id", "P-1"}, {"attachment_id", "72-1"}}, peak);
  const Json result = Json::parse(text);
  EXPECT_TRUE(velmora::base64::decode(result["content_base64"].get<std::string>()) == file_bytes());
  // Written as every tool's text is, though built straight.
  EXPECT_TRUE(text == tools::util::json(result));
  // The bytes (the file's size) and the text (4/3 of it) at once, at most.
  EXPECT_LE(peak, kFile * 5 / 2) << "peak of a " << kFile << "-byte download";
}

}  // namespace
