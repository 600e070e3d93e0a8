#include "common/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

using namespace velmora::log;

std::vector<std::string> g_lines;
void capture(std::string_view line) {
  g_lines.emplace_back(line);
}

struct LogTest : ::testing::Test {
  void SetUp() override {
    g_lines.clear();
    set_sink(&capture);
  }
  void TearDown() override {
    set_sink(nullptr);
    configure(Config{});
  }
};

TEST(LogFilter, ParsesDirectivesAndRejectsUnknownLevels) {
  auto f = parse_filter("info,vel=debug,velmora_client::client=trace");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("other"), Level::info);
  EXPECT_EQ(f->level_for("vel"), Level::debug);
  EXPECT_EQ(f->level_for("velmora_client::client"), Level::trace);
  EXPECT_EQ(f->level_for("velmora"), Level::info);  // not a sub-target of "vel"
  for (const char* bad : {"", "loud", "vel=loud", "=info", "info,,vel=debug"}) {
    EXPECT_FALSE(parse_filter(bad).has_value()) << bad;
  }
}

TEST_F(LogTest, JsonLinesCarryFieldsAndSpans) {
  configure({*parse_filter("trace"), Format::json, false});
  {
    Span span("tool", {{"name", "get_issue"}, {"user", "alice"}});
    info("velmora_mcp", "tool call succeeded", {{"elapsed_ms", 12}});
  }
  ASSERT_EQ(g_lines.size(), 1u);
  auto j = nlohmann::json::parse(g_lines[0]);
  EXPECT_EQ(j["level"], "INFO");
  EXPECT_EQ(j["fields"]["message"], "tool call succeeded");
  EXPECT_EQ(j["fields"]["elapsed_ms"], 12);
  EXPECT_EQ(j["span"]["name"], "tool");
  EXPECT_EQ(j["spans"][0]["user"], "alice");
  EXPECT_FALSE(j.contains("target"));
}

TEST_F(LogTest, TextLinesEscapeControlCharactersWhereverOutsideTextGoes) {
  const std::string forged = "x\n2026-01-01T00:00:00.000000Z ERROR forged\x1b[2J";
  const std::string shown = "x\\n2026-01-01T00:00:00.000000Z ERROR forged\\u{1b}[2J";
  configure({*parse_filter("trace"), Format::text, false});
  {
    Span span("tool" + forged, {{"name", forged}});
    info("velmora_mcp", "started " + forged, {{"args", forged}, {"k\ney", 1}});
  }
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].find_first_of("\n\x1b"), std::string::npos) << g_lines[0];
  EXPECT_NE(g_lines[0].find(" INFO tool" + shown + "{name=" + shown + "}: started " + shown +
                            " args=" + shown + " k\\ney=1"),
            std::string::npos)
      << g_lines[0];

  // JSON lines keep the text whole: JSON escaping already keeps it on its line.
  configure({*parse_filter("trace"), Format::json, false});
  info("velmora_mcp", forged, {{"args", forged}});
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1].find_first_of("\n\x1b"), std::string::npos) << g_lines[1];
  auto j = nlohmann::json::parse(g_lines[1]);
  EXPECT_EQ(j["fields"]["message"], forged);
  EXPECT_EQ(j["fields"]["args"], forged);
}

// The characters at which a reader that splits lines the Unicode way (as
// Python's `splitlines` and many viewers do) sees a line end, and how a text
// line writes each.
struct LineEnd {
  std::string_view bytes;
  std::string_view escaped;
};
constexpr LineEnd kLineEnds[] = {
    {"\n", "\\n"},
    {"\r", "\\r"},
    {"\v", "\\u{0b}"},
    {"\f", "\\u{0c}"},
    {"\x1c", "\\u{1c}"},
    {"\x1d", "\\u{1d}"},
    {"\x1e", "\\u{1e}"},
    {"\xC2\x85", "\\u{85}"},
    {"\xE2\x80\xA8", "\\u{2028}"},
    {"\xE2\x80\xA9", "\\u{2029}"},
};

bool holds_a_line_end(std::string_view line) {
  return std::any_of(std::begin(kLineEnds), std::end(kLineEnds),
                     [line](const LineEnd& end) { return line.find(end.bytes) != std::string_view::npos; });
}

