#include "common/json_text.hpp"

#include <memory>

namespace velmora::codec {
namespace {

using Json = nlohmann::ordered_json;

// The counting side of a text: nothing is written.
struct Counter : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t count = 0;
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
};

void write(nlohmann::detail::output_adapter_t<char> to, const Json& value, int indent) {
  nlohmann::detail::serializer<Json> serializer(std::move(to), ' ', Json::error_handler_t::replace);
  serializer.dump(value, indent >= 0, false, indent >= 0 ? static_cast<unsigned int>(indent) : 0U);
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
