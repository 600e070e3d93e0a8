#pragma once
// Reading application/x-www-form-urlencoded text: the query string of a
// request and the bodies of the service's forms.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora_mcp::web::form {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The name=value pairs in order: "+" is a blank, "%XX" a byte; a piece
// without "=" is a name with an empty value; empty pieces are skipped.
Pairs parse_pairs(std::string_view text);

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

// Reads the named fields of `text`; fields of other names are ignored.
// Throws velmora::Error "duplicate field `{name}`" when a named field comes
// twice and "invalid UTF-8 in field `{name}`" when its decoded value is not
// UTF-8.
Fields read_fields(std::string_view text, std::initializer_list<std::string_view> names);

// Whether a Content-Type value names application/x-www-form-urlencoded
// (parameters and letter case aside).
bool is_form_media_type(std::string_view content_type);

// The raw query of a request target: everything after the first "?", still
// percent-encoded (empty when there is none).
std::string_view raw_query(std::string_view target);

}  // namespace velmora_mcp::web::form
