#include "common/json_describe.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/text_cut.hpp"

namespace velmora::codec {
namespace {

using Json = nlohmann::ordered_json;

// A quoted form of a text for messages: quotes, backslashes and control
// characters escaped.
std::string quote_record_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Appends one code point as "\u{hex}".
void escape_code_point(std::string& out, std::uint32_t cp) {
  out += fmt::format("\\u{{{:x}}}", cp);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Input comes from the JSON parser, so it is valid UTF-8.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte: for "é", bytes C3 A9, the lead gives length 2 and bits
  // 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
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
  // C0 controls, DEL and the C1 range 0x80 to 0x9F.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;  // private use
  return false;
}

std::string quote_argument_text(std::string_view s) {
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
          // A printable code point is copied as its original bytes.
          out.append(s.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string debug_float(double value) {
  // Zero is tested first because -0.0 == 0 holds; signbit keeps the sign apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in scientific form, e.g. "1.5e+00".
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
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
  // In [1e-5, 1e16) the digits are laid out plainly: 1234.5 gives "1.2345e+03", digits "12345",
  // exponent 3, four integer digits, so "1234.5"; 100.0 gives "1e+02", padded to "100.0"; 0.00123
  // gives exponent -3, so two zeros after "0." and "0.00123".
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
  // Outside that range the shortest digits keep a signed exponent without leading zeros: 1e20
  // gives "1e+20".
  std::string out = sign + digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += fmt::format("e{}{}", exponent < 0 ? "-" : "+", std::abs(exponent));
  return out;
}

std::string describe_float(double value, Spelling spelling) {
  if (spelling == Spelling::argument) return "floating point `" + debug_float(value) + "`";
  std::string text = fmt::format("{}", value);
  // fmt's default may give "3" for 3.0, so ".0" is added; 'n' leaves "inf" and "nan" unchanged and
  // 'e' leaves exponent forms.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

std::string quoted(std::string_view text, Spelling spelling) {
  return spelling == Spelling::argument ? quote_argument_text(text) : quote_record_text(text);
}

std::string describe_string_start(std::string_view start, std::size_t size) {
  // size is the whole string's length, which may exceed start's; the bytes not kept are counted in
  // the text added by left_out.
  const std::string_view kept = velmora::text::utf8_prefix(start, kQuotedStringBytes);
  std::string described = "string " + quote_record_text(kept);
  if (kept.size() < size) described += velmora::text::left_out(size - kept.size());
  return described;
}

std::string describe_json(const Json& value, Spelling spelling) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Unsigned integers are read as uint64 so values above the int64 range print in full.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return describe_float(value.get<double>(), spelling);
    case Json::value_t::string: {
      const auto& text = value.get_ref<const Json::string_t&>();
      // Only the record spelling cuts a long string; the argument spelling quotes it whole.
      if (spelling == Spelling::record) return describe_string_start(text, text.size());
      return "string " + quoted(text, spelling);
    }
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Any other type, such as binary, is named a byte array.
    default:
      return "byte array";
  }
}

}  // namespace velmora::codec
