#pragma once
// Small text and value helpers shared by the issue subcommands, and the
// context phrases put over failed tracker operations.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_config/config.hpp"

namespace vel::commands::issue {

// A text given inline or read from a file. With a file path, "-" reads
// standard input (`in`) to its end and any other path reads that file; the
// inline text is then ignored. The text read is returned exactly (not
// trimmed) and must be UTF-8. Without a path the inline text is returned.
std::optional<std::string> read_text_arg(const std::optional<std::string>& inline_text,
                                         const std::optional<std::string>& file_path, std::istream& in);

namespace sprint_set {
// --board when it is not blank (returned untrimmed), else the configured
// board; fails when neither names one.
std::string pick_board(const std::optional<std::string>& board, const velmora_config::Config& config);
}  // namespace sprint_set

namespace timeline {
// The items joined with ", "; "-" for none.
std::string join_or_dash(const std::vector<std::string>& items);
}  // namespace timeline

namespace get_field {
// The value's "$type" when it is an object whose "$type" is a string, else "".
std::string value_type(const nlohmann::ordered_json& value);
}  // namespace get_field

namespace attachment {
// "512 B", "1.50 KB", "3.00 MB", "4096.00 GB": two decimals from KB up,
// ties to even; negative sizes read "0 B".
std::string format_size(std::int64_t size);
}  // namespace attachment

// Context phrases over a failed tracker operation.
namespace phrase {
// A command applied to one issue (tag add and remove).
std::string apply_to(std::string_view command, std::string_view issue_id);
// One custom field set on an issue (set-field, schedule).
std::string set_on(std::string_view field, std::string_view issue_id);
std::string delete_issue(std::string_view issue_id);
// A command applied to the listed issues.
std::string apply(std::string_view command);
// The field command of `update`.
std::string apply_command(std::string_view command);
}  // namespace phrase

// Words joined with single spaces.
std::string join_words(const std::vector<std::string>& words);

}  // namespace vel::commands::issue
