#pragma once
// Small helpers the article subcommands share.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vel/presentation/json.hpp"

namespace vel::commands::article {

using presentation::print_json;

// The whole file, which must be UTF-8. Throws under "read {path}".
std::string read_utf8_file(const std::filesystem::path& path);

// Writes `text` over `path` through a temporary file and a rename, so a
// failed write keeps the old file. Throws under `context`.
void replace_file(const std::filesystem::path& path, std::string_view text, std::string context);

}  // namespace vel::commands::article
