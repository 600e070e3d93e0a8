/*
 * Covers the helpers that turn tracker values into display text: author_name falls back from full
 * name to login to "unknown", extract_assignee_names reads string full names from one user or an
 * array, presentation picks a readable text from any JSON shape, and the custom field helpers
 * apply these to named fields. tail copies a vector's last items.
 */
#include "velmora_client/output.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmora_client::output;
using velmora_client::models::Author;
using velmora_client::models::CustomField;
using velmora_client::models::Json;

TEST(AuthorName, FullNameThenLoginThenUnknown) {
  EXPECT_EQ(author_name(Author{"jdoe", "Jane Doe"}), "Jane Doe");
  EXPECT_EQ(author_name(Author{"jdoe", ""}), "jdoe");
  EXPECT_EQ(author_name(Author{"", ""}), "unknown");
  // The tracker sends null for an author it no longer knows.
  EXPECT_EQ(author_name(std::optional<Author>()), "unknown");
  EXPECT_EQ(author_name(std::optional<Author>(Author{"jdoe", ""})), "jdoe");
}

TEST(ExtractAssigneeNames, OnlyNonEmptyFullNamesCount) {
  struct Case {
    const char* json;
    std::vector<std::string> names;
  } cases[] = {
      {R"([{"fullName":"Ann"},{"login":"bob"},{"fullName":""},"Cid",{"fullName":7},{"fullName":"Dee"}])",
       {"Ann", "Dee"}},
      {R"({"login":"jdoe","fullName":"Jane Doe"})", {"Jane Doe"}},
      {R"({"login":"jdoe"})", {}},
      {R"(null)", {}},
      {R"("Jane")", {}},
      {R"(42)", {}},
      {R"([])", {}},
  };
  // Only objects with a non-empty string fullName count; bare strings, numbers and null give
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(extract_assignee_names(Json::parse(c.json)), c.names) << c.json;
}

TEST(Presentation, PicksTheDisplayTextOfEachShape) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"(null)", ""},
      {R"("plain")", "plain"},
      {R"({"presentation":"1w 2d","minutes":4320})", "1w 2d"},
      {R"({"presentation":"","name":"Open"})", "Open"},
      {R"({"name":"","presentation":7})", ""},
      {R"({"$type":"StateBundleElement"})", R"({"$type":"StateBundleElement"})"},
      {R"({"z":1,"a":[true,null]})", R"({"z":1,"a":[true,null]})"},
      {R"(true)", "true"},
      {R"(42)", "42"},
      {R"(["a","b"])", R"(["a","b"])"},
      {R"({"name":7,"text":"é"})", R"({"name":7,"text":"é"})"},
  };
  // An object gives its non-empty presentation or its name when those are strings; otherwise it is
  // dumped compactly like arrays and scalars, keys in read order, as {"z":1,...} shows.
  for (const auto& c : cases) EXPECT_EQ(presentation(Json::parse(c.json)), c.text) << c.json;
}

TEST(Presentation, InvalidUtf8IsReplacedNotThrown) {
  // nlohmann's dump throws on invalid UTF-8 by default; here the bad byte comes back as a
  // replacement sequence instead.
  EXPECT_EQ(presentation(Json::array({std::string("a\xff")})), "[\"a\xef\xbf\xbd\"]");
}

TEST(CustomFieldValuePresentation, UsersFirstThenPresentation) {
  EXPECT_EQ(custom_field_value_presentation(
                {"Assignees", Json::parse(R"([{"fullName":"Ann","login":"a"},{"fullName":"Bob"}])")}),
            "Ann, Bob");
  // Users without full names give no names, so the value falls back to its compact dump.
  EXPECT_EQ(custom_field_value_presentation({"Assignees", Json::parse(R"([{"login":"a"},{"login":"b"}])")}),
            R"([{"login":"a"},{"login":"b"}])");
  EXPECT_EQ(custom_field_value_presentation({"State", Json::parse(R"({"name":"Open","$type":"X"})")}),
            "Open");
  EXPECT_EQ(custom_field_value_presentation({"Due", nullptr}), "");
}

TEST(CustomFieldPresentation, EarlierNamesWinAndMatchesAreExact) {
  const std::vector<CustomField> fields = {{"assignee", Json("lower")},
                                           {"Assignees", Json::parse(R"({"fullName":"Ann"})")},
                                           {"Assignees", Json("second")},
                                           {"Type", Json::parse(R"({"name":"Bug"})")}};
  // The wanted names are tried in order and matched case-sensitively, so "Assignee" misses
  // "assignee"; of two fields with one name the first wins, giving Ann rather than second.
  EXPECT_EQ(custom_field_presentation(fields, {"Assignee", "Assignees"}), "Ann");
  EXPECT_EQ(custom_field_presentation(fields, {"Type", "Assignees"}), "Bug");
  EXPECT_EQ(custom_field_presentation(fields, {"Priority"}), "");
  EXPECT_EQ(custom_field_presentation(fields, {}), "");
  EXPECT_EQ(custom_field_presentation({}, {"Type"}), "");
}

TEST(Tail, CopiesTheLastItems) {
  const std::vector<int> items = {1, 2, 3, 4};
  EXPECT_EQ(tail(items, 2), (std::vector<int>{3, 4}));
  EXPECT_EQ(tail(items, 4), items);
  EXPECT_EQ(tail(items, 9), items);
  EXPECT_TRUE(tail(items, 0).empty());
  EXPECT_TRUE(tail(std::vector<int>{}, 3).empty());
}

}  // namespace
