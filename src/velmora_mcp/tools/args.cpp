#include "velmora_mcp/tools/args.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "common/error.hpp"

namespace velmora_mcp::tools::args {
namespace {

// Appends one code point as "\u{hex}".
void escape_code_point(std::string& out, std::uint32_t cp) {
  out += fmt::format("\\u{{{:x}}}", cp);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Input comes from the JSON parser, so it is valid UTF-8.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

// Characters that are written escaped because they have no printable form:
// control characters, the line and paragraph separators, and the invisible
// formatting characters a reader could not see in a log or an error text.
bool unprintable(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;  // private use
  return false;
}

std::string quote_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (unprintable(cp)) {
          escape_code_point(out, cp);
        } else {
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string format_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "1.5e+00".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    std::string plain;
    if (exponent >= 0) {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        plain = digits + std::string(int_len - digits.size(), '0') + ".0";
      } else {
        plain = digits.substr(0, int_len) + "." + digits.substr(int_len);
      }
    } else {
      plain = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return sign + plain;
  }
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += fmt::format("e{}{}", exponent < 0 ? "-" : "+", std::abs(exponent));
  return out;
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + quote_string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace detail {

void invalid_type(const Json& value, std::string_view expected) {
  throw ArgsError(fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

void invalid_value(const Json& value, std::string_view expected) {
  throw ArgsError(fmt::format("invalid value: {}, expected {}", describe_value(value), expected));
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
