/*
 * Declares the argument records of the two comment tools and the bodies that take them. Each
 * record lists its fields for the argument reader, each with a description and a bound, and names
 * the parts of a call that are logged. tools() pairs each record with its body.
 */
#pragma once
// The comment tools: their argument records, bodies and table rows.

#include <string>
#include <vector>

#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/bounds.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/tools/tool.hpp"

namespace velmora_mcp::tools::comments {

struct ListCommentsArgs {
  std::string issue_id;

  static constexpr std::string_view type_name = "velmora_mcp::tools::comments::ListCommentsArgs";
  static constexpr auto fields() {
    return std::tuple{args::field("issue_id", &ListCommentsArgs::issue_id, issues::issue_id_description,
                                  bounds::kIdentifier)};
  }
  static constexpr auto log_parts() {
    return std::tuple{args::log_value("issue_id", &ListCommentsArgs::issue_id)};
  }
};

struct AddCommentArgs {
  std::string issue_id;
  std::string text;

  static constexpr std::string_view type_name = "velmora_mcp::tools::comments::AddCommentArgs";
  static constexpr auto fields() {
    using R = AddCommentArgs;
    return std::tuple{
        args::field("issue_id", &R::issue_id, issues::issue_id_description, bounds::kIdentifier),
        args::field("text", &R::text, "Comment text (Markdown).", bounds::kLongText)};
  }
  static constexpr auto log_parts() {
    using R = AddCommentArgs;
    return std::tuple{args::log_value("issue_id", &R::issue_id), args::log_nonempty("has_text", &R::text)};
  }
};

// Both take their arguments by value. list_comments throws velmora::Error when the inspection
// warns that the comments could not be read, instead of returning an empty list. add_comment
// answers with ok and the issue id.
std::string list_comments(const ToolContext& ctx, ListCommentsArgs args);
std::string add_comment(const ToolContext& ctx, AddCommentArgs args);

// The comment tools, in catalogue order.
std::vector<Tool> tools();

}  // namespace velmora_mcp::tools::comments
