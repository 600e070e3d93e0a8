// How the HTTP service shares out its open-file limit: the process's own
// descriptors and its outgoing connections first, then a quarter of the
// rest at most for the tool threads' requests, and all that is left for
// client connections.

#include <gtest/gtest.h>

#include <cstdint>

#include "common/error.hpp"
#include "velmora_mcp/web/server/http_service.hpp"

namespace velmora_mcp::web {
namespace {

TEST(OpenFilePlan, EveryDescriptorHasOneUse) {
  struct Case {
    std::uint64_t open_files;
    unsigned tool_threads_at_most;
    unsigned tool_threads;
    std::size_t max_connections;
  };
  // 208 for the process, the 2 x 64 kept outgoing connections and the 8
  // sign-in threads' requests to Hub; 2 for each tool thread.
  const Case cases[] = {
      {272, kToolThreads, 8, 48},  // the fewest the service starts with
      {292, kToolThreads, 10, 64},
      {1'024, kToolThreads, 102, 612},
      {1'232, kToolThreads, 128, 768},
      {8'400, kToolThreads, 1'024, 6'144},  // from here every tool thread
      {65'536, kToolThreads, 1'024, 63'280},
      {65'536, 16, 16, 65'296},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open_files);
    const auto plan = plan_open_files(c.open_files, c.tool_threads_at_most);
    EXPECT_EQ(plan.tool_threads, c.tool_threads);
    EXPECT_EQ(plan.max_connections, c.max_connections);
    EXPECT_EQ(plan.kept + plan.max_connections, c.open_files);
  }
}

TEST(OpenFilePlan, ALimitTooLowIsRefusedWithWhatItNeeds) {
  for (std::uint64_t open_files : {0u, 256u, 271u}) {
    SCOPED_TRACE(open_files);
    try {
      plan_open_files(open_files);
      ADD_FAILURE() << "accepted";
    } catch (const velmora::Error& e) {
      EXPECT_NE(std::string(e.what()).find("is too low for the HTTP service: it needs at least 272"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora_mcp::web
