/*
 * Checks the argument records of the MCP tools through three entry points of args. read turns a
 * parsed JSON object into a record or throws ArgsError carrying a reason text. schema returns a
 * shared JSON Schema for each record type, and log_summary renders a read record as a one-line log
 * string. The reason tests compare exact messages for missing fields, wrong JSON kinds,
 * out-of-range integers and escaped or shortened strings. The schema tests compare whole documents
 * and property order, and the summary tests check that identifiers are kept while free text
 * becomes has_ flags.
 */
#include "velmora_mcp/tools/args.hpp"

#include <gtest/gtest.h>

#include "support/joined.hpp"

#include "velmora_mcp/tools/agile.hpp"
#include "velmora_mcp/tools/articles.hpp"
#include "velmora_mcp/tools/comments.hpp"
#include "velmora_mcp/tools/issues.hpp"
#include "velmora_mcp/tools/projects.hpp"
#include "velmora_mcp/tools/users.hpp"
#include "velmora_mcp/tools/work_items.hpp"

namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::joined;
using namespace velmora_mcp::tools;

// Returns the ArgsError message, or the marker "(read)" when reading succeeds. A case that should
// fail but passes then shows a visible value in the comparison instead of aborting the test. Only
// ArgsError is caught, so malformed JSON text would still throw out of the test.
template <class R>
std::string reason(const char* arguments) {
  // The record itself is discarded; only whether read throws, and with what text, matters here.
  try {
    args::read<R>(Json::parse(arguments));
  } catch (const args::ArgsError& e) {
    return e.what();
  }
  return "(read)";
}

