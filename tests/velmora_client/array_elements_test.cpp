#include "velmora_client/array_elements.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/codec.hpp"
#include "common/codec_record.hpp"
#include "common/text_cut.hpp"
#include "velmora_client/client_error.hpp"

namespace array_elements_test {

// A tracker record as lookups read them: a required key, a number read
// as an integer, a list, and unknown keys skipped with their values
// (checked as a skip checks them: a number out of range passes there).
struct Row {
  std::string id;
  std::optional<std::int64_t> size;
  bool flag = false;
  std::vector<std::string> tags;
};

}  // namespace array_elements_test

using array_elements_test::Row;

VELMORA_CODEC_READ_ONLY(Row)

template <>
struct velmora::codec::Schema<Row> {
  static constexpr std::string_view name = "Row";
  static constexpr auto fields = std::tuple{
      field("id", &Row::id, kRequired),
      field("size", &Row::size, kNullAbsent),
      field("flag", &Row::flag),
      field("tags", &Row::tags, kNullDefault),
  };
};
VELMORA_CODEC_DEFINE_READ_ONLY(Row)

namespace {

using velmora::codec::DecodeError;
using velmora::codec::Json;
using velmora_client::http::ArrayElements;
using velmora_client::http::ElementSink;

// A row as a value to compare.
Json shown(const Json& row) {
  return row;
}
Json shown(const Row& row) {
  return Json{
      {"id", row.id}, {"size", row.size ? Json(*row.size) : Json()}, {"flag", row.flag}, {"tags", row.tags}};
}

// Each element read as `T` is read, and kept.
template <class T>
struct Reading final : ElementSink {
  std::vector<Json> rows;
  int begins = 0;
  void begin() override { ++begins; }
  void element(std::string_view text) override { rows.push_back(shown(velmora::codec::decode<T>(text))); }
};

struct Outcome {
  std::string fault;  // the reader's words, "" when the text is read
  std::vector<Json> rows;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
  *out << (o.fault.empty() ? Json(o.rows).dump() : o.fault);
}

// The whole text read as `std::vector<T>`, as `Client::get_json` reads it.
template <class T>
Outcome whole(std::string_view text) {
  Outcome out;
  try {
    for (const T& row : velmora::codec::decode<std::vector<T>>(text)) out.rows.push_back(shown(row));
  } catch (const DecodeError& e) {
    out.fault = e.what();
  }
  return out;
}

// The text split as it arrives in the pieces `sizes` cuts it into (the
// last size repeated), each element read as `T`; for a text that is not
// a list, the splitter's words for it.
template <class T>
Outcome split(std::string_view text, const std::vector<std::size_t>& sizes) {
  Reading<T> sink;
  Outcome out;
  try {
    ArrayElements elements(sink);
    std::size_t at = 0;
    for (std::size_t k = 0; at < text.size(); ++k) {
      const std::size_t size = sizes.at(std::min(k, sizes.size() - 1));
      elements.feed(text.substr(at, size));
      at += size;
    }
    elements.finish();
    if (elements.is_list()) {
      out.rows = sink.rows;
    } else {
      out.fault = elements.fault();
    }
  } catch (const DecodeError& e) {
    out.fault = e.what();
  }
  EXPECT_EQ(sink.begins, 1);
  return out;
}

// A text read both ways, for both element types, in pieces of one byte, of
// a few bytes, at random, and whole; a list's rows are compared only where
// both read it.
void expect_same(std::string_view text, std::mt19937& random) {
  std::vector<std::vector<std::size_t>> chunkings = {{1}, {3}, {text.size() + 1}};
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < text.size();) {
    sizes.push_back(std::uniform_int_distribution<std::size_t>(1, 9)(random));
    at += sizes.back();
  }
  sizes.push_back(1);
  chunkings.push_back(sizes);
  const Outcome json = whole<Json>(text);
  const Outcome row = whole<Row>(text);
  for (const auto& chunking : chunkings) {
    EXPECT_EQ(split<Json>(text, chunking), json) << "as values: " << text;
    EXPECT_EQ(split<Row>(text, chunking), row) << "as records: " << text;
  }
}

