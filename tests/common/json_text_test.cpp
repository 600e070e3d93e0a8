#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_object.hpp"
#include "common/json_scan.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::codec::append_json_text;
using velmora::codec::json_text_size;
constexpr auto npos = std::string_view::npos;

// The text appended, and its count, are what `dump` writes, compact and
// indented, bytes that are not UTF-8 among them; appended into a string's
// room, the text never moves it.
TEST(JsonText, IsWhatDumpWritesAndFitsTheRoomItsCountGives) {
  const Json values[] = {
      nullptr,
      Json::object(),
      Json::array(),
      1.5,
      -7,
      Json{{"text", "a\"b\\c\n\x01\xE2\x82\xAC"},
           {"list", {1, true, nullptr, "x"}},
           {"empty", Json::object()}},
      Json{{"bytes",
            "a\xFF"
            "b\xE2\x82"
            "c\xED\xA0\x80"},
           {"nested", {{"deep", {{"k", "v"}}}}}},
  };
  for (const Json& value : values) {
    for (const int indent : {-1, 2}) {
      const std::string dumped = value.dump(indent, ' ', false, Json::error_handler_t::replace);
      SCOPED_TRACE(dumped);
      EXPECT_EQ(json_text_size(value, indent), dumped.size());
      std::string out = "head:";
      out.reserve(out.size() + json_text_size(value, indent));
      const char* room = out.data();
      append_json_text(out, value, indent);
      EXPECT_EQ(out, "head:" + dumped);
      EXPECT_EQ(out.data(), room);
    }
  }
}

