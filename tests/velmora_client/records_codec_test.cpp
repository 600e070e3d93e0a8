// The tracker records' readers and writers: keys, defaults, null rules,
// omission rules and messages, record by record.

#include <gtest/gtest.h>

#include "velmora_client/models/models.hpp"

namespace {

using namespace velmora_client::models;
using velmora::codec::decode;
using velmora::codec::decode_value;
using velmora::codec::DecodeError;
using velmora::codec::encode;
using velmora::codec::parse_value;

// Runs f and gives the DecodeError message cut before its last " at line " part, so cases compare
// without positions; "" means nothing was thrown.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const DecodeError& e) {
    const std::string message = e.what();
    return message.substr(0, message.rfind(" at line "));
  }
  return "";
}

// The compact text of a record read from `json` and written back.
template <class T>
std::string round_trip(std::string_view json) {
  // Decoding then encoding shows both the defaults a read fills in and the keys a write leaves
  // out.
  return encode(decode<T>(json)).dump();
}

// What reading `json` as each record type gives: "" or the message.
struct ReadCase {
  const char* json;
  std::string error;
};

template <class T>
void expect_reads(std::initializer_list<ReadCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(failure([&] { decode<T>(c.json); }), c.error);
  }
}

// ---- Issue, CustomField, Sprint, AgileBoard, BundleValue ----

TEST(IssueRecord, OnlyIdReadableGivesDefaultsAndFourKeys) {
  // Only idReadable is required; a write always gives the three texts and customFields but leaves
  // out resolved and sprints.
  const auto issue = decode<Issue>(R"({"idReadable":"P-1"})");
  EXPECT_EQ(issue.summary, "");
  EXPECT_FALSE(issue.resolved);
  EXPECT_TRUE(issue.custom_fields.empty());
  EXPECT_TRUE(issue.sprints.empty());
  EXPECT_EQ(encode(issue).dump(), R"({"idReadable":"P-1","summary":"","description":"","customFields":[]})");
}

TEST(IssueRecord, ReadRules) {
  // Null reads as the default for summary, description and resolved but fails for idReadable and
  // for the customFields and sprints sequences; resolved needs an integer, unknown keys are
  // skipped and a repeated key fails. The array form is read by position and may stop after its
  // required leading member, as ["P-1"] does, but [] lacks idReadable.
  expect_reads<Issue>({
      {R"({"summary":"s"})", "missing field `idReadable`"},
      {R"({"idReadable":null})", "invalid type: null, expected a string"},
      {R"({"idReadable":"P-1","summary":null,"description":null,"resolved":null})", ""},
      {R"({"idReadable":"P-1","summary":7})", "invalid type: integer `7`, expected a string"},
      {R"({"idReadable":"P-1","resolved":"1"})", "invalid type: string \"1\", expected i64"},
      {R"({"idReadable":"P-1","resolved":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"idReadable":"P-1","customFields":null})", "invalid type: null, expected a sequence"},
      {R"({"idReadable":"P-1","sprints":null})", "invalid type: null, expected a sequence"},
      {R"({"idReadable":"P-1","$type":"Issue","id":"2-1","assignee":{"login":"x"}})", ""},
      {R"({"idReadable":"P-1","summary":"a","summary":"b"})", "duplicate field `summary`"},
      {R"(["P-1"])", ""},
      {R"([])", "invalid length 0, expected struct Issue with 6 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct Issue"},
  });
}

TEST(IssueRecord, WritesResolvedAndSprintsOnlyWhenHeld) {
  // Held values are written, and each sprint is written with all six of its keys.
  EXPECT_EQ(
      round_trip<Issue>(R"({"idReadable":"P-1","resolved":1700000000123,"sprints":[{"id":"1","name":"S"}]})"),
      R"({"idReadable":"P-1","summary":"","description":"","resolved":1700000000123,"customFields":[],)"
      R"("sprints":[{"id":"1","name":"S","isCurrent":false,"start":null,"finish":null,"archived":false}]})");
  // A null resolved and an empty sprints list are both left out on write.
  EXPECT_EQ(round_trip<Issue>(R"({"idReadable":"P-1","resolved":null,"sprints":[]})"),
            R"({"idReadable":"P-1","summary":"","description":"","customFields":[]})");
}

