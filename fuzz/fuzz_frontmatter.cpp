// Article files as people edit them by hand: the front-matter reader never
// crashes, and what it accepts is written back and read again unchanged.
// Files reach the reader only once they passed the UTF-8 check of
// `read_utf8_file`; broken bytes stop there, so they stop here too.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/commands/article/frontmatter.hpp"

namespace fm = vel::commands::article::frontmatter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!velmora::text::is_valid_utf8(text)) return 0;
  fm::ParsedFile parsed;
  try {
    parsed = fm::read(text);
  } catch (const std::exception&) {
    return 0;
  }
  (void)fm::body_unchanged(parsed.frontmatter, parsed.body);
  std::string written;
  try {
    written = fm::write(parsed.frontmatter, parsed.body);
  } catch (const std::exception&) {
    return 0;  // text that cannot be written as YAML is refused by name
  }
  const fm::ParsedFile again = fm::read(written);
  if (!(again.frontmatter == parsed.frontmatter) || again.body != parsed.body) std::abort();
  return 0;
}
