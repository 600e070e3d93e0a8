#include "velmora_mcp/tools/args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "common/json_describe.hpp"

namespace velmora_mcp::tools::args {
namespace {

std::string describe(const Json& value) {
  return velmora::codec::describe_json(value, velmora::codec::Spelling::argument);
}

}  // namespace

namespace detail {

void invalid_type(const Json& value, std::string_view expected) {
  throw ArgsError(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

void invalid_value(const Json& value, std::string_view expected) {
  throw ArgsError(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

std::string struct_word(std::string_view type_name) {
  auto pos = type_name.rfind("::");
  return "struct " + std::string(pos == std::string_view::npos ? type_name : type_name.substr(pos + 2));
}

std::string read_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

std::uint32_t read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) invalid_value(v, "u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
      invalid_value(v, "u32");
    return static_cast<std::uint32_t>(n);
  }
  invalid_type(v, "u32");
}

std::int64_t read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) invalid_value(v, "i64");
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  invalid_type(v, "i64");
}

std::vector<std::string> read_string_list(const Json& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& element : v) out.push_back(read_string(element));
  return out;
}

}  // namespace detail

std::shared_ptr<const Json> checked_schema(Json schema, std::string_view type_name) {
  if (!schema.is_object() || schema.value("type", Json()) != "object") {
    throw velmora::InvariantError(fmt::format("Invalid input schema for `{}`: {}", type_name,
                                              "the schema's root type is not \"object\""));
  }
  schema.erase("title");
  schema.erase("description");
  return std::make_shared<const Json>(std::move(schema));
}

}  // namespace velmora_mcp::tools::args
