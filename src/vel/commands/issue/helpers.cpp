/*
 * Shared helpers for the issue subcommands: reading an inline or file-given text with a UTF-8
 * check, choosing a board, small joins and size formatting, and the phrases placed over failed
 * tracker calls. read_text_arg is the only helper that reads input. It wraps each step in
 * velmora::with_context, so a failure names what was being read, and it sends file and stdin text
 * through the same UTF-8 check. The other helpers are pure functions of their arguments.
 */
#include "vel/commands/issue/helpers.hpp"

#include <istream>
#include <iterator>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/read_file.hpp"
#include "common/text.hpp"

namespace vel::commands::issue {
namespace {

void check_utf8(std::string_view text) {
  // first_invalid_utf8 gives the offset of the first bad byte, or nothing when the whole text
  // decodes; that offset goes into the message.
  if (auto at = velmora::text::first_invalid_utf8(text)) {
    throw velmora::Error(fmt::format("invalid UTF-8 sequence at byte {}", *at));
  }
}

}  // namespace

std::optional<std::string> read_text_arg(const std::optional<std::string>& inline_text,
                                         const std::optional<std::string>& file_path, std::istream& in) {
  if (!file_path) return inline_text;
  if (*file_path == "-") {
    return velmora::with_context("read body from stdin", [&] {
      // The istreambuf iterators read to the end of the stream and keep every byte, including
      // carriage returns and a final line feed.
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // Reaching the end only sets eof; bad() is set when the stream itself failed, so a partial
      // read is not returned as if it were complete.
      if (in.bad()) throw velmora::Error("the input could not be read");
      check_utf8(text);
      return text;
    });
  }
  std::string bytes = velmora::with_context(fmt::format("read body file '{}'", *file_path),
                                            [&] { return velmora::fs::read_file(*file_path); });
  // The check runs after the read under its own phrase, so an unreadable file and a badly encoded
  // one produce different messages.
  velmora::with_context(fmt::format("body file '{}' is not valid UTF-8", *file_path),
                        [&] { check_utf8(bytes); });
  return bytes;
}

namespace sprint_set {
std::string pick_board(const std::optional<std::string>& board, const velmora_config::Config& config) {
  // A board made only of blanks counts as not given and falls through to the configuration.
  if (board && !velmora::text::trim(*board).empty()) return *board;
  if (!config.board_name.empty()) return config.board_name;
  throw velmora::Error("no board specified: pass --board <name> or set `config set board <name>`");
}
}  // namespace sprint_set

namespace timeline {
std::string join_or_dash(const std::vector<std::string>& items) {
  if (items.empty()) return "-";
  return fmt::format("{}", fmt::join(items, ", "));
}
}  // namespace timeline

namespace get_field {
std::string value_type(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return "";
  auto it = value.find("$type");
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
}  // namespace get_field

namespace attachment {
std::string format_size(std::int64_t size) {
  const double v = size < 0 ? 0.0 : static_cast<double>(size);
  if (size < 1024) return fmt::format("{} B", size < 0 ? 0 : size);
  // The hex float factors are exact powers of two: 0x1p-10 is 1/1024, so 1536 gives 1.5 and prints
  // "1.50 KB". Each threshold is 1024 times the one before it.
  if (size < 1048576) return fmt::format("{:.2f} KB", v * 0x1p-10);
  if (size < 1073741824) return fmt::format("{:.2f} MB", v * 0x1p-20);
  return fmt::format("{:.2f} GB", v * 0x1p-30);
}
}  // namespace attachment

namespace phrase {
std::string apply_to(std::string_view command, std::string_view issue_id) {
  return fmt::format("apply `{}` to {}", command, issue_id);
}
std::string set_on(std::string_view field, std::string_view issue_id) {
  return fmt::format("set {} on {}", field, issue_id);
}
std::string delete_issue(std::string_view issue_id) {
  return fmt::format("delete {}", issue_id);
}
std::string apply(std::string_view command) {
  return fmt::format("apply `{}`", command);
}
std::string apply_command(std::string_view command) {
  return fmt::format("apply command `{}`", command);
}
}  // namespace phrase

std::string join_words(const std::vector<std::string>& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

}  // namespace vel::commands::issue