TEST(IssueRecord, ListFailsAsAWholeOnOneBadElement) {
  // The third element lacks idReadable, so the whole list fails rather than giving the first two.
  EXPECT_EQ(failure([] {
              decode<std::vector<Issue>>(R"([{"idReadable":"A-1"},{"idReadable":"A-2"},{"summary":"x"}])");
            }),
            "missing field `idReadable`");
}

TEST(CustomFieldRecord, KeepsTheValueExactly) {
  // The value is kept as raw JSON with its key order unchanged; a missing value is written as
  // null.
  EXPECT_EQ(round_trip<CustomField>(
                R"({"name":"Spent","value":{"presentation":"1h","$type":"PeriodValue","minutes":60}})"),
            R"({"name":"Spent","value":{"presentation":"1h","$type":"PeriodValue","minutes":60}})");
  EXPECT_EQ(round_trip<CustomField>(R"({"name":"Due"})"), R"({"name":"Due","value":null})");
  // 9007199254740993 is 2^53+1, beyond what a double holds exactly, and still comes back digit for
  // digit.
  EXPECT_EQ(round_trip<CustomField>(R"({"name":"Due","value":9007199254740993})"),
            R"({"name":"Due","value":9007199254740993})");
  expect_reads<CustomField>({
      {R"({"value":1})", "missing field `name`"},
      {R"([])", "invalid length 0, expected struct CustomField with 2 elements"},
  });
}

TEST(SprintRecord, ReadsAndWritesAllSixKeys) {
  EXPECT_EQ(round_trip<Sprint>(R"({"id":"1","name":"S1"})"),
            R"({"id":"1","name":"S1","isCurrent":false,"start":null,"finish":null,"archived":false})");
  // Booleans reject null where texts read it as empty; the array ["1"] fails because name, the
  // second member, is required too.
  expect_reads<Sprint>({
      {R"({"id":"1","name":"S1","isCurrent":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"S1"})", "missing field `id`"},
      {R"({"id":"1"})", "missing field `name`"},
      {R"({})", "missing field `id`"},
      {R"(["1"])", "invalid length 1, expected struct Sprint with 6 elements"},
      {R"({"id":"1","name":"S","start":null,"finish":1})", ""},
  });
}

TEST(AgileBoardAndBundleValueRecords, ReadRules) {
  expect_reads<AgileBoard>({
      {R"({"id":"1"})", "missing field `name`"},
      {R"({"id":"1","name":"B","sprints":[]})", ""},
  });
  // Every BundleValue member has a default, so {} reads and writes all three keys.
  EXPECT_EQ(round_trip<BundleValue>("{}"), R"({"name":"","description":"","isResolved":false})");
  expect_reads<BundleValue>({
      {R"({"name":null,"description":null})", ""},
      {R"({"isResolved":null})", "invalid type: null, expected a boolean"},
  });
}

