#pragma once
// Reading application/x-www-form-urlencoded text: the query string of a
// request and the bodies of the service's forms. A form is read field by
// field in one pass over its pairs: only the fields a handler names are
// decoded and kept, so what a reading holds never grows with the pairs it
// passes over, and a form of more than kMaxFields fields is refused. The
// admin forms are read into records (`decode`), with the answers a browser
// form gets when that fails: 415 when the body is not such a form, 422 when
// the record cannot be read from it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "velmora_mcp/web/http_response.hpp"

namespace velmora_mcp::web::form {

// The most fields (non-empty `&`-separated pieces) a form or a query may
// carry; no form of the service has more than ten. One more refuses it
// ("more than 1000 fields").
inline constexpr std::size_t kMaxFields = 1000;

// The values of the fields a handler reads, by name; a field that was not
// sent is absent, one sent without a value is empty text.
class Fields {
 public:
  std::optional<std::string> get(std::string_view name) const;
  // Whether the field was sent at all.
  bool has(std::string_view name) const { return values_.find(name) != values_.end(); }

 private:
  friend Fields read_fields(std::string_view, std::initializer_list<std::string_view>);
  std::map<std::string, std::string, std::less<>> values_;
};

// Reads the named fields of `text` in one pass: "+" is a blank, "%XX" a
// byte; a piece without "=" is a name with an empty value; empty pieces are
// skipped; fields of other names are passed over, undecoded. Throws
// velmora::Error "duplicate field `{name}`" when a named field comes twice,
// "invalid UTF-8 in field `{name}`" when its decoded value is not UTF-8 and
// "more than 1000 fields" (kMaxFields), each when the pass meets it.
Fields read_fields(std::string_view text, std::initializer_list<std::string_view> names);

// Whether a Content-Type value names application/x-www-form-urlencoded
// (parameters and letter case aside).
bool is_form_media_type(std::string_view content_type);

// The raw query of a request target: everything after the first "?", still
// percent-encoded (empty when there is none).
std::string_view raw_query(std::string_view target);

// A record that cannot be read from a form; its text follows
// "Failed to deserialize form body: ".
class FormError : public velmora::Failure {
 public:
  using velmora::Failure::Failure;
};

// A form body read as a record reads it: the fields the record names, read
// as `read_fields` reads them but with invalid UTF-8 replaced, and a field
// sent twice refused only when the record asks for it.
class Body {
 public:
  // Throws FormError "more than 1000 fields".
  Body(std::string_view body, std::initializer_list<std::string_view> names);

  // The value of a key the record names and requires: exactly once, else
  // FormError "missing field `key`" or "duplicate field `key`".
  std::string required(std::string_view key) const;
  // The same for a key the record may leave out.
  std::optional<std::string> optional(std::string_view key) const;
  // A required signed 64-bit decimal integer.
  std::int64_t required_i64(std::string_view key) const;

 private:
  struct Field {
    std::string name;
    std::optional<std::string> value;  // its first value
    bool twice = false;
  };
  std::vector<Field> fields_;
};

// Whether the request says it carries a form: its Content-Type begins with
// "application/x-www-form-urlencoded", byte for byte.
bool has_form_content_type(const http::fields& headers);

// 415 "Form requests must have `Content-Type: application/x-www-form-urlencoded`".
HttpResponse unsupported_media_type();
// 422 "Failed to deserialize form body: {message}".
HttpResponse unprocessable(std::string_view message);

// The record `read` makes from the fields `names` of the request's form, or
// the answer that refuses the request.
template <typename Record, typename Read>
std::variant<Record, HttpResponse> decode(const HttpRequest& request,
                                          std::initializer_list<std::string_view> names, Read read) {
  if (!has_form_content_type(request)) return unsupported_media_type();
  try {
    return read(Body(request.body(), names));
  } catch (const FormError& e) {
    return unprocessable(e.message());
  }
}

}  // namespace velmora_mcp::web::form
