/*
 * Writes a JSON value indented by two blanks, with non-ASCII text left unescaped and invalid UTF-8
 * replaced, followed by a line break.
 */
#include "vel/presentation/json.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

namespace vel::presentation {

void print_json(std::ostream& out, const nlohmann::ordered_json& value) {
  out << value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

}  // namespace vel::presentation
