#include "common/codec.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "common/codec_record.hpp"
#include "common/text_cut.hpp"
#include "support/joined.hpp"

namespace {

using velmora::codec::decode;
using velmora::codec::decode_value;
using velmora::codec::DecodeError;
using velmora::codec::encode;
using velmora::codec::Json;
using velmora::codec::parse_value;
using velmora::testing::joined;

struct Part {
  std::string name;
  bool flag = false;
  bool operator==(const Part&) const = default;
};

// A record that exercises every field kind and rule of the codec.
struct Sample {
  std::string id;                  // required
  std::string text;                // null reads as empty
  std::optional<std::int64_t> at;  // left out when none
  std::int64_t count = 0;
  std::vector<Part> parts;
  std::optional<Part> main;
  Json extra;
  std::optional<std::string> note;  // never read, written when present
  bool operator==(const Sample&) const = default;
};

}  // namespace

VELMORA_CODEC_RECORD(Part)
VELMORA_CODEC_RECORD(Sample)

template <>
struct velmora::codec::Schema<Part> {
  static constexpr std::string_view name = "Part";
  static constexpr auto fields = std::tuple{
      field("name", &Part::name, kRequired),
      field("flag", &Part::flag),
  };
};
VELMORA_CODEC_DEFINE(Part)

template <>
struct velmora::codec::Schema<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("id", &Sample::id, kRequired),  field("text", &Sample::text, kNullDefault),
      field("at", &Sample::at, kOmitEmpty), field("count", &Sample::count),
      field("parts", &Sample::parts),       field("main", &Sample::main),
      field("extra", &Sample::extra),       field("note", &Sample::note, kOmitEmpty.write_only()),
  };
};
VELMORA_CODEC_DEFINE(Sample)

namespace {

// The message of the failure of `f`, or "" when it succeeds.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const DecodeError& e) {
    return std::string(e.message());
  }
  return "";
}

