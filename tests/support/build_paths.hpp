#pragma once
// Where this build put what the tests run, and the source tree it built.
// Only build_paths.cpp is compiled with these paths, so that every other
// test file compiles to the same bytes in any checkout: a fresh clone in
// another folder finds them in the compiler cache.

#include <filesystem>

namespace velmora::testing {

// The vel executable of this build.
const char* vel_binary();
// The MCP test server (tests/servers) of this build.
const char* mcp_test_server();
// The source tree and the build tree.
std::filesystem::path source_dir();
std::filesystem::path build_dir();

}  // namespace velmora::testing
