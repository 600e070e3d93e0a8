// Text and value helpers of the issue subcommands.

#include "vel/commands/issue/helpers.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/error.hpp"
#include "support/error_chain.hpp"
#include "support/temp_dir.hpp"
#include "vel/commands/issue/bodies.hpp"

namespace vel::commands::issue {
namespace {

using Json = nlohmann::ordered_json;
using velmora::testing::chain_of;
using velmora::testing::TempDir;
using velmora::testing::write_file;

// Without a path, read_text_arg returns the inline text exactly as given, blanks included. With
// neither inline text nor a path, the result is nullopt rather than an empty string.
TEST(ReadTextArg, InlineTextWithoutAPath) {
  std::istringstream in("unused");
  EXPECT_EQ(read_text_arg(std::string(" a "), std::nullopt, in), " a ");
  EXPECT_EQ(read_text_arg(std::nullopt, std::nullopt, in), std::nullopt);
}

// A path always wins over inline text. "-" reads the given stream, while any other path is opened
// as a file, even one ending in a dash like "x-". An empty file yields an empty string, not
// nullopt.
TEST(ReadTextArg, DashReadsStandardInputAndOtherPathsNameFiles) {
  TempDir dir;
  write_file(dir / "x-", "file\n");
  write_file(dir / "empty", "");
  std::istringstream in("from stdin\n");
  EXPECT_EQ(read_text_arg(std::string("dropped"), std::string("-"), in), "from stdin\n");
  std::istringstream unused;
  EXPECT_EQ(read_text_arg(std::string("dropped"), (dir / "x-").string(), unused), "file\n");
  EXPECT_EQ(read_text_arg(std::nullopt, (dir / "empty").string(), unused), "");
}

// Every failure is a two-level error chain. The outer message names the source, either the quoted
// file path or stdin. The inner one gives the cause: the byte offset of the bad UTF-8 sequence, or
// the operating system's error text.
TEST(ReadTextArg, FailuresNameTheSource) {
  TempDir dir;
  write_file(dir / "bad", "a\xC3\x28");
  const std::string bad = (dir / "bad").string();
  std::istringstream none;
  EXPECT_EQ(chain_of([&] { read_text_arg(std::nullopt, bad, none); }),
            (std::vector<std::string>{"body file '" + bad + "' is not valid UTF-8",
                                      "invalid UTF-8 sequence at byte 1"}));
  EXPECT_EQ(chain_of([&] { read_text_arg(std::nullopt, dir.path().string(), none); }),
            (std::vector<std::string>{"read body file '" + dir.path().string() + "'",
                                      "Is a directory (os error 21)"}));
  std::istringstream in(std::string("ok\xED\xA0\x80", 5));  // an encoded surrogate
  EXPECT_EQ(chain_of([&] { read_text_arg(std::nullopt, std::string("-"), in); }),
            (std::vector<std::string>{"read body from stdin", "invalid UTF-8 sequence at byte 2"}));
}

// pick_board returns a non-blank option untrimmed. A blank or missing option falls back to the
// configured board name. With that empty too, it fails with a single message naming both ways to
// supply a board.
TEST(PickBoard, OptionThenConfigurationThenFailure) {
  velmora_config::Config config;
  config.board_name = "Team";
  EXPECT_EQ(sprint_set::pick_board(std::string(" Mine "), config), " Mine ");
  EXPECT_EQ(sprint_set::pick_board(std::string("  "), config), "Team");
  EXPECT_EQ(sprint_set::pick_board(std::nullopt, config), "Team");
  config.board_name.clear();
  EXPECT_EQ(
      chain_of([&] { sprint_set::pick_board(std::string(" "), config); }),
      (std::vector<std::string>{"no board specified: pass --board <name> or set `config set board <name>`"}));
}

// Items are joined with a comma and a blank, and an empty list prints as a lone dash.
TEST(JoinOrDash, CommaListOrDash) {
  EXPECT_EQ(timeline::join_or_dash({}), "-");
  EXPECT_EQ(timeline::join_or_dash({"A-1"}), "A-1");
  EXPECT_EQ(timeline::join_or_dash({"A-1", "B-2"}), "A-1, B-2");
}

// value_type yields "$type" only when the value is an object whose "$type" member is a string.
// Arrays, even of typed objects, give an empty string, and so do non-string types, missing members
// and scalars.
TEST(ValueType, OnlyAStringTypeMemberOfAnObject) {
  EXPECT_EQ(get_field::value_type(Json::parse(R"({"$type":"EnumBundleElement","name":"High"})")),
            "EnumBundleElement");
  for (const char* text :
       {"null", R"([{"$type":"User"}])", R"({"$type":5})", R"({"name":"x"})", R"("s")", "3"}) {
    EXPECT_EQ(get_field::value_type(Json::parse(text)), "") << text;
  }
}

// Sizes under 1024 print as whole bytes. From 1024 the size is divided by 1024 per unit step, up
// to GB, with two decimals. For example, 1152 becomes 1.125 and prints as 1.12. 1048575 stays in
// KB as 1024.00 because it is below 1048576. Negative sizes print as 0 B, and sizes past GB stay
// in GB.
TEST(FormatSize, UnitsAndRounding) {
  struct Row {
    std::int64_t size;
    const char* text;
  } rows[] = {{0, "0 B"},
              {1023, "1023 B"},
              {1024, "1.00 KB"},
              {1536, "1.50 KB"},
              {1152, "1.12 KB"},
              {1048575, "1024.00 KB"},
              {1048576, "1.00 MB"},
              {-5, "0 B"},
              {1073741824, "1.00 GB"},
              {4398046511104, "4096.00 GB"}};
  for (const auto& row : rows) EXPECT_EQ(attachment::format_size(row.size), row.text) << row.size;
}

// build_field_command emits only non-empty fields, in the fixed order state, priority, type, then
// the assignee after "for". Values are kept verbatim, so " Major" yields a double blank. With
// nothing set, the result is an empty string.
TEST(BuildFieldCommand, GivenNonEmptyValuesInFixedOrder) {
  IssueUpdateArgs args;
  EXPECT_EQ(update::build_field_command(args), "");
  args.assignee = "me";
  args.state = "In Progress";
  args.priority = "";
  EXPECT_EQ(update::build_field_command(args), "state In Progress for me");
  args.priority = " Major";
  args.issue_type = "Task";
  EXPECT_EQ(update::build_field_command(args), "state In Progress priority  Major type Task for me");
}

}  // namespace
}  // namespace vel::commands::issue