TEST(ArrayElements, HandsOnEachElementWholeInAnyChunking) {
  const std::string text =
      " \n[ 1 , \"a\\\"b\\\\\" ,{\"x\":[1,{\"y\":\"]}\"}]},\n[ ] , null,-1.5e3,\t{}\r\n] \n";
  const std::vector<std::string> expected = {
      "1", "\"a\\\"b\\\\\"", "{\"x\":[1,{\"y\":\"]}\"}]}", "[ ]", "null", "-1.5e3", "{}"};
  struct Texts final : ElementSink {
    std::vector<std::string> texts;
    void begin() override {}
    void element(std::string_view text) override { texts.emplace_back(text); }
  };
  for (std::size_t piece = 1; piece <= text.size(); ++piece) {
    Texts sink;
    ArrayElements elements(sink);
    for (std::size_t at = 0; at < text.size(); at += piece) elements.feed(text.substr(at, piece));
    elements.finish();
    EXPECT_TRUE(elements.is_list()) << piece;
    EXPECT_EQ(sink.texts, expected) << piece;
  }
  Texts none;
  ArrayElements empty(none);
  empty.feed("[]");
  empty.finish();
  EXPECT_TRUE(empty.is_list());
  EXPECT_TRUE(none.texts.empty());
  std::mt19937 random(7);
  expect_same("[]", random);
  expect_same(text, random);
}

// What is not a list is told as the reader of a list tells it, and a
// list's faults are the reader's own words at the reader's own place in
// the whole text, whichever element they are in, whatever it is read as,
// and however the text arrives.
TEST(ArrayElements, ATextThatIsNotAListIsToldAndAListsFaultsAreTheReadersOwn) {
  const std::vector<std::string> texts = {
      // Not lists.
      "",
      "  \n ",
      "{\"a\":[1]}",
      " \"x\"",
      "<!DOCTYPE html><html></html>",
      "\n\n  {",
      "x",
      "\xC3\xA9",
      "nul",
      "null",
      "nullx",
      "true",
      "fals",
      "false,",
      "tru\n",
      "-",
      "-x",
      "0",
      "01",
      "1.",
      "1.5",
      "1e",
      "1e+",
      "1E-7 ",
      "12345678901234567890123",
      "-9223372036854775809",
      "1e999",
      "-1e999",
      "1e-999",
      "18446744073709551615",
      "\"\"",
      "\"a\\u00e9\\n\\\"\\/\\b\\f\\r\\t\\\\\" tail",
      "\"\xF0\x9F\x98\x80\"",
      "\"\\uD83D\\uDE00\"",
      "\"unterminated",
      "\"a\\",
      "\"a\\u12",
      "\"a\\u12x\"",
      "\"a\\x\"",
      "\"a\nb\"",
      "\"a\x01\"",
      "\"\\uDC00\"",
      "\"\\uD800\"",
      "\"\\uD800",
      "\"\\uD800\\",
      "\"\\uD800\\u",
      "\"\\uD800x\"",
      "\"\\uD800\\n\"",
      "\"\\uD800\\u0041\"",
      "\"\\uD800\\uDC0",
      "\"\xC3\"",
      "\"\xC3",
      "\"\xC3(\"",
      "\"\xE0\x80\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF0\x80\x80\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\"",
      "\"\x80\"",
      "\"\xC3\n\"",
      "\"\\u\n\"",
      "\"\\\n\"",
      "1\n.",
      "-\n",
      // Faults of a list and of its elements.
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1\"a\"]",
      "[1,2",
      "[1,",
      "[",
      " [ {\"a\":1}",
      "[{\"a\":1},{\"b\":",
      "[{\"a\":1},{\"b\":\"c",
      "[1]x",
      "[1] \n ]",
      "\n [\n {\"a\": tru},\n 2]",
      "[{\"a\":1}, {\"a\" 1}]",
      "[1,\n{\"a\":\n\"b\\u00\"}]",
      "[\"x\", [1, 2}, 3]",
      "[null, nul]",
      "[\"a\nb\"]",
      "[-]",
      "[1.]",
      "[1e]",
      "[2,3e+]",
      "[1x]",
      "[1.5.3]",
      "[01]",
      "[-01]",
      "[1.\n]",
      "[0x1]",
      "[truex]",
      "[true false]",
      "[nulll]",
      "[tr",
      "[12",
      "[-",
      "[1e5",
      "[[1e999",
      "[{\"a\":1e999,\"b\"",
      "[{\"id\":\"a\",\"x\":1e999}]",
      "[{\"id\":\"a\",\"size\":1e999}]",
      "[{\"id\":\"a\",\"size\":99999999999999999999}]",
      "[{\"id\":\"a\",\"x\":1e999",
      "[{\"id\":\"a\"},\n{\"id\":\n\"b\",\n\"size\":\n1.5}]",
      "[{\"id\":\"a\",\n \"tags\":[\"x\",\n 2]}]",
      "[{\"id\":\"a\",\"id\":\"b\"}]",
      "[{\"size\":1}]",
      "[[\"a\",\"b\"]]",
      "[[\"a\",null,false,[]]]",
      "[{\"id\":\"a\"}\n\n,\n{\"id\":\"b\"}\n x]",
      "[{\"a\":[\n1,\n2]},\n{\"b\":{\n\"c\":\n3}}\n,]",
      "[\"x\"\n\n\n3]",
      "[{\n}\n\n}",
      "[\n\"a\"\n,\n\"b\"\n:",
      "[{\"a\":\"\\uD800\"}]",
      "[\"\\u00\"]",
      "[\"\xC3(\"]",
      "[{\"id\":\"a\",\"tags\":\"x\"}]",
      "[ 1 ]\n\n x",
      "[ x ]",
      "[:]",
      "[}]",
      "[\xC3\xA9]",
      "[1,\n\n x]",
      "[{\"id\":\"a\"}\n, \n{\"id\":1}]",
      "[\"" + std::string(3000, 'l') + "\", 1 x]",
      "[" + std::string(600, '[') + std::string(600, ']') + "]",
      "[" + std::string(20000, '7') + "]",
      "[1." + std::string(5000, '0') + "x]",
  };
  std::mt19937 random(11);
  for (const std::string& text : texts) expect_same(text, random);
}

