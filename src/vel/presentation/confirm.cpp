/*
 * Writes the question without a line break, reads one answer line and accepts only "y" or "yes",
 * refusing an empty line or end of input.
 */
#include "vel/presentation/confirm.hpp"

#include <istream>
#include <ostream>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"

namespace vel::presentation {

bool confirm(std::ostream& out, std::istream& in, std::string_view question) {
  out << question;
  out.flush();
  out.clear();  // a failed flush does not stop the question
  std::string line;
  if (!std::getline(in, line)) {
    // A bad stream is the only read failure that throws; plain end of input falls through to a
    // refusal.
    if (in.bad()) {
      velmora::with_context("read confirmation from stdin",
                            [] { throw velmora::Error("input/output error while reading standard input"); });
    }
    return false;  // end of input
  }
  const std::string answer = velmora::text::ascii_lower(velmora::text::trim(line));
  return answer == "y" || answer == "yes";
}

}  // namespace vel::presentation
