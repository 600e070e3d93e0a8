#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json_object.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::codec::append_json_text;
using velmora::codec::json_text_size;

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

}  // namespace
