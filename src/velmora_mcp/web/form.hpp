#pragma once
// Reading an application/x-www-form-urlencoded request body into a form
// record, with the answers a browser form gets when that fails: 415 when
// the body is not such a form, 422 when the record cannot be read from it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::web::form {

// A record that cannot be read from the form; its text follows
// "Failed to deserialize form body: ".
class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The decoded pairs of a form body, in order: percent-decoded, '+' read as a
// space, invalid UTF-8 replaced.
class Fields {
 public:
  explicit Fields(std::string_view body);

  // The value of a key the record names and requires: exactly once, else
  // FormError "missing field `key`" or "duplicate field `key`".
  std::string required(std::string_view key) const;
  // The same for a key the record may leave out.
  std::optional<std::string> optional(std::string_view key) const;
  // A required signed 64-bit decimal integer.
  std::int64_t required_i64(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Whether the request says it carries a form: its Content-Type begins with
// "application/x-www-form-urlencoded", byte for byte.
bool has_form_content_type(const http::fields& headers);

// 415 "Form requests must have `Content-Type: application/x-www-form-urlencoded`".
HttpResponse unsupported_media_type();
// 422 "Failed to deserialize form body: {message}".
HttpResponse unprocessable(std::string_view message);

// The record `read` makes from the request's form, or the answer that
// refuses the request.
template <typename Record, typename Read>
std::variant<Record, HttpResponse> decode(const HttpRequest& request, Read read) {
  if (!has_form_content_type(request)) return unsupported_media_type();
  try {
    return read(Fields(request.body()));
  } catch (const FormError& e) {
    return unprocessable(e.what());
  }
}

}  // namespace velmora_mcp::web::form