TEST(ParsedValueReading, FollowsTheSameRules) {
  // decode_value reads an already parsed value with the same rules and messages as decode does on
  // text.
  const auto states =
      parse_value(R"([{"name":"Open","isResolved":false},{"name":"Done","isResolved":true}])");
  EXPECT_EQ(decode_value<std::vector<BundleValue>>(states)[1], (BundleValue{"Done", "", true}));
  EXPECT_EQ(failure([] { decode_value<BundleValue>(parse_value(R"({"isResolved":null})")); }),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(failure([] { decode_value<Issue>(parse_value(R"({"customFields":[]})")); }),
            "missing field `idReadable`");
  // A JSON string where a record is expected names the record type in the message.
  EXPECT_EQ(failure([] { decode_value<IssueLink>(parse_value(R"("x")")); }),
            "invalid type: string \"x\", expected struct IssueLink");
}

// ---- User, Author, Project, IssueComment, Attachment ----

TEST(UserRecord, NullTextsReadEmpty) {
  // A null email reads as empty, and a User always writes its five keys.
  EXPECT_EQ(round_trip<User>(R"({"login":"jd","email":null})"),
            R"({"id":"","login":"jd","fullName":"","email":"","banned":false})");
  expect_reads<User>({{R"({"banned":null})", "invalid type: null, expected a boolean"}});
  // Author rejects a repeated key like the other records.
  expect_reads<Author>({{R"({"login":"a","login":"b"})", "duplicate field `login`"}});
}

TEST(ProjectRecord, ReadRulesAndLeader) {
  // id and shortName are required, so the array form needs both, as ["0-1","P"] shows.
  expect_reads<Project>({
      {R"({"id":"0-1"})", "missing field `shortName`"},
      {R"({"name":"x"})", "missing field `id`"},
      {R"({"id":null,"shortName":"P"})", "invalid type: null, expected a string"},
      {R"(["0-1"])", "invalid length 1, expected struct Project with 6 elements"},
      {R"(["0-1","P"])", ""},
  });
  // Null texts read as empty but a null leader stays null on write; a held leader is written as a
  // full User.
  EXPECT_EQ(
      round_trip<Project>(R"({"id":"0-1","shortName":"P","name":null,"description":null,"leader":null})"),
      R"({"id":"0-1","shortName":"P","name":"","description":"","archived":false,"leader":null})");
  EXPECT_EQ(round_trip<Project>(R"({"id":"0-1","shortName":"P","leader":{"login":"jd"}})"),
            R"({"id":"0-1","shortName":"P","name":"","description":"","archived":false,)"
            R"("leader":{"id":"","login":"jd","fullName":"","email":"","banned":false}})");
}

TEST(IssueCommentRecord, ReadRules) {
  // A missing author is written as an empty Author, created and updated default to null, and $type
  // is skipped.
  EXPECT_EQ(round_trip<IssueComment>(R"({"id":"4-1","$type":"IssueComment","text":null})"),
            R"({"id":"4-1","created":null,"updated":null,"text":"","author":{"login":"","fullName":""}})");
  expect_reads<IssueComment>(
      {{R"({"id":"4-1","author":7})", "invalid type: integer `7`, expected struct Author"}});
}

// The members the tracker documents as nullable: null reads as absent (an
// author as none, written back as null; a text as empty), where a missing
// key keeps its default.
TEST(NullableTrackerMembers, NullReadsAsAbsent) {
  // Each case is encoded while the array is built, so a decode failure here fails the whole test
  // rather than one case.
  struct Case {
    std::string written;
    std::string expected;
  } cases[] = {
      {round_trip<IssueComment>(R"({"id":"4-1","author":null})"),
       R"({"id":"4-1","created":null,"updated":null,"text":"","author":null})"},
      {round_trip<WorkItem>(R"({"date":1,"author":null,"text":null})"),
       R"({"date":1,"duration":{"minutes":0,"presentation":""},"author":null,"text":""})"},
      {round_trip<WorkItemFull>(R"({"id":"8-1","author":null,"text":null})"),
       R"({"id":"8-1","date":0,"duration":{"minutes":0,"presentation":""},"author":null,"text":""})"},
      {round_trip<Attachment>(R"({"id":"5-1","mimeType":null,"author":null})"),
       R"({"id":"5-1","name":"","url":"","size":0,"mimeType":"","created":0,"author":null})"},
      {round_trip<IssueLink>(R"({"direction":"OUTWARD","linkType":null})"),
       R"({"direction":"OUTWARD","linkType":null,"issues":[]})"},
      // The array form follows the same rule.
      {round_trip<WorkItem>(R"([1,{},null,null])"),
       R"({"date":1,"duration":{"minutes":0,"presentation":""},"author":null,"text":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
  // Null leaves the optional author empty, while a missing key gives a default Author, so the two
  // differ after reading.
  EXPECT_FALSE(decode<IssueComment>(R"({"id":"4-1","author":null})").author);
  EXPECT_TRUE(decode<IssueComment>(R"({"id":"4-1"})").author);
  EXPECT_FALSE(decode<IssueLink>(R"({"linkType":null})").link_type);
  // One deleted user no longer costs the whole list.
  EXPECT_EQ(decode<std::vector<IssueComment>>(
                R"([{"id":"4-1","author":null},{"id":"4-2","author":{"login":"jd"}}])")
                .at(1)
                .author->login,
            "jd");
  // Members the tracker never sends as null stay strict.
  expect_reads<Activity>({{R"({"id":"a-1","author":null})", "invalid type: null, expected struct Author"}});
  // An IssueLinkType text given a number fails like any other text member.
  expect_reads<IssueLinkType>({{R"({"localizedName":7})", "invalid type: integer `7`, expected a string"}});
}

TEST(AttachmentRecord, StrictFields) {
  // Defaults fill every missing member; the author default is an empty Author, not null.
  EXPECT_EQ(
      round_trip<Attachment>(R"({"id":"5-1"})"),
      R"({"id":"5-1","name":"","url":"","size":0,"mimeType":"","created":0,"author":{"login":"","fullName":""}})");
  // url rejects null even though mimeType reads null as empty, and size rejects null and fractions
  // alike; one non-object element fails the whole list.
  expect_reads<std::vector<Attachment>>({
      {"[]", ""},
      {R"([{"id":"5-1","mimeType":7}])", "invalid type: integer `7`, expected a string"},
      {R"([{"id":"5-1","size":null}])", "invalid type: null, expected i64"},
      {R"([{"id":"5-1","url":null}])", "invalid type: null, expected a string"},
      {R"([{"id":"5-1","size":1.5}])", "invalid type: floating point `1.5`, expected i64"},
      {R"([{"id":"5-1"},"x"])", "invalid type: string \"x\", expected struct Attachment"},
  });
}

// ---- Activity and work items ----

TEST(ActivityRecord, OnlyIdWritesAllSevenKeys) {
  // Only id is required; category defaults to an object with an empty id, and field, added and
  // removed to null.
  EXPECT_EQ(round_trip<Activity>(R"({"id":"a-1"})"),
            R"({"id":"a-1","timestamp":0,"author":{"login":"","fullName":""},"category":{"id":""},)"
            R"("field":null,"added":null,"removed":null})");
  // timestamp and category reject null, yet field accepts it, as do the texts inside
  // ActivityCategory and ActivityField.
  expect_reads<Activity>({
      {R"({"timestamp":1})", "missing field `id`"},
      {R"({"id":"a-1","timestamp":null})", "invalid type: null, expected i64"},
      {R"({"id":"a-1","category":null})", "invalid type: null, expected struct ActivityCategory"},
      {R"({"id":"a-1","field":null})", ""},
  });
  expect_reads<ActivityCategory>({{R"({"id":null})", ""}});
  expect_reads<ActivityField>({{R"({"name":null,"customField":{"name":null}})", ""}});
}

TEST(ActivityRecord, WritesFieldAndChangedValues) {
  // field is written with its customField as null, added is kept as raw JSON with its $type, and
  // removed stays null.
  EXPECT_EQ(
      round_trip<Activity>(
          R"({"id":"a-1","field":{"name":"State"},"added":[{"name":"Done","$type":"StateBundleElement"}]})"),
      R"({"id":"a-1","timestamp":0,"author":{"login":"","fullName":""},"category":{"id":""},)"
      R"("field":{"name":"State","customField":null},"added":[{"name":"Done","$type":"StateBundleElement"}],)"
      R"("removed":null})");
}

TEST(WorkItemRecords, ReadRules) {
  // WorkItemFull needs no member: {} gives an empty id, a zero date and a zero-minute duration.
  EXPECT_EQ(
      round_trip<WorkItemFull>("{}"),
      R"({"id":"","date":0,"duration":{"minutes":0,"presentation":""},"author":{"login":"","fullName":""},"text":""})");
  EXPECT_EQ(round_trip<WorkDuration>(R"({"minutes":90})"), R"({"minutes":90,"presentation":""})");
  // $type keys are accepted at both levels, while an author given as a string fails.
  expect_reads<WorkItem>({
      {R"({"author":"jd"})", "invalid type: string \"jd\", expected struct Author"},
      {R"({"text":7})", "invalid type: integer `7`, expected a string"},
      {R"({"$type":"IssueWorkItem","duration":{"minutes":5,"$type":"DurationValue"}})", ""},
  });
  // Six elements are one too many for the five-member array form.
  expect_reads<WorkItemFull>({
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"duration":{"presentation":null}})", "invalid type: null, expected a string"},
      {R"(["",0,{},{},"",6])", "invalid length 6, expected struct WorkItemFull with 5 elements"},
  });
}

// ---- Article and VCS ----

TEST(ArticleRecord, ListSelectionWritesEveryKey) {
  // An empty parentArticle and a partial project are written with all their keys, and tags,
  // visibility and reporter get their empty or null defaults.
  EXPECT_EQ(round_trip<Article>(R"({"id":"1","idReadable":"P-A-1","summary":"S","updated":5,)"
                                R"("parentArticle":{},"project":{"shortName":"P"}})"),
            R"({"id":"1","idReadable":"P-A-1","summary":"S","content":"","updated":5,"created":0,)"
            R"("hasChildren":false,"parentArticle":{"id":"","idReadable":"","summary":""},)"
            R"("project":{"id":"","shortName":"P","name":""},"tags":[],"visibility":null,"reporter":null})");
}

TEST(ArticleRecord, ReadRules) {
  // Null reads as absent for summary, tags, visibility, reporter and parentArticle, but not inside
  // tags or for hasChildren.
  expect_reads<Article>({
      {R"({"summary":null,"tags":null,"visibility":null,"reporter":null,"parentArticle":null})", ""},
      {R"({"summary":3})", "invalid type: integer `3`, expected a string"},
      {R"({"tags":[null]})", "invalid type: null, expected struct ArticleTag"},
      {R"({"summary":"a","summary":"b"})", "duplicate field `summary`"},
      {R"({"hasChildren":null})", "invalid type: null, expected a boolean"},
      {R"({"$type":"Article"})", ""},
  });
  // One element with a null updated fails the whole list.
  expect_reads<std::vector<Article>>(
      {{R"([{"updated":1},{"updated":null}])", "invalid type: null, expected i64"}});
  // visibility is passed through as raw JSON, $type and all.
  EXPECT_EQ(encode(decode<Article>(
                R"({"visibility":{"$type":"LimitedVisibility","permittedUsers":[]}})"))["visibility"]
                .dump(),
            R"({"$type":"LimitedVisibility","permittedUsers":[]})");
}

TEST(VcsRecords, ServerReadsAndProcessorOmitsEmptyTypeAndServerId) {
  // A null url reads, and the server's $type is skipped.
  expect_reads<std::vector<VcsServer>>({{R"([{"id":"1","url":null,"$type":"GiteaServer"}])", ""}});
  VcsProcessor p;
  p.id = "7";
  // With type and server_id empty, $type and serverId are left out of the write.
  EXPECT_EQ(
      encode(p).dump(),
      R"({"id":"7","enabled":false,"path":"","branchSpecification":"","committers":"","serverUrl":""})");
  p.type = "GiteaChangesProcessor";
  p.server_id = "3";
  // Once set, $type goes right after id and serverId comes last.
  EXPECT_EQ(encode(p).dump(), R"({"id":"7","$type":"GiteaChangesProcessor","enabled":false,"path":"",)"
                              R"("branchSpecification":"","committers":"","serverUrl":"","serverId":"3"})");
}

// ---- Links ----

TEST(IssueLinkRecord, EmptyObjectWritesLinkTypeAndIssuesOnly) {
  const auto link = decode<IssueLink>("{}");
  // {} equals a default IssueLink, whose write holds only linkType, with name and directed, and
  // issues.
  EXPECT_EQ(link, IssueLink{});
  EXPECT_EQ(encode(link).dump(), R"({"linkType":{"name":"","directed":false},"issues":[]})");
}

TEST(IssueLinkRecord, ReadRules) {
  // A verb key is skipped whatever its type, so verb is never read from input; five array elements
  // exceed the four members.
  expect_reads<IssueLink>({
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"linkType":"x"})", "invalid type: string \"x\", expected struct IssueLinkType"},
      {R"({"issues":null})", "invalid type: null, expected a sequence"},
      {R"({"issues":[{"summary":"x"}]})", "missing field `idReadable`"},
      {R"({"verb":"ignored","verb":7})", ""},
      {R"(["",null,{},[],5])", "invalid length 5, expected struct IssueLink with 4 elements"},
  });
  // Null name and directed read as the defaults.
  EXPECT_EQ(decode<IssueLinkType>(R"({"name":null,"directed":null})"), IssueLinkType{});
  // Even a well-typed verb in the input stays unread.
  EXPECT_FALSE(decode<IssueLink>(R"({"verb":"depends on"})").verb);
}