// Field names match case-sensitively: "Issue_Id" does not satisfy issue_id, and "id" is not
// accepted for DeleteIssueArgs. Missing fields are reported one at a time in declaration order.
// CreateIssueArgs with {} names project_short_name first, then summary once the project is given.
TEST(ArgsReading, ReasonTexts) {
  // Each got is computed while the array is built, so every read runs before any comparison.
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {reason<issues::GetIssueArgs>("{}"), "missing field `issue_id`"},
      {reason<issues::DeleteIssueArgs>(R"({"id": "P-1"})"), "missing field `issue_id`"},
      {reason<issues::GetIssueArgs>(R"({"Issue_Id": "P-1"})"), "missing field `issue_id`"},
      {reason<issues::CreateIssueArgs>("{}"), "missing field `project_short_name`"},
      {reason<issues::CreateIssueArgs>(R"({"project_short_name": "P"})"), "missing field `summary`"},
      {reason<issues::LinkArgs>(R"({"issue_id": "A-1", "link_type": "relates"})"),
       "missing field `target_issue_id`"},
      {reason<work_items::AddWorkItemArgs>(R"({"issue_id": "P-1"})"), "missing field `minutes`"},
      {reason<issues::GetIssueArgs>(R"({"issue_id": null})"), "invalid type: null, expected a string"},
      {reason<work_items::AddWorkItemArgs>(R"({"issue_id": "P-1", "minutes": null, "description": "d"})"),
       "invalid type: null, expected u32"},
      {reason<issues::GetIssueArgs>(R"({"issue_id": 12})"), "invalid type: integer `12`, expected a string"},
      {reason<issues::GetIssueArgs>(R"({"issue_id": true})"),
       "invalid type: boolean `true`, expected a string"},
      {reason<issues::GetIssueArgs>(R"({"issue_id": ["P-1"]})"), "invalid type: sequence, expected a string"},
      {reason<issues::GetIssueArgs>(R"({"issue_id": {}})"), "invalid type: map, expected a string"},
      {reason<issues::ActivitiesArgs>(R"({"issue_id": "P-1", "limit": -5})"),
       "invalid value: integer `-5`, expected u32"},
      {reason<issues::ActivitiesArgs>(R"({"issue_id": "P-1", "limit": 4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {reason<issues::ActivitiesArgs>(R"({"issue_id": "P-1", "limit": 20.5})"),
       "invalid type: floating point `20.5`, expected u32"},
      {reason<issues::ActivitiesArgs>(R"({"issue_id": "P-1", "limit": 20.0})"),
       "invalid type: floating point `20.0`, expected u32"},
      {reason<issues::ActivitiesArgs>(R"({"issue_id": "P-1", "limit": 1e16})"),
       "invalid type: floating point `1e+16`, expected u32"},
      {reason<issues::ActivitiesArgs>(R"({"issue_id": "P-1", "limit": "5"})"),
       "invalid type: string \"5\", expected u32"},
      {reason<issues::TimelineArgs>(R"({"minutes_per_day": 9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {reason<issues::TimelineArgs>(R"({"issue_ids": "A-1"})"),
       "invalid type: string \"A-1\", expected a sequence"},
      {reason<issues::TimelineArgs>(R"({"issue_ids": ["A-1", 7]})"),
       "invalid type: integer `7`, expected a string"},
      // A wrong type is reported before a missing field; the first bad member
      // in request order wins.
      {reason<issues::AttachmentIdArgs>(R"({"attachment_id": 1})"),
       "invalid type: integer `1`, expected a string"},
      {reason<issues::SetScheduleArgs>(R"({"issue_id": "P-1", "due_date": 2, "start_date": 1})"),
       "invalid type: integer `2`, expected a string"},
      {reason<issues::ActivitiesArgs>(R"({"issue_id": "P", "limit": "q\"\\\t\n\u0000\u001b é"})"),
       "invalid type: string \"q\\\"\\\\\\t\\n\\0\\u{1b} é\", expected u32"},
      // A client's long text is named by its start, with how much was left out.
      {reason<issues::ActivitiesArgs>(
           joined({"{\"issue_id\": \"P\", \"limit\": \"", std::string(100, 'x'), "\"}"}).c_str()),
       joined({"invalid type: string \"", std::string(64, 'x'), "\"\u2026 (36 more bytes), expected u32"})},
  };
  // EXPECT_EQ keeps going after a mismatch, so one run reports every wrong reason, not just the
  // first.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Present-but-empty values stay present: "" and 0 become engaged optionals. Explicit null reads
// the same as an absent member, and unknown members are ignored.
TEST(ArgsReading, FillsRecordsAndLeavesOptionalFieldsEmpty) {
  // An empty query and a top of zero are not mistaken for absence.
  auto search = args::read<issues::SearchIssuesArgs>(Json::parse(R"({"query": "", "top": 0, "skip": null})"));
  EXPECT_EQ(search.query, std::optional<std::string>(""));
  EXPECT_EQ(search.top, std::optional<std::uint32_t>(0));
  EXPECT_FALSE(search.skip.has_value());

  // The unknown "extra" member, nested values included, is skipped. 4294967295 is the largest u32,
  // accepted here while 4294967296 is refused above.
  auto activities = args::read<issues::ActivitiesArgs>(
      Json::parse(R"({"extra": [1, {"x": null}], "issue_id": "", "limit": 4294967295})"));
  EXPECT_EQ(activities.issue_id, "");
  EXPECT_EQ(activities.limit, std::optional<std::uint32_t>(4294967295u));

  // An empty array yields an engaged optional holding an empty vector. A negative minutes_per_day
  // passes because the field is a signed i64.
  auto timeline =
      args::read<issues::TimelineArgs>(Json::parse(R"({"issue_ids": [], "minutes_per_day": -480})"));
  ASSERT_TRUE(timeline.issue_ids.has_value());
  EXPECT_TRUE(timeline.issue_ids->empty());
  EXPECT_EQ(timeline.minutes_per_day, std::optional<std::int64_t>(-480));

  // Zero minutes passes reading. The schema below gives this field only a minimum of 0.
  auto work = args::read<work_items::AddWorkItemArgs>(
      Json::parse(R"({"issue_id": "P-1", "minutes": 0, "description": ""})"));
  EXPECT_EQ(work.minutes, 0u);

  // A record without fields accepts any object.
  EXPECT_NO_THROW(args::read<agile::NoArgs>(Json::parse(R"({"anything": [1, 2], "x": null})")));
}

// A required string gets maxLength 256 and a plain "string" type. An optional u32 gets the type
// pair with null, format uint32, minimum 0 and default null, and "required" lists only the
// required member.
TEST(ArgsSchema, ActivitiesRecordInFull) {
  // schema hands out a shared pointer-like handle; dereferencing copies the document so the test
  // can compare it.
  auto schema = *args::schema<issues::ActivitiesArgs>();
  auto want = Json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "issue_id": {
        "description": "Issue ID, either the readable ID (e.g. `PROJ-123`) or the database ID.",
        "type": "string",
        "maxLength": 256
      },
      "limit": {
        "description": "Maximum number of activity entries to return.",
        "type": ["integer", "null"],
        "format": "uint32",
        "minimum": 0,
        "default": null
      }
    },
    "required": ["issue_id"]
  })");
  // On failure, the generated schema is dumped with two-space indentation to show the whole
  // difference.
  EXPECT_EQ(schema, want) << schema.dump(2);
}

