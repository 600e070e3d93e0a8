// Config commands over a Context with string streams.

#include "vel/commands/config/config.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/temp_dir.hpp"

namespace vel::commands::config {
namespace {

TEST(MaskToken, NeverShowsATokenInFull) {
  struct Row {
    std::string token, shown;
  };
  // Rows trace the length rule. An empty token stays empty, and any token of one to eight
  // characters becomes exactly eight asterisks. From nine on, the first and last four characters
  // are kept around "...", so "123456789" shows "1234...6789".
  for (const auto& row : std::vector<Row>{
           {"", ""},
           {"a", "********"},
           {"12345678", "********"},
           {"123456789", "1234...6789"},
           {"perm:abcdefgh1234", "perm...1234"},
           // Characters, not bytes: nine two-byte letters keep four on each side.
           {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xB1\xC3\xA7",
            "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F...\xC3\xA8\xC3\xA0\xC3\xB1\xC3\xA7"},
           {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xB1", "********"},
       }) {
    EXPECT_EQ(mask_token(row.token), row.shown) << row.token;
  }
}

TEST(ConfigSet, SavesToAnExplicitFile) {
  velmora::testing::TempDir dir;
  velmora::testing::write_file(dir / "c.yml", "url: u\ntoken: t\ndefault_sprint: S\n");
  std::ostringstream out, err;
  std::istringstream in;
  Context ctx(out, err, in);
  ctx.config_path = dir / "c.yml";
  // Setting sprint to an empty value drops default_sprint from the file instead of writing an
  // empty entry. The other keys stay in their order, and the message names the explicit
  // config_path.
  run(vel::commands::config::ConfigCommand{vel::commands::config::ConfigSetArgs{"sprint", ""}}, ctx);
  EXPECT_EQ(out.str(), "Set sprint in " + (dir / "c.yml").string() + "\n");
  EXPECT_EQ(velmora::testing::read_file(dir / "c.yml"), "url: u\ntoken: t\n");
}

}  // namespace
}  // namespace vel::commands::config
