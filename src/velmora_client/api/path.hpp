#pragma once
// Values placed into request paths and query parameters.
//
// Ids, logins and names taken from a caller or from an earlier answer are
// percent-encoded: ASCII letters, digits and "-._~" stay, every other byte of
// the UTF-8 text becomes "%XY" with upper-case hex (a blank is "%20"). The
// `fields=` selections are written verbatim by the operations.

#include <string>
#include <string_view>

namespace velmora_client::api {

// One path segment. Throws ApiError::Invalid for an empty value, and for "."
// and "..", which survive encoding and would be resolved as "this" or
// "parent" directory: each would move the request to another resource.
std::string encode_path_segment(std::string_view value);

// A value of a query parameter such as `query=`.
std::string encode_query_value(std::string_view value);

}  // namespace velmora_client::api