// Required numeric members carry neither the null type nor a default, and the free-text
// description gets maxLength 2097152 (2 × 1024 × 1024).
TEST(ArgsSchema, WorkItemAndTimelineRecordsInFull) {
  auto work = *args::schema<work_items::AddWorkItemArgs>();
  EXPECT_EQ(work, Json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "issue_id": {"description": "Issue ID, either the readable ID (e.g. `PROJ-123`) or the database ID.", "type": "string", "maxLength": 256},
      "minutes": {"description": "Duration of the work in minutes (must be positive).", "type": "integer", "format": "uint32", "minimum": 0},
      "description": {"description": "Description of the work performed (required by YouTrack).", "type": "string", "maxLength": 2097152}
    },
    "required": ["issue_id", "minutes", "description"]
  })"))
      << work.dump(2);

  // When every member is optional, the "required" key is left out entirely rather than written as
  // an empty list.
  auto timeline = *args::schema<issues::TimelineArgs>();
  EXPECT_FALSE(timeline.contains("required"));
  // The optional string array bounds each item to 256 bytes and the array to 1000 items.
  EXPECT_EQ(timeline["properties"]["issue_ids"], Json::parse(R"({
    "description": "Explicit set of issue IDs to chart, in the order they should appear.\nProvide exactly one of `query` or `issue_ids`.",
    "type": ["array", "null"], "items": {"type": "string", "maxLength": 256}, "maxItems": 1000, "default": null})"));
  // An i64 member gets format int64 and no minimum, consistent with -480 being accepted above.
  EXPECT_EQ(timeline["properties"]["minutes_per_day"]["format"], "int64");
  EXPECT_FALSE(timeline["properties"]["minutes_per_day"].contains("minimum"));
  // The property keys are collected in iteration order to check that they follow the record's
  // member order.
  std::vector<std::string> keys;
  for (auto& [k, v] : timeline["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "issue_ids", "start_date_field", "estimation_field",
                                            "due_date_field", "assignee_field", "dependency_link",
                                            "aggregation_link", "minutes_per_day"}));

  // A record without members produces only the $schema and type keys, with no properties or
  // required.
  auto none = *args::schema<projects::NoArgs>();
  EXPECT_EQ(none,
            Json::parse(R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object"})"));
}

// Equal raw pointers show that the schema is built once per record type and then reused.
TEST(ArgsSchema, IsGeneratedOncePerRecord) {
  EXPECT_EQ(args::schema<issues::IssueIdArgs>().get(), args::schema<issues::IssueIdArgs>().get());
}

// Any read failure throws ArgsError out of the test, so every summary case must hold valid
// arguments.
template <class R>
std::string summary_of(const char* arguments) {
  return args::log_summary(args::read<R>(Json::parse(arguments)));
}

