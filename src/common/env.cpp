/*
 * Reads environment variables as optional values or as one required value, with the UTF-8 check
 * applied to all but the byte reader.
 */
#include "common/env.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"

namespace velmora::env {

std::optional<std::string> text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !velmora::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> non_empty(const char* name) {
  auto value = text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> non_empty_bytes(const char* name) {
  const char* value = std::getenv(name);
  // No UTF-8 check here: any non-empty bytes are returned.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string required(const char* name) {
  const char* value = std::getenv(name);
  // The message is built before either check so both causes nest under the same top message.
  std::string message = fmt::format("{} environment variable is required", name);
  if (value == nullptr) throw_caused(std::move(message), "environment variable not found");
  if (!velmora::text::is_valid_utf8(value)) {
    throw_caused(std::move(message), "environment variable was not valid unicode");
  }
  return value;
}

}  // namespace velmora::env
