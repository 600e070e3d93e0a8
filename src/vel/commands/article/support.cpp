#include "vel/commands/article/support.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace vel::commands::article {

std::string read_utf8_file(const std::filesystem::path& path) {
  return velmora::with_context(fmt::format("read {}", path.string()), [&] {
    const auto os_error = [](int err) {
      return velmora::Error(std::system_category().message(err) + " (os error " + std::to_string(err) + ")");
    };
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw os_error(EISDIR);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw os_error(errno != 0 ? errno : ENOENT);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw os_error(errno != 0 ? errno : EIO);
    std::string text = std::move(bytes).str();
    if (!velmora::text::is_valid_utf8(text)) throw velmora::Error("stream did not contain valid UTF-8");
    return text;
  });
}

void replace_file(const std::filesystem::path& path, std::string_view text, std::string context) {
  velmora::with_context(std::move(context), [&] { velmora::fs::write_atomic(path, text); });
}

}  // namespace vel::commands::article
