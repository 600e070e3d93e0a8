// Database URLs from the service's settings: parsed or refused by name.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "velmora_mcp/db/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  try {
    (void)velmora_mcp::db::parse_database_url(url);
  } catch (const velmora::Error&) {
  }
  (void)velmora_mcp::db::parent_dir_for_url(url);
  return 0;
}
