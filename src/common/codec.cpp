/*
 * The codec's two non-template helpers: appending a member without a key search, and parsing
 * exactly one JSON value.
 */
#include "common/codec.hpp"

namespace velmora::codec {

void append_member(Json::object_t& members, std::string_view key, Json&& value) {
  members.Container::emplace_back(std::string(key), std::move(value));
}

Json parse_value(std::string_view body) {
  TextReader in(body);
  Json value = in.read_value();
  in.finish();
  return value;
}

}  // namespace velmora::codec
