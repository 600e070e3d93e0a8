#pragma once
// Small helpers the article subcommands share.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vel::commands::article {

// Pretty JSON (two-space indent) and a line break.
void print_json(std::ostream& out, const nlohmann::ordered_json& value);

// The whole file, which must be UTF-8. Throws under "read {path}".
std::string read_utf8_file(const std::filesystem::path& path);

// Writes `text` over `path` through a temporary file and a rename, so a
// failed write keeps the old file. Throws under `context`.
void replace_file(const std::filesystem::path& path, std::string_view text, std::string context);

}  // namespace vel::commands::article
