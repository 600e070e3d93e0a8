#include "common/json_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/utf8.hpp"

namespace velmora::codec {
namespace {

using Json = nlohmann::ordered_json;
using Output = nlohmann::detail::output_adapter_t<char>;
using Serializer = nlohmann::detail::serializer<Json>;

// The counting side of a text: nothing is written.
struct Counter : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t count = 0;
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
};

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether one of the eight bytes of `word` is zero; below 0x20.
constexpr bool has_zero(std::uint64_t word) {
  return ((word - kOnes) & ~word & kHighBits) != 0;
}
constexpr bool has_control(std::uint64_t word) {
  return ((word - 0x20 * kOnes) & ~word & kHighBits) != 0;
}

std::uint64_t word_at(const unsigned char* at) {
  std::uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether `text` is UTF-8 as the serializer's decoder takes it.
bool is_utf8(std::string_view text) {
  const char* const end = text.data() + text.size();
  return utf8::first_invalid(text.data(), end) == end;
}

// A byte the serializer writes as an escape: a quote, a backslash, a
// control character.
constexpr bool escaped(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\';
}

// Writes a text in UTF-8 between quotes, escaped as the serializer escapes
// it: runs with nothing to escape go out whole.
void write_utf8_string(nlohmann::detail::output_adapter_protocol<char>& to, std::string_view text) {
  to.write_character('"');
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t run = 0;
  std::size_t at = 0;
  while (at < size) {
    if (size - at >= 8) {
      const std::uint64_t word = word_at(begin + at);
      if (!has_control(word) && !has_zero(word ^ ('"' * kOnes)) && !has_zero(word ^ ('\\' * kOnes))) {
        at += 8;
        continue;
      }
    }
    const unsigned char byte = begin[at];
    if (!escaped(byte)) {
      ++at;
      continue;
    }
    to.write_characters(text.data() + run, at - run);
    switch (byte) {
      case '"':
        to.write_characters("\\\"", 2);
        break;
      case '\\':
        to.write_characters("\\\\", 2);
        break;
      case '\b':
        to.write_characters("\\b", 2);
        break;
      case '\t':
        to.write_characters("\\t", 2);
        break;
      case '\n':
        to.write_characters("\\n", 2);
        break;
      case '\f':
        to.write_characters("\\f", 2);
        break;
      case '\r':
        to.write_characters("\\r", 2);
        break;
      default: {
        constexpr std::string_view kHex = "0123456789abcdef";
        const std::array<char, 6> code = {'\\', 'u', '0', '0', kHex[byte >> 4U], kHex[byte & 0xFU]};
        to.write_characters(code.data(), code.size());
      }
    }
    run = ++at;
  }
  to.write_characters(text.data() + run, size - run);
  to.write_character('"');
}

// Writes a value as `Json::dump` does, with the serializer's own hand for
// what is not a container or a text in UTF-8 (numbers, and bytes that are
// not UTF-8, which become U+FFFD), so that every byte is the same. A text
// in UTF-8 is written in runs: the serializer decodes it a byte at a time,
// which is most of the time a large message takes to write.
class Writer {
 public:
  Writer(const Output& to, int indent)
      : to_(to),
        leaf_(to, ' ', Json::error_handler_t::replace),
        pretty_(indent >= 0),
        step_(pretty_ ? static_cast<unsigned>(indent) : 0U) {}

  void value(const Json& value, unsigned indent) {
    switch (value.type()) {
      case Json::value_t::object:
        return object(value.get_ref<const Json::object_t&>(), indent);
      case Json::value_t::array:
        return array(value.get_ref<const Json::array_t&>(), indent);
      case Json::value_t::string: {
        const auto& text = value.get_ref<const std::string&>();
        if (is_utf8(text)) return write_utf8_string(*to_, text);
        return leaf_.dump(value, pretty_, false, step_, indent);
      }
      default:
        return leaf_.dump(value, pretty_, false, step_, indent);
    }
  }

 private:
  Output to_;
  Serializer leaf_;
  bool pretty_;
  unsigned step_;

  void spaces(unsigned count) {
    static constexpr std::string_view kSpaces =
        "                                                                ";
    for (; count > kSpaces.size(); count -= kSpaces.size())
      to_->write_characters(kSpaces.data(), kSpaces.size());
    to_->write_characters(kSpaces.data(), count);
  }

  void key(const std::string& text) {
    if (is_utf8(text)) return write_utf8_string(*to_, text);
    leaf_.dump(Json(text), false, false, 0);
  }

  void object(const Json::object_t& members, unsigned indent) {
    if (members.empty()) return to_->write_characters("{}", 2);
    const unsigned inner = indent + step_;
    to_->write_characters(pretty_ ? "{\n" : "{", pretty_ ? 2 : 1);
    bool first = true;
    for (const auto& [name, member] : members) {
      if (!first) to_->write_characters(pretty_ ? ",\n" : ",", pretty_ ? 2 : 1);
      first = false;
      if (pretty_) spaces(inner);
      key(name);
      to_->write_characters(pretty_ ? ": " : ":", pretty_ ? 2 : 1);
      value(member, inner);
    }
    if (pretty_) {
      to_->write_character('\n');
      spaces(indent);
    }
    to_->write_character('}');
  }

  void array(const Json::array_t& elements, unsigned indent) {
    if (elements.empty()) return to_->write_characters("[]", 2);
    const unsigned inner = indent + step_;
    to_->write_characters(pretty_ ? "[\n" : "[", pretty_ ? 2 : 1);
    bool first = true;
    for (const auto& element : elements) {
      if (!first) to_->write_characters(pretty_ ? ",\n" : ",", pretty_ ? 2 : 1);
      first = false;
      if (pretty_) spaces(inner);
      value(element, inner);
    }
    if (pretty_) {
      to_->write_character('\n');
      spaces(indent);
    }
    to_->write_character(']');
  }
};

void write(const Output& to, const Json& value, int indent) {
  Writer(to, indent).value(value, 0);
}

}  // namespace

void append_json_text(std::string& out, const Json& value, int indent) {
  write(std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(out), value, indent);
}

std::size_t json_text_size(const Json& value, int indent) {
  auto counter = std::make_shared<Counter>();
  write(counter, value, indent);
  return counter->count;
}

}  // namespace velmora::codec
