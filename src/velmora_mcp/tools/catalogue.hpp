#pragma once
// The catalogue: every tool the server offers, collected from the tool
// modules in registration order (tools/list sorts them by name).

#include <vector>

#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::tools {

std::vector<Tool> catalogue();

}  // namespace velmora_mcp::tools