// Identifiers and small values print as key=value pairs separated by single spaces, and absent
// optionals are left out. A required text prints has_x=true only when non-empty: "" gives false, "
// " gives true. An optional text prints true whenever it is present, even as "". Some keys are
// renamed: project_short_name becomes project, board_name becomes board, sprint_name becomes
// sprint, and an article's id becomes article_id.
TEST(ArgsSummary, KeepsIdentifiersAndReducesFreeTextToFlags) {
  // A timeline's issue_ids shows as its count. Attachment content shows only as
  // from_path/from_content flags. Field-name options such as start_date_field or due_date_field,
  // and free text like a summary, never appear.
  const std::pair<std::string, std::string> cases[] = {
      {summary_of<issues::CreateIssueArgs>(
           R"({"project_short_name": "PROJ", "summary": "Crash", "issue_type": "Feature", "description": "boom"})"),
       "project=PROJ issue_type=Feature has_description=true"},
      {summary_of<issues::UpdateIssueArgs>(R"({"issue_id": "PROJ-1"})"),
       "issue_id=PROJ-1 has_summary=false has_description=false"},
      {summary_of<issues::UpdateIssueArgs>(R"({"issue_id": "PROJ-1", "description": ""})"),
       "issue_id=PROJ-1 has_summary=false has_description=true"},
      {summary_of<comments::AddCommentArgs>(R"({"issue_id": "P-1", "text": ""})"),
       "issue_id=P-1 has_text=false"},
      {summary_of<comments::AddCommentArgs>(R"({"issue_id": "P-1", "text": " "})"),
       "issue_id=P-1 has_text=true"},
      {summary_of<issues::SearchIssuesArgs>("{}"), ""},
      {summary_of<issues::SearchIssuesArgs>(R"({"query": "project: PROJ State: Open", "top": 5})"),
       "query=project: PROJ State: Open top=5"},
      {summary_of<issues::TimelineArgs>(
           R"({"issue_ids": [], "minutes_per_day": 5, "start_date_field": "S"})"),
       "issue_ids=0"},
      {summary_of<issues::TimelineArgs>(R"({"query": "q"})"), "query=q"},
      {summary_of<issues::AddAttachmentArgs>(
           R"({"issue_id": "PROJ-1", "content": "aGk=", "filename": "log.txt"})"),
       "issue_id=PROJ-1 filename=log.txt from_path=false from_content=true"},
      {summary_of<issues::SetScheduleArgs>(
           R"({"issue_id": "P-1", "due_date": "2026-01-02", "estimation_minutes": 90, "due_date_field": "Due"})"),
       "issue_id=P-1 due_date=2026-01-02 estimation_minutes=90"},
      {summary_of<issues::LinkArgs>(
           R"({"issue_id": "A-1", "link_type": "depends on", "target_issue_id": "B-2"})"),
       "issue_id=A-1 link_type=depends on target_issue_id=B-2"},
      {summary_of<work_items::AddWorkItemArgs>(R"({"issue_id": "P-1", "minutes": 90, "description": "x"})"),
       "issue_id=P-1 minutes=90 has_description=true"},
      {summary_of<articles::ListArticlesArgs>(R"({"project_short_name": "P", "top": 3})"), "project=P top=3"},
      {summary_of<articles::CreateArticleArgs>(
           R"({"project_short_name": "P", "summary": "S", "parent_id": "P-A-1"})"),
       "project=P parent_id=P-A-1 has_content=false"},
      {summary_of<articles::UpdateArticleArgs>(R"({"id": "P-A-2", "content": "c"})"),
       "article_id=P-A-2 has_summary=false has_content=true"},
      {summary_of<agile::SetSprintArgs>(R"({"issue_id": "P-1", "board_name": "B", "sprint_name": "S 1"})"),
       "issue_id=P-1 board=B sprint=S 1"},
      {summary_of<users::ListUsersArgs>(R"({"top": 7})"), "top=7"},
      {summary_of<agile::NoArgs>(R"({"x": 1})"), ""},
      // An ID is shown by its start, with how much was left out.
      {summary_of<issues::GetIssueArgs>(joined({"{\"issue_id\": \"", std::string(256, 'i'), "\"}"}).c_str()),
       joined({"issue_id=", std::string(64, 'i'), "\u2026 (192 more bytes)"})},
  };
  // A 256-byte ID is cut to 64 bytes plus an ellipsis, with 256 − 64 = 192 bytes reported as left
  // out.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
