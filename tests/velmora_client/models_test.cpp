/*
 * Checks model behaviour beyond plain fields: an issue link picks its verb only from the exact
 * direction text and the matching side of its link type, a timeline config starts from fixed field
 * names and 480 minutes a day, and issue records compare equal only when every member matches,
 * custom field values included.
 */
#include "velmora_client/models/models.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmora_client::models;

TEST(IssueLinkResolveVerb, InwardTakesTargetToSourceOnly) {
  struct Case {
    std::optional<std::string> direction;
    std::optional<std::string> source_to_target, target_to_source;
    std::optional<std::string> expected;
  } cases[] = {
      {"INWARD", "depends on", "is required for", "is required for"},
      {"INWARD", "depends on", std::nullopt, std::nullopt},  // no fallback to the other verb
      {"OUTWARD", "depends on", "is required for", "depends on"},
      {"BOTH", "relates to", "relates to", "relates to"},
      {"inward", "depends on", "is required for", "depends on"},  // case-sensitive
      {std::nullopt, std::nullopt, "is required for", std::nullopt},
  };
  for (const auto& c : cases) {
    IssueLink link;
    link.direction = c.direction;
    // A default IssueLink already holds a link type, so the arrow is used without setting one; the
    // last check resets it to show that a missing type yields no verb even with a direction.
    link.link_type->source_to_target = c.source_to_target;
    link.link_type->target_to_source = c.target_to_source;
    EXPECT_EQ(link.resolve_verb(), c.expected) << c.direction.value_or("<none>");
  }
  IssueLink untyped;
  untyped.direction = "OUTWARD";
  untyped.link_type.reset();
  EXPECT_EQ(untyped.resolve_verb(), std::nullopt);
}

TEST(TimelineConfig, DefaultsNameTheStandardFields) {
  TimelineConfig config;
  EXPECT_EQ(config.start_date_field, "Start date");
  EXPECT_EQ(config.estimation_field, "Estimation");
  EXPECT_EQ(config.due_date_field, "Due date");
  EXPECT_EQ(config.assignee_field, "Assignee");
  EXPECT_EQ(config.dependency_verb, "depends on");
  EXPECT_EQ(config.parent_verb, "parent for");
  EXPECT_EQ(config.minutes_per_day, 480);
}

TEST(Records, CompareByValue) {
  Issue a;
  a.id_readable = "P-1";
  a.custom_fields.push_back({"State", Json{{"name", "Open"}}});
  Issue b = a;
  EXPECT_EQ(a, b);
  b.custom_fields[0].value["name"] = "Done";
  EXPECT_NE(a, b);
}

}  // namespace
