// Redirect URIs a client registers and the return paths a browser brings:
// the rules never crash, and an accepted return path stays on this server.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velmora_mcp/web/redirect_rules.hpp"

namespace rules = velmora_mcp::web::oauth_as;

namespace {

// What no accepted return path may hold in its path part.
bool leaves_this_server(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.substr(0, 2) == "//") return true;
  std::string lower;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F || c == '\\') return true;
    lower.push_back(static_cast<char>(std::tolower(c)));
  }
  return lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "<stored redirect URIs>\0<uri>", or one text for every rule.
  const auto cut = input.find('\0');
  const auto first = input.substr(0, cut);
  const auto second = cut == std::string_view::npos ? first : input.substr(cut + 1);
  (void)rules::is_allowed_redirect(second);
  (void)rules::client_registered_redirect(first, second);
  if (rules::is_safe_local_path(second) && leaves_this_server(second.substr(0, second.find('?'))))
    std::abort();
  return 0;
}