// Random valid lists, of values and of records, with white space (line
// feeds among it) around and inside their elements, then cut short, with
// bytes changed, put in or left out: each read as the whole reader reads
// it, in random pieces.
TEST(ArrayElements, AnyTextIsReadAsTheWholeReaderReadsIt) {
  std::mt19937 random(2024);
  auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
  auto pick = [&](std::string_view from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  auto space = [&](std::string& out) {
    while (chance(30)) out += pick(" \n\t\r\n");
  };
  const std::vector<std::string> strings = {"\"\"",
                                            "\"plain\"",
                                            "\"a\\\"b\"",
                                            "\"\\u00e9\\n\"",
                                            "\"\xC3\xA9t\xC3\xA9\"",
                                            "\"\\uD83D\\uDE00\"",
                                            "\"]}[{,:\"",
                                            "\"\\\\\"",
                                            "\"\\/x\""};
  const std::vector<std::string> numbers = {"0",
                                            "-0",
                                            "7",
                                            "-12",
                                            "1.5",
                                            "-0.25",
                                            "1e3",
                                            "2E-2",
                                            "1.5e+7",
                                            "9223372036854775807",
                                            "-9223372036854775808",
                                            "18446744073709551616",
                                            "1e999"};
  std::function<void(std::string&, int)> value = [&](std::string& out, int depth) {
    const int kind = std::uniform_int_distribution<int>(0, depth > 2 ? 3 : 5)(random);
    switch (kind) {
      case 0:
        out += strings[std::uniform_int_distribution<std::size_t>(0, strings.size() - 1)(random)];
        return;
      case 1:
        out += numbers[std::uniform_int_distribution<std::size_t>(0, numbers.size() - 1)(random)];
        return;
      case 2:
        out += chance(50) ? "null" : chance(50) ? "true" : "false";
        return;
      case 3:
        out += strings[1];
        return;
      case 4: {
        out += '[';
        const int n = std::uniform_int_distribution<int>(0, 3)(random);
        for (int i = 0; i < n; ++i) {
          space(out);
          if (i > 0) out += ',', space(out);
          value(out, depth + 1);
        }
        space(out);
        out += ']';
        return;
      }
      default: {
        out += '{';
        const int n = std::uniform_int_distribution<int>(0, 3)(random);
        for (int i = 0; i < n; ++i) {
          space(out);
          if (i > 0) out += ',', space(out);
          out += chance(30) ? "\"id\"" : chance(30) ? "\"size\"" : chance(30) ? "\"tags\"" : "\"k\"";
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1);
        }
        space(out);
        out += '}';
        return;
      }
    }
  };
  // A record the record reader takes, now and then with keys it skips.
  auto record = [&](std::string& out) {
    out += "{";
    space(out);
    out += fmt::format("\"id\":\"r{}\"", random() % 100);
    if (chance(50)) out += fmt::format(",\"size\":{}", chance(50) ? "12" : "null");
    if (chance(50)) out += ",\"tags\":[\"a\",\n\"b\"]";
    if (chance(50)) {
      out += ",\"other\":";
      value(out, 1);
    }
    space(out);
    out += "}";
  };
  constexpr std::string_view kBytes = "[]{},:\"\\ntfe.-+0123456789x \n\t\x01\xC3\xA9\xFF";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    space(text);
    text += '[';
    const int n = std::uniform_int_distribution<int>(0, 6)(random);
    const bool records = chance(50);
    for (int i = 0; i < n; ++i) {
      space(text);
      if (i > 0) text += ',', space(text);
      if (records) {
        record(text);
      } else {
        value(text, 0);
      }
    }
    space(text);
    text += ']';
    space(text);
    const int changes = std::uniform_int_distribution<int>(0, 3)(random);
    for (int c = 0; c < changes && !text.empty(); ++c) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
      switch (random() % 4) {
        case 0:
          text.resize(at);
          break;
        case 1:
          text[at] = pick(kBytes);
          break;
        case 2:
          text.insert(at, 1, pick(kBytes));
          break;
        default:
          text.erase(at, 1);
          break;
      }
    }
    expect_same(text, random);
    if (::testing::Test::HasFailure()) break;
  }
}

