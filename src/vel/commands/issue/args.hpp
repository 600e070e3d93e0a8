#pragma once
// Argument records of the `issue` command group: what each subcommand's
// grammar hands to its runner. Plain data; every check on the contents
// (empty lists, zero minutes, dates, blank texts) belongs to the runner.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vel::commands::issue {

struct IssueCreateArgs {
  std::string project;
  std::string summary;
  std::optional<std::string> description;
  std::optional<std::string> description_file;
  std::optional<std::string> issue_type;
  std::optional<std::string> assignee;
  bool json = false;
};

struct IssueUpdateArgs {
  std::string issue_id;
  std::optional<std::string> summary;
  std::optional<std::string> description;
  std::optional<std::string> description_file;
  std::optional<std::string> state;
  std::optional<std::string> priority;
  std::optional<std::string> issue_type;
  std::optional<std::string> assignee;
  bool json = false;
};

struct IssueDeleteArgs {
  std::string issue_id;
  bool yes = false;
};

struct IssueCommentArgs {
  std::string issue_id;
  std::vector<std::string> text;
  std::optional<std::string> comment_file;
  bool json = false;
};

struct IssueInspectArgs {
  std::string issue_id;
  bool json = false;
};

struct IssueHistoryArgs {
  std::string issue_id;
  // Empty when no --category is given; the runner then applies its default set.
  std::vector<std::string> categories;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::uint64_t limit = 100;
  bool json = false;
};

struct IssueSprintShowArgs {
  std::string issue_id;
  bool json = false;
};

struct IssueSprintSetArgs {
  std::vector<std::string> issue_ids;
  std::optional<std::string> board;
  std::optional<std::string> sprint;
  bool json = false;
};

using IssueSprintCommands = std::variant<IssueSprintShowArgs, IssueSprintSetArgs>;

struct IssueTagAddArgs {
  std::string issue_id;
  std::string tag;
  bool json = false;
};

struct IssueTagRemoveArgs {
  std::string issue_id;
  std::string tag;
  bool json = false;
};

using IssueTagCommands = std::variant<IssueTagAddArgs, IssueTagRemoveArgs>;

// Shared by `link` and `unlink`.
struct IssueLinkArgs {
  std::string issue_id;
  std::string link_type = "relates";
  std::string target_id;
  bool json = false;
};

// The same record as `link`; a type of its own so the two subcommands stay
// distinct alternatives of `IssueCommands`.
struct IssueUnlinkArgs : IssueLinkArgs {};

struct IssueAttachmentListArgs {
  std::string issue_id;
  bool json = false;
};

struct IssueAttachmentAddArgs {
  std::string issue_id;
  std::filesystem::path file;
};

struct IssueAttachmentGetArgs {
  std::string issue_id;
  std::string name;
  // Kept exactly as typed, a trailing separator included.
  std::optional<std::filesystem::path> output;
};

struct IssueAttachmentRemoveArgs {
  std::string issue_id;
  std::string attachment_id;
};

using IssueAttachmentCommands = std::variant<IssueAttachmentListArgs, IssueAttachmentAddArgs,
                                             IssueAttachmentGetArgs, IssueAttachmentRemoveArgs>;

struct IssueApplyArgs {
  std::vector<std::string> issue_ids;
  std::string command;
};

struct IssueGetFieldArgs {
  std::string issue_id;
  std::string field;
  bool json = false;
};

struct IssueSetFieldArgs {
  std::string issue_id;
  std::string field;
  // Separate words; the runner joins them with single spaces.
  std::vector<std::string> value;
  bool json = false;
};

struct IssueSetStateArgs {
  std::string issue_id;
  std::vector<std::string> state;
  bool json = false;
};

struct IssueSetEstimationArgs {
  std::string issue_id;
  std::uint32_t minutes = 0;
  bool json = false;
};

struct IssueDailySyncArgs {
  std::string issue_id;
  std::optional<std::uint32_t> minutes;
  std::optional<std::string> comment;
  std::optional<std::string> state;
  std::optional<std::string> work;
};

struct IssueTimelineArgs {
  std::vector<std::string> issue_ids;
  std::optional<std::string> query;
  std::string start_field = "Start date";
  std::string estimation_field = "Estimation";
  std::string due_field = "Due date";
  std::string assignee_field = "Assignee";
  std::string dependency_link = "depends on";
  std::string aggregation_link = "parent for";
  std::int64_t minutes_per_day = 480;
  bool json = false;
};

struct IssueScheduleArgs {
  std::string issue_id;
  // Kept as typed; the date operation validates the YYYY-MM-DD form.
  std::optional<std::string> start_date;
  std::optional<std::string> due_date;
  std::string start_field = "Start date";
  std::string due_field = "Due date";
  bool json = false;
};

// One issue subcommand, alternatives in help order.
using IssueCommand =
    std::variant<IssueCreateArgs, IssueUpdateArgs, IssueDeleteArgs, IssueCommentArgs, IssueInspectArgs,
                 IssueHistoryArgs, IssueSprintCommands, IssueTagCommands, IssueLinkArgs, IssueUnlinkArgs,
                 IssueAttachmentCommands, IssueApplyArgs, IssueGetFieldArgs, IssueSetFieldArgs,
                 IssueSetStateArgs, IssueSetEstimationArgs, IssueDailySyncArgs, IssueTimelineArgs,
                 IssueScheduleArgs>;

}  // namespace vel::commands::issue