// The message without its " at line L column C" suffix.
std::string without_position(const std::string& message) {
  const auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

TEST(CodecReader, ReadsObjectFormWithDefaults) {
  const auto s = decode<Sample>(R"({"id":"S-1"})");
  Sample expected;
  expected.id = "S-1";
  EXPECT_EQ(s, expected);
  EXPECT_TRUE(s.extra.is_null());
}

TEST(CodecReader, ReadsEveryKind) {
  const auto s = decode<Sample>(R"({"id":"S-1","text":"t\u00e9\n","at":-5,"count":9223372036854775807,)"
                                R"("parts":[{"name":"a"},{"name":"b","flag":true}],"main":{"name":"m"},)"
                                R"("extra":{"z":1,"a":[1.5,null,"x"],"b":18446744073709551615}})");
  EXPECT_EQ(s.text, "t\xC3\xA9\n");
  EXPECT_EQ(s.at, -5);
  EXPECT_EQ(s.count, INT64_MAX);
  ASSERT_EQ(s.parts.size(), 2u);
  EXPECT_EQ(s.parts[1], (Part{"b", true}));
  EXPECT_EQ(s.main, (Part{"m", false}));
  EXPECT_EQ(s.extra.dump(), R"({"z":1,"a":[1.5,null,"x"],"b":18446744073709551615})");
}

// Each case is read from text and from a parsed value; both must agree,
// except for the position that only the text reader can give.
TEST(CodecReader, RuleTable) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // "" for success
  } cases[] = {
      {"unknown keys are skipped with any value", R"({"$type":"X","id":"a","more":{"k":[1,{"x":null}]}})",
       ""},
      {"missing required key", R"({"text":"t"})", "missing field `id`"},
      {"null in a required text", R"({"id":null})", "invalid type: null, expected a string"},
      {"number in a text", R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {"null text reads as empty", R"({"id":"a","text":null})", ""},
      {"type error of a later member beats the missing key", R"({"count":"x"})",
       "invalid type: string \"x\", expected i64"},
      {"fraction in an integer", R"({"id":"a","count":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"integer above i64", R"({"id":"a","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"integer below i64", R"({"id":"a","count":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {"null in an integer", R"({"id":"a","count":null})", "invalid type: null, expected i64"},
      {"null optional integer", R"({"id":"a","at":null})", ""},
      {"string in an optional integer", R"({"id":"a","at":"1"})", "invalid type: string \"1\", expected i64"},
      {"null list", R"({"id":"a","parts":null})", "invalid type: null, expected a sequence"},
      {"object for a list", R"({"id":"a","parts":{}})", "invalid type: map, expected a sequence"},
      {"one bad element fails the list", R"({"id":"a","parts":[{"name":"x"},"y"]})",
       "invalid type: string \"y\", expected struct Part"},
      {"nested missing key", R"({"id":"a","parts":[{"flag":false}]})", "missing field `name`"},
      {"null bool in nested", R"({"id":"a","main":{"name":"m","flag":null}})",
       "invalid type: null, expected a boolean"},
      {"whole record of the wrong type", R"("S-1")", "invalid type: string \"S-1\", expected struct Sample"},
      {"null record", R"(null)", "invalid type: null, expected struct Sample"},
      {"list for a record", R"([])", "invalid length 0, expected struct Sample with 7 elements"},
      {"array form", R"(["a",null,7])", ""},
      {"array form with a nested record in array form", R"(["a","t",null,0,[["p",true]]])", ""},
      {"array form too long", R"(["a","t",null,0,[],null,{},"n"])",
       "invalid length 8, expected struct Sample with 7 elements"},
      {"array form type error", R"([1])", "invalid type: integer `1`, expected a string"},
      {"write-only key is skipped", R"({"id":"a","note":{"any":"shape"}})", ""},
      {"escaped key matches", R"({"\u0069d":"a"})", ""},
      {"keys match exactly", R"({"ID":"a"})", "missing field `id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from_text = failure([&] { decode<Sample>(c.json); });
    EXPECT_EQ(without_position(from_text), c.error);
    if (!c.error.empty()) {
      EXPECT_THAT(from_text, testing::MatchesRegex(".* at line 1 column [0-9]+"));
    }
    const Json parsed = parse_value(c.json);
    EXPECT_EQ(failure([&] { decode_value<Sample>(parsed); }), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(decode<Sample>(c.json), decode_value<Sample>(parsed));
    }
  }
}

TEST(CodecReader, ArrayFormFillsFieldsInOrder) {
  const auto s = decode<Sample>(R"(["a","t",null,3,[["p",true]]])");
  EXPECT_EQ(s.id, "a");
  EXPECT_EQ(s.text, "t");
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.parts, (std::vector<Part>{{"p", true}}));
  EXPECT_FALSE(s.main);
}

TEST(CodecReader, RepeatedKnownKeyFailsInText) {
  EXPECT_EQ(failure([] { decode<Sample>(R"({"id":"a","text":"x","text":"y"})"); }),
            "duplicate field `text` at line 1 column 28");
  // A repeated unknown or write-only key is skipped like any unknown key.
  EXPECT_EQ(failure([] { decode<Sample>(R"({"id":"a","x":1,"x":2,"note":1,"note":2})"); }), "");
  // Inside a JSON value a repeated key keeps its first place and the last value.
  EXPECT_EQ(decode<Sample>(R"({"id":"a","extra":{"k":1,"j":2,"k":3}})").extra.dump(), R"({"k":3,"j":2})");
}

TEST(CodecReader, ReportsLineAndColumn) {
  EXPECT_EQ(failure([] { decode<Sample>("{\n  \"id\": \"a\",\n  \"count\": true\n}"); }),
            "invalid type: boolean `true`, expected i64 at line 3 column 15");
  EXPECT_EQ(failure([] { decode<Sample>("{\"text\": \"\"\n}"); }), "missing field `id` at line 2 column 1");
}

TEST(CodecReader, ListOfRecords) {
  EXPECT_EQ(decode<std::vector<Part>>("[]").size(), 0u);
  EXPECT_EQ(decode<std::vector<Part>>(R"( [ {"name":"a"} , ["b", true] ] )"),
            (std::vector<Part>{{"a", false}, {"b", true}}));
  EXPECT_EQ(without_position(failure([] { decode<std::vector<Part>>(R"([{"name":"a"},{"name":"b"},{}])"); })),
            "missing field `name`");
  EXPECT_EQ(without_position(failure([] { decode<std::vector<Part>>(R"({"name":"a"})"); })),
            "invalid type: map, expected a sequence");
}

// Exactly one JSON value per body, and the JSON grammar enforced everywhere,
// skipped values included.
TEST(CodecReader, SyntaxTable) {
  struct Case {
    std::string body;
    std::string error;  // "" for success
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {"{\"name\":\"a\"} x", "trailing characters at line 1 column 14"},
      {"{\"name\":\"a\"}{}", "trailing characters at line 1 column 13"},
      {" {\"name\":\"a\"} \r\n\t", ""},
      {"{\"name\":\"a\",}", "key must be a string at line 1 column 13"},
      {"{\"name\":\"a\" \"flag\":true}", "expected `,` or `}` at line 1 column 13"},
      {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
      {"{\"name\":\"a\"", "EOF while parsing an object at line 1 column 11"},
      {"{\"name\":\"a", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"a\",\"x\":[1,2}", "expected `,` or `]` at line 1 column 21"},
      {"{\"name\":\"a\",\"x\":[1,]}", "expected value at line 1 column 20"},
      {"{\"name\":\"a\",\"x\":01}", "invalid number at line 1 column 18"},
      {"{\"name\":\"a\",\"x\":-}", "invalid number at line 1 column 18"},
      {"{\"name\":\"a\",\"x\":1.}", "invalid number at line 1 column 19"},
      {"{\"name\":\"a\",\"x\":1e}", "invalid number at line 1 column 19"},
      {"{\"name\":\"a\",\"x\":1e999}", ""},  // skipped: grammar only
      {"{\"name\":\"a\",\"x\":1e-999}", ""},
      {"{\"name\":\"a\",\"x\":tru}", "expected ident at line 1 column 17"},
      {"{\"name\":\"a\",\"x\":NaN}", "expected value at line 1 column 17"},
      {"{\"name\":\"a\",\"x\":\"\t\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"{\"name\":\"a\xFF\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"name\":\"\\q\"}", "invalid escape at line 1 column 11"},
      {"{\"name\":\"\\ud800\"}", "lone surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"\\udc00x\"}", "lone surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"\\ud83d\\ude00\"}", ""},
      {"{'name':'a'}", "key must be a string at line 1 column 2"},
      {"{\"name\":\"a\"} // comment", "trailing characters at line 1 column 14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(failure([&] { decode<Part>(c.body); }), c.error);
  }
}

// A string named in a message is quoted by its first 2,048 decoded bytes,
// cut on a character boundary, then the count of those left out: read from
// text or walked in a parsed value alike. A character escaped counts the
// bytes it decodes to, not its escape's.
TEST(CodecReader, NamesAStringByItsStart) {
  const std::string a2047(2047, 'a');
  const std::string a2048(2048, 'a');
  struct Case {
    const char* name;
    std::string text;    // between the quotes, as sent
    std::string quoted;  // what the message quotes, between its quotes
    std::size_t left;    // bytes left out
  } cases[] = {
      {"empty", "", "", 0},
      {"as long as the quote", a2048, a2048, 0},
      {"one byte more", a2048 + "b", a2048, 1},
      {"an escaped character across the cut", a2047 + R"(\u00e9b)", a2047, 3},
      {"an escaped pair across the cut", a2047 + R"(\ud83d\ude00)", a2047, 4},
      {"a character sent as it is across the cut", a2047 + "\xE2\x82\xAC", a2047, 3},
      {"escapes in the part left out", a2048 + R"(\u00e9\n\\\u20ac)", a2048, 2 + 1 + 1 + 3},
      {"escapes in the part kept", joined({R"(\n\u0000)", std::string(2046, 'a'), R"(\t)"}),
       joined({R"(\n\u{0})", std::string(2046, 'a')}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = "\"" + c.text + "\"";
    std::string expected = "invalid type: string \"" + c.quoted + "\"";
    if (c.left > 0) expected += velmora::text::left_out(c.left);
    expected += ", expected struct Part";
    EXPECT_EQ(failure([&] { decode<Part>(json); }),
              fmt::format("{} at line 1 column {}", expected, json.size()));
    EXPECT_EQ(failure([&] { decode_value<Part>(parse_value(json)); }), expected);
  }
}

// A string named in a message is checked to its end as one read as a value
// is: a fault past the part quoted is the same fault at the same place.
TEST(CodecReader, AStringNamedByItsStartIsCheckedToItsEnd) {
  const std::string kept(3000, 'k');
  for (const std::string& tail : {std::string(R"(\q")"), std::string("\t\""), std::string("\xFF\""),
                                  std::string(R"(\ud800")"), std::string(R"(\u00)"), std::string("more")}) {
    const std::string json = "\"" + kept + tail;
    SCOPED_TRACE(tail);
    const std::string as_value = failure([&] { parse_value(json); });
    ASSERT_NE(as_value, "");
    EXPECT_EQ(failure([&] { decode<Part>(json); }), as_value);
  }
}

TEST(CodecReader, DecodesEscapesAndUnicode) {
  EXPECT_EQ(decode<Part>(R"({"name":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00"})").name,
            "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(decode<Part>("{\"name\":\"\xE2\x82\xAC\"}").name, "\xE2\x82\xAC");
  EXPECT_EQ(decode<Part>(R"({"name":"a\u0000b"})").name, std::string("a\0b", 3));
}

TEST(ParseValue, KeepsOrderAndExactIntegers) {
  const Json v =
      parse_value(R"({"b":-9223372036854775808,"a":18446744073709551615,"c":1.0,"d":[true,false,null]})");
  EXPECT_EQ(v.dump(), R"({"b":-9223372036854775808,"a":18446744073709551615,"c":1.0,"d":[true,false,null]})");
  EXPECT_TRUE(v["a"].is_number_unsigned());
  EXPECT_TRUE(v["b"].is_number_integer());
  EXPECT_TRUE(parse_value("18446744073709551616").is_number_float());
  EXPECT_EQ(parse_value("[1e-999]")[0].get<double>(), 0.0);
  EXPECT_EQ(failure([] { parse_value("[1e999]"); }), "number out of range at line 1 column 6");
  // Matches the JSON library's own parser on what it accepts.
  const std::string doc = R"({"x":[{"a":"\u00e9"},[],{},0,-0,1e2,"",[[[]]]],"y":{"z":null}})";
  EXPECT_EQ(parse_value(doc), Json::parse(doc));
}

// Strings and keys whose escapes come after a long plain run, or among
// multi-byte characters, read as the JSON library reads them.
TEST(ParseValue, ReadsEscapesAnywhereInLongStringsAndKeys) {
  const std::string run(100, 'a');
  const std::string docs[] = {
      R"({")" + run + R"(\n":")" + run + R"(\"", "\u00e9)" + run + R"(":"\ud83d\ude00)" + run + R"(\t"})",
      "[\"\xC3\xA9" + run + "\\/\xE2\x82\xAC\\\\\xF0\x9F\x98\x80\"]",
      R"(["\"\"\"\"", "", "\u0000", "a\\"])",
  };
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(parse_value(doc), Json::parse(doc));
  }
}

// An object's keys are checked for repeats by a hash, not by a scan of the
// keys before them: 180,000 keys (about 2 MB) take well under a second,
// where a scan takes over half a minute. A repeated key still keeps its
// first place and takes the last value, however many keys stand between.
// A string written all in escapes is read into a buffer of its text's
// size, up to twelve times what it decodes to: the value keeps only its own
// size, as a client's long text is held for the whole of its call.
TEST(ParseValue, AStringOfEscapesKeepsOnlyItsOwnSize) {
  for (const std::string_view escape : {R"(\ud83d\ude00)", R"(\u0001)", R"(\")"}) {
    std::string text = "[\"";
    for (int i = 0; i < 100'000; ++i) text += escape;
    text += "\"]";
    const Json v = parse_value(text);
    const auto& decoded = v[0].get_ref<const std::string&>();
    EXPECT_LE(decoded.capacity(), 2 * decoded.size()) << escape;
    EXPECT_EQ(v, Json::parse(text)) << escape;
  }
}

TEST(ParseValue, AWideObjectParsesInLinearTime) {
  constexpr int kKeys = 180'000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += fmt::format(R"("k{}":{},)", i, i);
  text += R"("k5":"again","k170000":"last","k0":null})";
  const auto start = std::chrono::steady_clock::now();
  const Json value = parse_value(text);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_EQ(value.size(), static_cast<std::size_t>(kKeys));
  const auto* members = value.get_ref<const Json::object_t&>().data();
  EXPECT_EQ(members[0].first, "k0");
  EXPECT_EQ(members[0].second, nullptr);
  EXPECT_EQ(members[5].second, "again");
  EXPECT_EQ(members[170'000].second, "last");
  EXPECT_EQ(members[kKeys - 1].first, fmt::format("k{}", kKeys - 1));
  EXPECT_EQ(members[kKeys - 1].second, kKeys - 1);
}

// Writing, copying and comparing a JSON value recurse once per level, so
// no value deeper than the cap is ever built; skipped values obey it too.
TEST(ParseValue, NestingIsCappedAt512Levels) {
  auto nested = [](std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_NO_THROW(parse_value(nested(512)));
  EXPECT_EQ(failure([&] { parse_value(nested(513)); }), "recursion limit exceeded at line 1 column 513");
  EXPECT_EQ(failure([&] { parse_value(nested(257, "{\"k\":[", "]}")); }),
            "recursion limit exceeded at line 1 column 1537");
  EXPECT_EQ(failure([&] { parse_value(nested(70000)); }), "recursion limit exceeded at line 1 column 513");
  EXPECT_NO_THROW(decode<Sample>(R"({"id":"a","skip":)" + nested(512) + "}"));
  EXPECT_EQ(without_position(failure([&] { decode<Sample>(R"({"id":"a","skip":)" + nested(513) + "}"); })),
            "recursion limit exceeded");
  EXPECT_EQ(without_position(failure([&] { decode<Sample>(R"({"id":"a","extra":)" + nested(70000) + "}"); })),
            "recursion limit exceeded");
}

TEST(ParseValue, DecodeOfJsonIsParseValue) {
  EXPECT_EQ(decode<Json>(" [1] "), Json::array({1}));
  EXPECT_EQ(failure([] { decode<Json>("[1] 2"); }), "trailing characters at line 1 column 5");
}

TEST(CodecWriter, WritesTableOrderWithOmissionRules) {
  Sample s;
  s.id = "a";
  EXPECT_EQ(encode(s).dump(), R"({"id":"a","text":"","count":0,"parts":[],"main":null,"extra":null})");
  s.at = 0;
  s.note = "";
  s.main = Part{"m", true};
  s.parts = {Part{"p", false}};
  s.extra = parse_value(R"({"z":1,"a":2})");
  EXPECT_EQ(encode(s).dump(), R"({"id":"a","text":"","at":0,"count":0,"parts":[{"name":"p","flag":false}],)"
                              R"("main":{"name":"m","flag":true},"extra":{"z":1,"a":2},"note":""})");
}

TEST(CodecWriter, RoundTripGivesTheSameRecord) {
  Sample s;
  s.id = "a";
  s.text = "t";
  s.count = -7;
  s.parts = {Part{"p", true}};
  s.extra = parse_value(R"([{"b":1,"a":null}])");
  EXPECT_EQ(decode<Sample>(encode(s).dump()), s);
  EXPECT_EQ(decode_value<Sample>(encode(s)), s);
}

}  // namespace
