/*
 * Concatenates each tool module's tools into one list, module by module, in the fixed order given
 * below.
 */
#include "velmora_mcp/tools/catalogue.hpp"

#include "velmora_mcp/tools/agile.hpp"
#include "velmora_mcp/tools/articles.hpp"
#include "velmora_mcp/tools/comments.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/tools/projects.hpp"
#include "velmora_mcp/tools/users.hpp"
#include "velmora_mcp/tools/work_items.hpp"

namespace velmora_mcp::tools {

std::vector<Tool> catalogue() {
  std::vector<Tool> all;
  for (auto module : {&issues::tools, &comments::tools, &work_items::tools, &projects::tools,
                      &articles::tools, &agile::tools, &users::tools}) {
    // Each module returns its own vector by value, so its tools are moved rather than copied.
    for (auto& tool : module()) all.push_back(std::move(tool));
  }
  return all;
}

}  // namespace velmora_mcp::tools
