#pragma once
// Reading the process environment. A value that is not valid UTF-8 counts as
// unset wherever the value becomes text (a URL, a name, a key), so that no
// broken bytes reach a message, a file or a request.

#include <optional>
#include <string>

namespace velmora::env {

// The value when the variable is set and valid UTF-8 (an empty one included).
std::optional<std::string> text(const char* name);

// The value when the variable is set, not empty and valid UTF-8.
std::optional<std::string> non_empty(const char* name);

// The value when the variable is set and not empty, whatever its bytes.
std::optional<std::string> non_empty_bytes(const char* name);

// The value of a variable that must be set and valid UTF-8. Throws
// velmora::Error "{name} environment variable is required", caused by
// "environment variable not found" or "environment variable was not valid
// unicode".
std::string required(const char* name);

}  // namespace velmora::env
