// Tool arguments as a model writes them: every tool's argument reader either
// reads the object or refuses it with ArgsError, and its log summary builds.
// The first byte picks the tool, the rest is the arguments' JSON.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "velmora_mcp/tools/args.hpp"
#include "velmora_mcp/tools/catalogue.hpp"

namespace tools = velmora_mcp::tools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto catalogue = tools::catalogue();
  if (size == 0) return 0;
  const auto& tool = catalogue[data[0] % catalogue.size()];
  nlohmann::ordered_json arguments;
  try {
    arguments =
        velmora::codec::parse_value(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const velmora::codec::DecodeError&) {
    return 0;
  }
  try {
    (void)tool.prepare(arguments);
  } catch (const tools::args::ArgsError&) {
  }
  return 0;
}
