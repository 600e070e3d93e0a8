/*
 * Wraps the shared file helpers so their failures carry context: reads fail under "read {path}",
 * and replacements go through write_atomic under the caller's text.
 */
#include "vel/commands/article/support.hpp"

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/read_file.hpp"

namespace vel::commands::article {

std::string read_utf8_file(const std::filesystem::path& path) {
  return velmora::with_context(fmt::format("read {}", path.string()),
                               [&] { return velmora::fs::read_utf8_file(path); });
}

void replace_file(const std::filesystem::path& path, std::string_view text, std::string context) {
  velmora::with_context(std::move(context), [&] { velmora::fs::write_atomic(path, text); });
}

}  // namespace vel::commands::article