// Outside text holding any line separator, in a message, a field's value, a
// field's key or a span's name, leaves each line one line, in text and in
// JSON: the separator is written as an escape. JSON lines read back the
// text as it was; DEL and the C1 controls are escaped there too.
TEST_F(LogTest, NoLineSeparatorInOutsideTextEndsALine) {
  const std::string start = "2026-01-01T00:00:00.000000Z ERROR forged";
  for (const LineEnd& end : kLineEnds) {
    const std::string forged = "x" + std::string(end.bytes) + start;
    const std::string shown = "x" + std::string(end.escaped) + start;
    SCOPED_TRACE(shown);
    g_lines.clear();
    configure({*parse_filter("trace"), Format::text, false});
    {
      Span span("tool" + forged, {{"name", forged}});
      info("velmora_mcp", "started " + forged, {{"args", forged}, {"k" + forged, 1}});
    }
    configure({*parse_filter("trace"), Format::json, false});
    {
      Span span("tool" + forged, {{"name", forged}});
      info("velmora_mcp", "started " + forged, {{"args", forged}, {"k" + forged, 1}});
    }
    ASSERT_EQ(g_lines.size(), 2u);
    for (const auto& line : g_lines) EXPECT_FALSE(holds_a_line_end(line)) << line;
    EXPECT_NE(g_lines[0].find(" INFO tool" + shown + "{name=" + shown + "}: started " + shown +
                              " args=" + shown + " k" + shown + "=1"),
              std::string::npos)
        << g_lines[0];
    auto j = nlohmann::json::parse(g_lines[1]);
    EXPECT_EQ(j["fields"]["message"], "started " + forged);
    EXPECT_EQ(j["fields"]["args"], forged);
    EXPECT_EQ(j["fields"]["k" + forged], 1);
    EXPECT_EQ(j["span"]["name"], "tool" + forged);
  }

  // DEL and the C1 controls, as JSON escapes; text around them is kept.
  configure({*parse_filter("trace"), Format::json, false});
  g_lines.clear();
  const std::string controls = "a\x7f\xC2\x80\xC2\x9b[2J\xC2\x9f\xC2\xA0\xE2\x80\xA7é";
  info("velmora_mcp", controls);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find(R"("message":"a\u007f\u0080\u009b[2J\u009f)"
                            "\xC2\xA0\xE2\x80\xA7é\""),
            std::string::npos)
      << g_lines[0];
  EXPECT_EQ(nlohmann::json::parse(g_lines[0])["fields"]["message"], controls);
}

TEST_F(LogTest, FilteredEventsAreDropped) {
  configure({*parse_filter("vel=warn"), Format::text, false});
  info("vel", "hidden");
  warn("velmora_client::client", "hidden too");
  warn("vel", "shown", {{"attempt", 1}});
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_NE(g_lines[0].find(" WARN shown attempt=1"), std::string::npos) << g_lines[0];
}

}  // namespace

namespace {

// Events of two kinds, each at a time from the start: the first of a kind
// is written, those within a second of it counted, and the first after
// that second carries the count.
TEST(LogRepeats, WritesTheFirstAndOnceASecondWithTheCount) {
  using std::chrono::milliseconds;
  struct Step {
    const char* key;
    int at_ms;
    std::optional<std::uint64_t> written;  // the count it carries, if written
  };
  const Step steps[] = {
      {"404", 0, 0},              // the first: at once
      {"404", 10, std::nullopt},  // within its second: counted
      {"503", 20, 0},             // another kind stands apart
      {"404", 999, std::nullopt},
      {"404", 1000, 2},  // a second on: written with the two held back
      {"503", 1500, 0},  // nothing was held back
      {"404", 1500, std::nullopt},
      {"404", 5000, 1},
  };
  Repeats repeats;
  const auto start = Repeats::Clock::now();
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.key) + " at " + std::to_string(step.at_ms));
    EXPECT_EQ(repeats.admit(step.key, start + milliseconds(step.at_ms)), step.written);
  }
}

// What is held back of a key is written once its second has ended, as the
// last event held with the count of those before it, though no event of
// the key follows; its next second starts then.
TEST(LogRepeats, DueGivesTheLastHeldBackOnceItsSecondHasEnded) {
  using std::chrono::milliseconds;
  Repeats repeats;
  const auto start = Repeats::Clock::now();
  auto held = [](const char* message) { return HeldEvent{"velmora_mcp", Level::warn, message, {}, {}}; };
  auto at = [&](int ms) { return start + milliseconds(ms); };
  auto admit = [&](const char* key, int ms, const char* message) {
    auto event = held(message);
    return repeats.admit(key, at(ms), event);
  };
  auto messages = [&](int ms) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto& [event, before] : repeats.due(at(ms))) out.emplace_back(event.message, before);
    return out;
  };
  using Due = std::vector<std::pair<std::string, std::uint64_t>>;
  ASSERT_EQ(admit("404", 0, "first"), 0u);
  ASSERT_EQ(admit("404", 10, "second"), std::nullopt);
  ASSERT_EQ(admit("404", 20, "third"), std::nullopt);
  ASSERT_EQ(admit("503", 30, "alone"), 0u);
  EXPECT_EQ(messages(999), Due{});
  EXPECT_EQ(messages(1000), (Due{{"third", 1}}));
  EXPECT_EQ(messages(1500), Due{});
  // The second after the one written by `due` holds back again.
  EXPECT_EQ(admit("404", 1200, "fourth"), std::nullopt);
  EXPECT_EQ(messages(1999), Due{});
  EXPECT_EQ(messages(2000), (Due{{"fourth", 0}}));
  EXPECT_EQ(messages(9000), Due{});
}

