#include "vel/commands/issue/helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <istream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace vel::commands::issue {
namespace {

[[noreturn]] void os_failure(int err) {
  throw velmora::Error(fmt::format("{} (os error {})", std::system_category().message(err), err));
}

std::string read_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) os_failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) os_failure(errno);
  if (S_ISDIR(info.st_mode)) os_failure(EISDIR);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      os_failure(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Offset of the first byte that does not start a valid UTF-8 sequence, or
// none when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return i;
    }
    i += len;
  }
  return std::nullopt;
}

void check_utf8(std::string_view text) {
  if (auto at = first_invalid_utf8(text)) {
    throw velmora::Error(fmt::format("invalid UTF-8 sequence at byte {}", *at));
  }
}

}  // namespace

std::optional<std::string> read_text_arg(const std::optional<std::string>& inline_text,
                                         const std::optional<std::string>& file_path, std::istream& in) {
  if (!file_path) return inline_text;
  if (*file_path == "-") {
    return velmora::with_context("read body from stdin", [&] {
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (in.bad()) throw velmora::Error("the input could not be read");
      check_utf8(text);
      return text;
    });
  }
  std::string bytes = velmora::with_context(fmt::format("read body file '{}'", *file_path),
                                            [&] { return read_file_bytes(*file_path); });
  velmora::with_context(fmt::format("body file '{}' is not valid UTF-8", *file_path),
                        [&] { check_utf8(bytes); });
  return bytes;
}

namespace sprint_set {
std::string pick_board(const std::optional<std::string>& board, const velmora_config::Config& config) {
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
