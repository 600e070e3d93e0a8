/*
 * Keeps only what follows the last '/' or '\' of a name, refusing names with a NUL byte or nothing
 * usable left.
 */
#include "velmora_client/file_name.hpp"

namespace velmora_client {

std::optional<std::string> plain_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const auto slash = name.find_last_of("/\\");
  // A trailing separator, as in "dir/", leaves an empty name, which is refused below.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return std::string(name);
}

}  // namespace velmora_client
