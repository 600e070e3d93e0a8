#include "velmora_client/api/path.hpp"

#include <fmt/format.h>

#include "common/memory_account.hpp"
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
  const velmora::memory::MayRefuse refusable(velmora::memory::Place::tracker_url_value);
  return velmora::text::percent_encode(value);
}

// Encoded, a value takes up to three times its size: where it may be
// refused, as the request it goes into is.
std::string encode_query_value(std::string_view value) {
  const velmora::memory::MayRefuse refusable(velmora::memory::Place::tracker_url_value);
  return velmora::text::percent_encode(value);
}

}  // namespace velmora_client::api