// The same over random values: texts of escapes, control characters, UTF-8
// of every length and bytes that are not UTF-8 (stray, overlong, cut
// short, surrogates, past U+10FFFF), in keys and values, at every place of
// the writer's 8-byte runs, nested, compact and indented.
TEST(JsonText, IsWhatDumpWritesForRandomValues) {
  std::mt19937 random(20261217);
  const std::vector<std::string> pieces = {"a",
                                           "plain text ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "\b",
                                           "\f",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1F",
                                           "\x7F",
                                           " ",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xEF\xBF\xBF",
                                           "\xF4\x8F\xBF\xBF",
                                           "\x80",
                                           "\xBF",
                                           "\xC0\x80",
                                           "\xC1\xBF",
                                           "\xE0\x80\xAF",
                                           "\xED\xA0\x80",
                                           "\xF0\x80\x80\x80",
                                           "\xF4\x90\x80\x80",
                                           "\xF5\x80\x80\x80",
                                           "\xFF",
                                           "\xE2\x82",
                                           "\xF0\x9F\x98",
                                           "\xC3"};
  const auto text = [&] {
    std::string out;
    const std::size_t count = random() % 12;
    for (std::size_t k = 0; k < count; ++k) {
      // Mostly UTF-8, now and then a fault.
      const std::size_t pick = random() % pieces.size();
      out += pick >= 20 && random() % 3 != 0 ? std::string("ok") : pieces[pick];
    }
    return out;
  };
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (random() % (depth > 0 ? 9 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return random() % 2 == 0;
      case 2:
        return static_cast<std::int64_t>(random()) - (1LL << 31);
      case 3:
        return static_cast<double>(random()) / 7.0;
      case 4:
      case 5:
        return text();
      case 6:
      case 7: {
        Json object = Json::object();
        for (std::size_t k = random() % 4; k > 0; --k) object[text()] = make(depth - 1);
        return object;
      }
      default: {
        Json array = Json::array();
        for (std::size_t k = random() % 4; k > 0; --k) array.push_back(make(depth - 1));
        return array;
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    const Json value = make(3);
    for (const int indent : {-1, 0, 2, 3, 40}) {
      const std::string dumped = value.dump(indent, ' ', false, Json::error_handler_t::replace);
      std::string out;
      velmora::codec::append_json_text(out, value, indent);
      ASSERT_EQ(out, dumped) << "indent " << indent;
      ASSERT_EQ(json_text_size(value, indent), dumped.size()) << dumped;
    }
  }
}

// An object built from its members keeps their order, leaves out those
// without a value, and takes its room once, for those it keeps.
TEST(JsonObject, KeepsTheMembersWithAValueInOrderInTheRoomTakenForThem) {
  const std::optional<std::string> unset;
  const Json object = velmora::codec::object_of({
      {"b", Json("one")},
      {"absent", velmora::codec::if_set(unset)},
      {"a", velmora::codec::if_set(std::optional<std::string>("two"))},
      {"empty", velmora::codec::if_not_empty(std::string())},
      {"list", velmora::codec::if_not_empty(std::vector<int>{1, 2})},
  });
  EXPECT_EQ(object.dump(), R"({"b":"one","a":"two","list":[1,2]})");
  EXPECT_EQ(object.get_ref<const Json::object_t&>().capacity(), 3U);
}

// Where a string's plain run ends: the first quote or backslash at or after
// `from`, on either side of the edges of the blocks the scan takes at once.
TEST(StringStop, IsTheFirstQuoteOrBackslashFromWhereTheScanStarts) {
  const auto run = [](std::size_t n) { return std::string(n, 'a'); };
  const struct {
    std::string text;
    std::size_t from;
    std::size_t stop;
  } cases[] = {
      {"", 0, npos},
      {"abc", 0, npos},
      {"abc", 3, npos},
      {"abc", 9, npos},
      {"\"", 0, 0},
      {"\"", 1, npos},
      {"a\\b\"", 0, 1},
      {"a\\b\"", 2, 3},
      {"a\"b\\", 0, 1},
      {run(7) + "\\", 0, 7},
      {run(8) + "\"", 0, 8},
      {run(15) + "\"", 0, 15},
      {run(16) + "\"", 0, 16},
      {run(17) + "\\", 0, 17},
      {run(63) + "\"", 0, 63},
      {run(64) + "\\", 0, 64},
      {run(65) + "\"", 0, 65},
      {run(79) + "\"", 0, 79},
      {run(80) + "\"", 0, 80},
      {run(200), 0, npos},
      {run(40) + "\"" + run(40) + "\\", 41, 81},
      {run(40) + "\\" + run(40), 41, npos},
      // Long runs, past the scan's first blocks.
      {run(300) + "\"", 0, 300},
      {run(1000) + "\"\\", 0, 1000},
      {run(1000) + "\\\"", 0, 1000},
      {run(600) + "\"" + run(600) + "\\", 601, 1201},
      {run(5000), 0, npos},
      // Bytes a byte away from either, and with the high bit set.
      {"!#[]\xA2\xDC\x22", 0, 6},
      {std::string("\x00\xFF\x7F\x80\xA2\xDC\x21\x23\x5B\x5D\x01\x02\x03\x04\x05\x06\x07\\", 18), 0, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " from " + std::to_string(c.from));
    EXPECT_EQ(velmora::codec::string_stop(c.text, c.from), c.stop);
    EXPECT_EQ(velmora::codec::scan::stop_by_words(c.text, c.from), c.stop);
  }

  // Every place of a stop, every start, and every alignment of the text in
  // memory, over near misses of both bytes, with stops right past the end.
  const std::string filler = std::string("!#[]\xA2\xDC") + '\0' + "\xFF" + "xyz0123";
  std::vector<char> memory(16 + 90 + 16);
  for (std::size_t align = 0; align < 16; ++align) {
    for (std::size_t size = 0; size <= 90; ++size) {
      for (std::size_t stop = 0; stop <= size; ++stop) {
        for (const char mark : {'"', '\\'}) {
          for (std::size_t k = 0; k < size; ++k) memory[align + k] = filler[(k * 7 + size) % filler.size()];
          if (stop < size) memory[align + stop] = mark;
          // Past the text's end, stops that are not its own.
          for (std::size_t k = size; k < size + 16; ++k) memory[align + k] = k % 2 == 0 ? '"' : '\\';
          const std::string_view text(memory.data() + align, size);
          for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{16}, stop, stop + 1}) {
            const std::size_t expected = stop < size && from <= stop ? stop : npos;
            ASSERT_EQ(velmora::codec::string_stop(text, from), expected)
                << "align " << align << " size " << size << " stop " << stop << " from " << from;
            ASSERT_EQ(velmora::codec::scan::stop_by_words(text, from), expected)
                << "align " << align << " size " << size << " stop " << stop << " from " << from;
          }
        }
      }
    }
  }

  // Every place of a stop in a long run, where the scan takes ever larger
  // windows.
  std::string text(2100, 'a');
  for (std::size_t k = 0; k < text.size(); ++k) text[k] = filler[k % filler.size()];
  const std::string_view without_last(text.data(), text.size() - 1);
  for (std::size_t stop = 0; stop < text.size(); ++stop) {
    for (const char mark : {'"', '\\'}) {
      const char had = text[stop];
      text[stop] = mark;
      for (const std::size_t from : {std::size_t{0}, std::size_t{3}}) {
        const std::size_t expected = from <= stop && stop + 1 < text.size() ? stop : npos;
        ASSERT_EQ(velmora::codec::string_stop(without_last, from), expected)
            << "stop " << stop << " from " << from;
        ASSERT_EQ(velmora::codec::scan::stop_by_words(without_last, from), expected)
            << "stop " << stop << " from " << from;
      }
      text[stop] = had;
    }
  }
}

}  // namespace
