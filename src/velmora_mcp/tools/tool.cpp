/*
 * Fails a tool call whose body is not built yet by throwing a ToolError that carries the internal
 * error code and a message naming the tool.
 */
#include "velmora_mcp/tools/tool.hpp"

#include <fmt/format.h>

#include "velmora_mcp/error.hpp"

namespace velmora_mcp::tools {

void not_available_yet(std::string_view tool) {
  throw error::ToolError(error::McpError{error::internal_error_code,
                                         fmt::format("tool `{}` is not available yet in this build", tool),
                                         std::nullopt});
}

}  // namespace velmora_mcp::tools
