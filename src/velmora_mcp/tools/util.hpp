#pragma once
// Helpers every tool shares: the argument summary builder for the call log
// and the rendering of a tool's answer as its result text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/memory_account.hpp"

namespace velmora_mcp::tools::util {

// A one-line summary of a call's arguments: parts "key=value" joined by single
// spaces, in the order added. Values are written unquoted and cut to their
// first `velmora::text::kClientTextShown` bytes (`velmora::text::clip_utf8`,
// which says how many more there were; the log escapes what is left), so only
// identifiers and options go in; free text goes in as a presence flag.
class Summary {
 public:
  Summary add(std::string_view key, std::string_view value) &&;
  Summary add(std::string_view key, std::uint32_t value) &&;
  Summary opt(std::string_view key, const std::optional<std::string> &value) &&;
  Summary opt(std::string_view key, std::optional<std::uint32_t> value) &&;
  Summary opt(std::string_view key, std::optional<std::size_t> count) &&;
  Summary flag(std::string_view key, bool value) &&;
  std::string finish() &&;

 private:
  std::vector<std::string> parts_;
};

// The result text of a tool: the value as pretty JSON (two-space indent,
// non-ASCII written as UTF-8, no trailing line break). A failure of the JSON
// writer is thrown as a ToolError carrying internal_error of it. Writing it
// may be refused memory (velmora::memory::LimitExceeded, thrown as it is).
std::string json(const nlohmann::ordered_json& value);

// A tracker record, a list of records, or any other value the record codec
// writes (keys in the record's order, with its omission rules). Encoding it
// may be refused memory; the value encoded goes after, where it cannot be.
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, nlohmann::ordered_json>)
std::string json(const T& value) {
  nlohmann::ordered_json encoded;
  {
    const velmora::memory::MayRefuse refusable("tool result");
    encoded = velmora::codec::encode(value);
  }
  return json(encoded);
}

}  // namespace velmora_mcp::tools::util
