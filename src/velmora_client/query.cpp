/*
 * Builds the issue search text and the apply-sprint command text from CLI options. `build_query`
 * collects words in a fixed order (resolution, assignee, type, sprint) and joins them with single
 * blanks. `build_apply_sprint_command` wraps both names in braces and first checks them with
 * `is_command_safe_name`. Nothing is shared between calls.
 */
#include "velmora_client/query.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace velmora_client::query {

std::string build_query(std::optional<std::string_view> sprint, std::optional<std::string_view> assignee,
                        std::optional<std::string_view> issue_type, std::optional<std::string_view> board,
                        bool include_resolved) {
  std::vector<std::string> words;
  // When present, "#Unresolved" is always the first word.
  if (!include_resolved) words.emplace_back("#Unresolved");

  // An absent, empty or "me" assignee all give "for:me". Any other text, for example "x", gives
  // "for: x".
  if (!assignee || assignee->empty() || *assignee == "me") {
    words.emplace_back("for:me");
  } else if (*assignee == "unassigned") {
    words.emplace_back("assignee: unassigned");
  } else {
    words.push_back(fmt::format("for: {}", *assignee));
  }

  if (issue_type && !issue_type->empty()) words.push_back(fmt::format("Type: {}", *issue_type));

  if (sprint && !sprint->empty()) {
    // The board is read only when a sprint is given, so a board without a sprint never fails.
    const std::string_view trimmed = board ? velmora::text::trim(*board) : std::string_view{};
    if (trimmed.empty()) throw velmora::Error(std::string(kSprintNeedsBoard));
    // `{{` and `}}` are literal braces: board " Core " with sprint "S 3" gives "Board Core: {S
    // 3}".
    words.push_back(fmt::format("Board {}: {{{}}}", trimmed, *sprint));
  }

  // Example: no resolved issues, no assignee and type "Bug" give "#Unresolved for:me Type: Bug".
  return fmt::format("{}", fmt::join(words, " "));
}

bool is_command_safe_name(std::string_view name) {
  // The name is rejected if either brace appears anywhere in it.
  return name.find_first_of("{}") == std::string_view::npos;
}

std::string build_apply_sprint_command(std::string_view board, std::string_view sprint) {
  if (!is_command_safe_name(board)) {
    throw velmora::Error(fmt::format("board name `{}` may not contain '{{' or '}}'", board));
  }
  if (!is_command_safe_name(sprint)) {
    throw velmora::Error(fmt::format("sprint name `{}` may not contain '{{' or '}}'", sprint));
  }
  // Board "Core" with sprint "S 3" gives "Board {Core} {S 3}".
  return fmt::format("Board {{{}}} {{{}}}", board, sprint);
}

}  // namespace velmora_client::query
