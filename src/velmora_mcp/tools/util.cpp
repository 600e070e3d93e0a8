#include "velmora_mcp/tools/util.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "velmora_mcp/error.hpp"

namespace velmora_mcp::tools::util {

Summary Summary::add(std::string_view key, std::string_view value) && {
  parts_.push_back(
      fmt::format("{}={}", key, velmora::text::clip_utf8(value, velmora::text::kClientTextShown)));
  return std::move(*this);
}

Summary Summary::add(std::string_view key, std::uint32_t value) && {
  parts_.push_back(fmt::format("{}={}", key, value));
  return std::move(*this);
}

Summary Summary::opt(std::string_view key, const std::optional<std::string>& value) && {
  if (value)
    parts_.push_back(
        fmt::format("{}={}", key, velmora::text::clip_utf8(*value, velmora::text::kClientTextShown)));
  return std::move(*this);
}

Summary Summary::opt(std::string_view key, std::optional<std::uint32_t> value) && {
  if (value) parts_.push_back(fmt::format("{}={}", key, *value));
  return std::move(*this);
}

Summary Summary::opt(std::string_view key, std::optional<std::size_t> count) && {
  if (count) parts_.push_back(fmt::format("{}={}", key, *count));
  return std::move(*this);
}

Summary Summary::flag(std::string_view key, bool value) && {
  parts_.push_back(fmt::format("{}={}", key, value));
  return std::move(*this);
}

std::string Summary::finish() && {
  std::string out;
  for (const auto& part : parts_) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::string json(const nlohmann::ordered_json& value) {
  try {
    const velmora::memory::MayRefuse refusable("tool text");
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw error::ToolError(error::internal_error(e));
  }
}

}  // namespace velmora_mcp::tools::util