TEST(IssueLinkRecord, WritesWhatIsPresent) {
  IssueLink link = decode<IssueLink>(
      R"({"id":"1-2","direction":"INWARD","linkType":{"name":"Depend","localizedName":"","sourceToTarget":"depends on",)"
      R"("targetToSource":"is required for","directed":true},"issues":[{"idReadable":"P-2","summary":"x"}]})");
  // verb is set only here, from resolve_verb; INWARD picks targetToSource.
  link.verb = link.resolve_verb();
  // An empty localizedName that was given is still written, and each linked issue is written
  // through the Issue rules.
  EXPECT_EQ(
      encode(link).dump(),
      R"({"id":"1-2","direction":"INWARD","linkType":{"name":"Depend","localizedName":"",)"
      R"("sourceToTarget":"depends on","targetToSource":"is required for","directed":true},)"
      R"("verb":"is required for","issues":[{"idReadable":"P-2","summary":"x","description":"","customFields":[]}]})");
  IssueLinkSummary summary{"Depend", "OUTWARD", std::nullopt, {"P-2"}};
  // IssueLinkSummary writes snake_case keys and leaves out its empty optional.
  EXPECT_EQ(encode(summary).dump(), R"({"link_type":"Depend","direction":"OUTWARD","targets":["P-2"]})");
}

