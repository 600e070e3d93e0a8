#pragma once
// Tracker search texts and command texts built from the CLI's options.

#include <optional>
#include <string>
#include <string_view>

namespace velmora_client::query {

// The failure of `build_query` when a sprint is named without a board.
inline constexpr std::string_view kSprintNeedsBoard =
    "sprint filter requires a board: pass --board or set `config set board <name>`";

// The issue filter of the issue listing: "#Unresolved" unless resolved issues
// are included; the assignee word ("for:me" for none, "" or "me",
// "assignee: unassigned" for "unassigned", else "for: <assignee>"); "Type:
// <type>" for a non-empty type; and for a non-empty sprint
// "Board <board>: {<sprint>}" with the board trimmed. Words are joined with
// single blanks. Throws velmora::Error(kSprintNeedsBoard) when a sprint is
// given and the trimmed board is absent or empty; a board without a sprint is
// ignored.
std::string build_query(std::optional<std::string_view> sprint, std::optional<std::string_view> assignee,
                        std::optional<std::string_view> issue_type, std::optional<std::string_view> board,
                        bool include_resolved);

// True when `name` can stand inside a braced name of a command text: a '{' or
// '}' would end the name early and let the rest be read as command words.
bool is_command_safe_name(std::string_view name);

// "Board {<board>} {<sprint>}", the command that puts issues on a sprint, with
// both names as passed. Throws velmora::Error when either name holds '{' or
// '}' (see `is_command_safe_name`); callers check for blank names themselves.
std::string build_apply_sprint_command(std::string_view board, std::string_view sprint);

}  // namespace velmora_client::query