// What a caller tells of a text that is not a list (an HTML page, an empty
// body, something other than JSON) comes from what the splitter keeps of
// its start as it does from the whole text.
TEST(ArrayElements, TheStartKeptOfATextThatIsNotAListTellsWhatItIs) {
  using velmora_client::client::decode_failure_text;
  const std::string url = "https://tracker.example/api/admin/projects";
  const std::vector<std::string> texts = {
      "",
      std::string(200, ' '),
      "<!DOCTYPE html><html><body>Sign in</body></html>",
      "  \n\t <html>",
      std::string(70, '\n') + "<html>",
      std::string(63, ' ') + "<html>",
      "all good",
      std::string(100, ' ') + "{\"a\":1}",
      "\xEF\xBB\xBF[1]",
  };
  for (const std::string& text : texts) {
    for (const std::optional<std::string>& type :
         {std::optional<std::string>(), std::optional<std::string>("text/html")}) {
      struct Nothing final : ElementSink {
        void begin() override {}
        void element(std::string_view) override {}
      } sink;
      ArrayElements elements(sink);
      for (std::size_t at = 0; at < text.size(); at += 5) elements.feed(std::string_view(text).substr(at, 5));
      elements.finish();
      ASSERT_FALSE(elements.is_list());
      const std::string words = whole<Json>(text).fault;
      EXPECT_EQ(elements.fault(), words) << text;
      EXPECT_LE(elements.start().size(), 65u);
      EXPECT_EQ(decode_failure_text(url, std::make_exception_ptr(DecodeError(elements.fault())),
                                    elements.start(), type),
                decode_failure_text(url, std::make_exception_ptr(DecodeError(words)), text, type))
          << text;
    }
  }
}

// A string in place of a list is checked to its end as the reader checks
// it, and its error quotes the start of its value, whole characters up to
// 2,048 bytes, then how many bytes of it were left out.
TEST(ArrayElements, AStringInPlaceOfAListIsQuotedByItsStartWithTheCountOfTheRest) {
  struct Nothing final : ElementSink {
    void begin() override {}
    void element(std::string_view) override {}
  };
  auto fault = [](std::string_view text) {
    Nothing sink;
    ArrayElements elements(sink);
    for (std::size_t at = 0; at < text.size(); at += 4096) elements.feed(text.substr(at, 4096));
    elements.finish();
    return elements.fault();
  };
  auto words = [](std::string_view quote, std::size_t left, std::size_t column) {
    return fmt::format("invalid type: string \"{}\"{}, expected a sequence at line 1 column {}", quote,
                       velmora::text::left_out(left), column);
  };
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\"" + std::string(3 << 20, 's') + "\"",
       words(std::string(2048, 's'), (3 << 20) - 2048, (3 << 20) + 2)},
      // A character that would pass the quote's room is left out whole.
      {"\"" + std::string(2047, 's') + e_acute + "tail\"",
       words(std::string(2047, 's'), 6, 2047 + 2 + 4 + 2)},
      // Escapes count as the bytes they stand for.
      {" \"" + std::string(2046, 's') + "\\u00e9\\n" + std::string(100, 'x') + "\"",
       words(std::string(2046, 's') + e_acute, 101, 1 + 2046 + 8 + 100 + 2)},
      // A fault past the quote is found where the reader finds it.
      {"\"" + std::string(5000, 's') + "\\q\"", "invalid escape at line 1 column 5003"},
      {"\"" + std::string(5000, 's'), "EOF while parsing a string at line 1 column 5001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fault(c.text), c.expected) << c.text.substr(0, 40);
  }
  // Within the quote's room, the reader's own words.
  std::mt19937 random(3);
  expect_same("\"" + std::string(2048, 'q') + "\"", random);
  expect_same("\"" + std::string(2046, 'q') + e_acute + "\"", random);
}

}  // namespace