// ---- Inspection and timeline ----

TEST(IssueInspectRecord, WritesAllSixKeys) {
  IssueInspect inspect;
  inspect.issue.id_readable = "P-1";
  EXPECT_EQ(encode(inspect).dump(),
            R"({"issue":{"idReadable":"P-1","summary":"","description":"","customFields":[]},)"
            R"("comments":[],"workItems":[],"sprints":[],"links":[],"warnings":[]})");
  inspect.warnings.push_back("work items: HTTP 500");
  IssueLink slot;
  slot.direction = "OUTWARD";
  slot.link_type->name = "Relates";
  inspect.links.push_back(slot);
  // A link slot is written through the IssueLink rules, so its unset id and verb stay out.
  EXPECT_EQ(encode(inspect)["links"].dump(),
            R"([{"direction":"OUTWARD","linkType":{"name":"Relates","directed":false},"issues":[]}])");
  EXPECT_EQ(encode(inspect)["warnings"].dump(), R"(["work items: HTTP 500"])");
}

TEST(TimelineRecords, LeaveOutAbsentOptionals) {
  TimelineEntry entry;
  entry.id = "P-1";
  entry.summary = "S";
  // Only id, summary and the two lists are written while nothing else is held.
  EXPECT_EQ(encode(entry).dump(), R"({"id":"P-1","summary":"S","dependencies":[],"children":[]})");
  entry.start_date = "2024-01-02";
  entry.estimation_minutes = -30;
  entry.end_date = "2024-01-03";
  entry.end_date_stored = false;
  entry.assignee = "A, B";
  entry.dependencies = {"P-0"};
  entry.parent = "P-9";
  // Held values are written as given, a negative estimation and a false end_date_stored included.
  EXPECT_EQ(
      encode(entry).dump(),
      R"({"id":"P-1","summary":"S","start_date":"2024-01-02","estimation_minutes":-30,"end_date":"2024-01-03",)"
      R"("end_date_stored":false,"assignee":"A, B","dependencies":["P-0"],"parent":"P-9","children":[]})");
  // An empty Timeline still writes its entries list.
  EXPECT_EQ(encode(Timeline{}).dump(), R"({"entries":[]})");
}

}  // namespace
