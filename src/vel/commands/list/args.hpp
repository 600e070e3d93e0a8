/*
 * Holds the parsed options of `vel list` as its grammar fills them. An unset optional means the
 * option was not given, and grouping by project is the default.
 */
#pragma once
// Argument record of `vel list`.

#include <cstdint>
#include <optional>
#include <string>

namespace vel::commands::list {

enum class ListGroupBy { project, none };

struct ListArgs {
  std::optional<std::string> sprint;
  std::optional<std::string> assignee;
  std::optional<std::string> issue_type;
  std::optional<std::string> query;
  std::optional<std::uint32_t> top;
  std::optional<std::uint32_t> skip;
  bool all = false;
  bool include_resolved = false;
  ListGroupBy group_by = ListGroupBy::project;
  bool custom_fields = false;
  bool json = false;
};

}  // namespace vel::commands::list
