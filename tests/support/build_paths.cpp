/*
 * Returns paths fixed as macros at compile time, either as C strings or converted to
 * std::filesystem::path.
 */
#include "support/build_paths.hpp"

namespace velmora::testing {

const char* vel_binary() {
  return VEL_BINARY;
}

const char* mcp_test_server() {
  return MCP_HTTP_TEST_SERVER;
}

std::filesystem::path source_dir() {
  return VEL_SOURCE_DIR;
}

std::filesystem::path build_dir() {
  return VEL_BUILD_DIR;
}

}  // namespace velmora::testing
