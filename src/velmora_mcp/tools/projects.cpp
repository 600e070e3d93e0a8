#include "velmora_mcp/tools/projects.hpp"

namespace velmora_mcp::tools::projects {

std::string list_projects(const ToolContext&, NoArgs) {
  not_available_yet("list_projects");
}
std::string get_project(const ToolContext&, ProjectRefArgs) {
  not_available_yet("get_project");
}
std::string list_states(const ToolContext&, ProjectRefArgs) {
  not_available_yet("list_project_states");
}
std::string list_vcs_processors(const ToolContext&, ProjectRefArgs) {
  not_available_yet("list_project_vcs_processors");
}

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
