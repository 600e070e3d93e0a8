#pragma once
// File names that come from the tracker or from an MCP client, made safe to
// use as the name of a file the user is about to write.

#include <optional>
#include <string>
#include <string_view>

namespace velmora_client {

// The name reduced to one plain file name component: whatever precedes the
// last '/' or '\' is dropped. Nothing (refused) for a name holding a NUL byte
// or reducing to "", "." or "..", so the result never leaves the directory it
// is joined to.
std::optional<std::string> plain_file_name(std::string_view name);

}  // namespace velmora_client
