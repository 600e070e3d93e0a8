#include "velmora_client/api/path.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "velmora_client/api/errors.hpp"

namespace velmora_client::api {

std::string encode_path_segment(std::string_view value) {
  // An empty segment drops out of the path: "/api/issues/{id}" becomes the
  // collection, where a POST creates and a DELETE may act on something else.
  if (value.empty()) throw ApiError::invalid("an empty id cannot be used in a request path");
  if (value == "." || value == "..") {
    throw ApiError::invalid(fmt::format("`{}` cannot be used as an id in a request path", value));
  }
  return velmora::text::percent_encode(value);
}

std::string encode_query_value(std::string_view value) {
  return velmora::text::percent_encode(value);
}

}  // namespace velmora_client::api
