/*
 * Implements the four project tools. Each body calls one velmora_client::api function with
 * *ctx.client and turns its answer into text with util::json. The two list tools also pass a
 * cut::Rows naming their list, "projects" or "processors", while get_project and list_states pass
 * none. tools() registers the bodies with make_tool under their catalogue names.
 */
#include "velmora_mcp/tools/projects.hpp"

#include "velmora_client/api/projects.hpp"
#include "velmora_client/api/vcs.hpp"
#include "velmora_mcp/tools/util.hpp"

namespace velmora_mcp::tools::projects {

namespace api = velmora_client::api;

// The NoArgs parameter is unnamed because the body reads nothing from it.
std::string list_projects(const ToolContext& ctx, NoArgs) {
  return util::json(api::list_projects(*ctx.client), cut::Rows{"", std::nullopt, "projects"});
}

// A single record, so no cut::Rows is passed.
std::string get_project(const ToolContext& ctx, ProjectRefArgs args) {
  return util::json(api::get_project(*ctx.client, args.short_name));
}

std::string list_states(const ToolContext& ctx, ProjectRefArgs args) {
  // The values of the State field's bundle, found among the project's
  // fields by lookups, which read their lists whole: no list it is made
  // from is ever cut.
  return util::json(api::list_project_states(*ctx.client, args.short_name));
}

// The processors list gets a cut::Rows, as list_projects' does.
std::string list_vcs_processors(const ToolContext& ctx, ProjectRefArgs args) {
  return util::json(api::list_project_vcs_processors(*ctx.client, args.short_name),
                    cut::Rows{"", std::nullopt, "processors"});
}

// Builds the tools in catalogue order. The tool name "list_project_states" maps to the body
// list_states, and "list_project_vcs_processors" to list_vcs_processors.
std::vector<Tool> tools() {
  return {
      make_tool<NoArgs>(
          "list_projects",
          "List all projects, including short name, name, description, archived status, and leader.",
          &list_projects),
      make_tool<ProjectRefArgs>("get_project", "Get a single project by its short name.", &get_project),
      make_tool<ProjectRefArgs>("list_project_states",
                                "List the valid State values for a project's State custom field.",
                                &list_states),
      make_tool<ProjectRefArgs>("list_project_vcs_processors",
                                "List the VCS integration processors configured on a project.",
                                &list_vcs_processors),
  };
}

}  // namespace velmora_mcp::tools::projects
