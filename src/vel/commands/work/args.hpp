#pragma once
// Argument records of the `work` command group.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vel::commands::work {

struct WorkAddArgs {
  std::string issue_id;
  // 0 passes the grammar; the runner refuses it.
  std::uint32_t minutes = 0;
  // At least one word; the runner joins them with single blanks.
  std::vector<std::string> description;
  bool json = false;
};

struct WorkCheckArgs {
  // Unchecked text; absent means today.
  std::optional<std::string> date;
  bool json = false;
};

struct WorkListArgs {
  std::string issue_id;
  bool json = false;
};

struct WorkDeleteArgs {
  std::string issue_id;
  std::string work_id;
  bool yes = false;
  bool json = false;
};

// One work subcommand: add, check, list, delete.
using WorkCommand = std::variant<WorkAddArgs, WorkCheckArgs, WorkListArgs, WorkDeleteArgs>;

}  // namespace vel::commands::work
