// The form reader: the fields a handler names, read in one pass, decoded,
// with duplicates and too many fields refused.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "velmora_mcp/web/form.hpp"

namespace {

namespace form = velmora_mcp::web::form;

// `count` fields named `name`, without values, joined by "&".
std::string repeated(std::string_view name, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += '&';
    text += name;
  }
  return text;
}

TEST(FormReader, ReadsTheNamedFieldsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::optional<std::string>> fields;  // of "a", "b", "c"; absent: not sent
    std::string refusal;                                       // the error's text; empty: read
  };
  const Case cases[] = {
      {"found, others passed over", "b=2&x=9&a=1&y", {{"a", "1"}, {"b", "2"}, {"c", std::nullopt}}, ""},
      {"empty values", "a=&b&c=", {{"a", ""}, {"b", ""}, {"c", ""}}, ""},
      {"empty pieces skipped", "&&a=1&&&", {{"a", "1"}, {"b", std::nullopt}}, ""},
      {"only the first = splits", "a=x=y", {{"a", "x=y"}}, ""},
      {"percent and plus decoded", "a=x%20y+z%2B%26&%62=%E2%82%AC", {{"a", "x y z+&"}, {"b", "\u20ac"}}, ""},
      {"an encoded name is decoded",
       "%61=1&+b=2&c%3D=3",
       {{"a", "1"}, {"b", std::nullopt}, {"c", std::nullopt}},
       ""},
      {"a bad escape stays", "a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}, ""},
      {"a named field twice", "a=1&b=2&a=1", {}, "duplicate field `a`"},
      {"a named field twice, once empty", "a&a=", {}, "duplicate field `a`"},
      {"another field twice", "x=1&x=2&a=1", {{"a", "1"}}, ""},
      {"invalid UTF-8 in a named field", "b=%FF", {}, "invalid UTF-8 in field `b`"},
      {"invalid UTF-8 in another field", "x=%FF&a=1", {{"a", "1"}}, ""},
      {"1,000 fields", repeated("x", 999) + "&a=1", {{"a", "1"}}, ""},
      {"1,000 fields and empty pieces",
       repeated("x", 999) + std::string(5000, '&') + "a=1",
       {{"a", "1"}},
       ""},
      {"the 1,001st field", repeated("x", 1000) + "&a=1", {}, "more than 1000 fields"},
      {"a million fields", repeated("x", 1'000'000), {}, "more than 1000 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto read = form::read_fields(c.text, {"a", "b", "c"});
      EXPECT_EQ(c.refusal, "") << "read";
      for (const auto& [name, value] : c.fields) {
        EXPECT_EQ(read.get(name), value) << name;
        EXPECT_EQ(read.has(name), value.has_value()) << name;
      }
    } catch (const velmora::Error& e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
}

// The text of the FormError `read` throws; empty when it throws none.
template <typename F>
std::string form_error_of(F read) {
  try {
    read();
  } catch (const form::FormError& e) {
    return e.what();
  }
  return "";
}

// A record's form: a field sent twice is refused only when the record reads
// it, invalid UTF-8 is replaced, and the bound on fields holds too.
TEST(FormReader, ABodyReadsItsRecordsFieldsAsARecordDoes) {
  const form::Body body("entry=%FFok&x=1&x=2&csrf_token=t&csrf_token=u", {"entry", "csrf_token", "value"});
  EXPECT_EQ(body.required("entry"), "\ufffdok");
  EXPECT_EQ(body.optional("value"), std::nullopt);
  EXPECT_EQ(form_error_of([&] { body.optional("csrf_token"); }), "duplicate field `csrf_token`");
  EXPECT_EQ(form_error_of([&] { body.required("value"); }), "missing field `value`");
  EXPECT_EQ(form_error_of([] { form::Body(repeated("x", 1001), {"entry"}); }), "more than 1000 fields");
  EXPECT_EQ(form::Body(repeated("x", 999) + "&entry=e", {"entry"}).required("entry"), "e");
}

}  // namespace