// Held-back events reach the log when their second ends, with their spans
// as they were.
TEST_F(LogTest, HeldBackEventsAreWrittenWithTheirCountOnceTheirSecondEnds) {
  configure({*parse_filter("info"), Format::json, false});
  {
    Span span("http_request", {{"path", "/register"}});
    for (int i = 0; i < 100; ++i) repeated_event("kind", "velmora_mcp", Level::warn, "refused", {{"n", i}});
    // What the span records later is not what the held events saw.
    span.record({"path", "/later"});
  }
  ASSERT_EQ(g_lines.size(), 1u);
  write_repeats();
  ASSERT_EQ(g_lines.size(), 1u) << "written within the second";
  write_repeats(Repeats::Clock::now() + std::chrono::seconds(1));
  ASSERT_EQ(g_lines.size(), 2u);
  auto j = nlohmann::json::parse(g_lines[1]);
  EXPECT_EQ(j["fields"]["message"], "refused");
  EXPECT_EQ(j["fields"]["n"], 99);
  EXPECT_EQ(j["fields"]["repeated"], 98);
  EXPECT_EQ(j["span"]["path"], "/register") << g_lines[1];
  write_repeats(Repeats::Clock::time_point::max());
  EXPECT_EQ(g_lines.size(), 2u);
}

// A service that stops writes what it held back; one started after it in
// the same process writes the first event of each kind at once again.
TEST_F(LogTest, EndingTheRepeatsWritesWhatIsHeldAndStartsTheCountsAfresh) {
  configure({*parse_filter("info"), Format::json, false});
  for (int i = 0; i < 3; ++i) repeated_event("kind", "velmora_mcp", Level::warn, "refused", {{"n", i}});
  repeated_event("other", "velmora_mcp", Level::warn, "alone");
  ASSERT_EQ(g_lines.size(), 2u);
  end_repeats();
  ASSERT_EQ(g_lines.size(), 3u);
  auto j = nlohmann::json::parse(g_lines[2]);
  EXPECT_EQ(j["fields"]["n"], 2);
  EXPECT_EQ(j["fields"]["repeated"], 1);
  end_repeats();
  ASSERT_EQ(g_lines.size(), 3u) << "written twice";
  for (const RepeatKey key : {RepeatKey("kind"), RepeatKey("other")}) {
    SCOPED_TRACE(key.text());
    const auto before = g_lines.size();
    repeated_event(key, "velmora_mcp", Level::warn, "again");
    ASSERT_EQ(g_lines.size(), before + 1) << "held back after the end";
    EXPECT_FALSE(nlohmann::json::parse(g_lines.back())["fields"].contains("repeated"));
  }
}

// Only a literal of the service's code makes a key: text made at run time
// (what a client sent) does not compile into one.
static_assert(std::is_constructible_v<RepeatKey, const char (&)[5]>);
static_assert(!std::is_constructible_v<RepeatKey, std::string>);
static_assert(!std::is_constructible_v<RepeatKey, std::string_view>);
static_assert(!std::is_constructible_v<RepeatKey, const char*>);
static_assert(!std::is_convertible_v<std::string, RepeatKey>);

// A key is made only by the compiler, also where the program writes it as
// it logs (the text could not come from anything the program read).
TEST(RepeatKeyMaking, EveryKeyIsMadeWhileCompiling) {
  const auto made_while_compiling = [](RepeatKey key) { return key.made_while_compiling(); };
  EXPECT_TRUE(made_while_compiling("kind"));
  EXPECT_TRUE(RepeatKey("handled").numbered(503).made_while_compiling());
}

TEST_F(LogTest, RepeatedEventsCarryTheirCount) {
  configure({*parse_filter("info"), Format::json, false});
  for (int i = 0; i < 100; ++i) repeated_event("kind", "velmora_mcp", Level::warn, "refused");
  repeated_event("debug kind", "velmora_mcp", Level::debug, "filtered");
  ASSERT_EQ(g_lines.size(), 1u);
  auto j = nlohmann::json::parse(g_lines[0]);
  EXPECT_EQ(j["fields"]["message"], "refused");
  EXPECT_FALSE(j["fields"].contains("repeated"));
}

}  // namespace
