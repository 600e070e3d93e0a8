// Instance files, the default pointer and choosing the active instance.

#include "velmora_config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "support/error_chain.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "velmora_config/instances.hpp"
#include "velmora_config/yaml_text.hpp"

namespace velmora_config {
namespace {

namespace fs = std::filesystem;
using instances::Instances;
using velmora::testing::chain_of;
using velmora::testing::read_file;
using velmora::testing::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::write_file;

TEST(ConfigHome, XdgWinsWhenNonEmptyElseHomeElseFails) {
  struct Row {
    std::optional<std::string> xdg, home;
    std::string expect;  // path, or the failure message
  };
  for (const auto& row : std::vector<Row>{
           {"/x/cfg", "/home/u", "/x/cfg"},
           {"", "/home/u", "/home/u/.config"},
           {std::nullopt, "/home/u", "/home/u/.config"},
           {std::nullopt, "", ".config"},
           {"", std::nullopt, "HOME not set"},
           {std::nullopt, std::nullopt, "HOME not set"},
       }) {
    ScopedEnv env;
    row.xdg ? env.set("XDG_CONFIG_HOME", *row.xdg) : env.unset("XDG_CONFIG_HOME");
    row.home ? env.set("HOME", *row.home) : env.unset("HOME");
    if (row.expect == "HOME not set") {
      EXPECT_EQ(chain_of([] { xdg_config_home(); }), std::vector<std::string>{"HOME not set"});
    } else {
      EXPECT_EQ(xdg_config_home(), fs::path(row.expect));
      EXPECT_EQ(Instances::on_disk().dir(), fs::path(row.expect) / "velmora-cli");
    }
  }
}

TEST(InstanceName, Rules) {
  for (const char* ok : {"a", "work", "a-", "a--b", "x123", "my-yt-2"}) {
    EXPECT_NO_THROW(instances::validate_instance_name(ok)) << ok;
  }
  struct Row {
    std::string name, message;
  };
  for (const auto& row : std::vector<Row>{
           {"", "instance name cannot be empty"},
           {"1abc", "instance name must start with a lowercase letter: '1abc'"},
           {"Work", "instance name must start with a lowercase letter: 'Work'"},
           {"-a", "instance name must start with a lowercase letter: '-a'"},
           {"my_yt",
            "instance name contains invalid character '_': only lowercase letters, digits, and '-' allowed"},
           {"myYt",
            "instance name contains invalid character 'Y': only lowercase letters, digits, and '-' allowed"},
           {"caf\xC3\xA9",
            "instance name contains invalid character '\xC3\xA9': only lowercase letters, digits, "
            "and '-' allowed"},
           {"../x", "instance name must start with a lowercase letter: '../x'"},
           {"a/../../x",
            "instance name contains invalid character '/': only lowercase letters, digits, and '-' "
            "allowed"},
       }) {
    EXPECT_EQ(chain_of([&] { instances::validate_instance_name(row.name); }),
              std::vector<std::string>{row.message});
  }
}

TEST(InstanceName, DerivedFromUrl) {
  EXPECT_EQ(instances::derive_instance_from_url("https://My-YT2.example.com/youtrack"), "my-yt2");
  EXPECT_EQ(instances::derive_instance_from_url("http://work.example.com:8080"), "work");
  struct Row {
    std::string url;
    std::vector<std::string> chain;
  };
  for (const auto& row : std::vector<Row>{
           {"http://10.0.0.1:8080",
            {"cannot derive instance name from IP address 10.0.0.1; pass --instance <name>"}},
           {"http://[::1]/", {"cannot derive instance name from IP address [::1]; pass --instance <name>"}},
           {"http://localhost:8080",
            {"cannot derive instance name from single-label host localhost; pass --instance <name>"}},
           {"https://1yt.example.com",
            {"subdomain 1yt is not a valid instance name",
             "instance name must start with a lowercase letter: '1yt'"}},
           {"mailto:someone", {"URL has no host: mailto:someone"}},
       }) {
    EXPECT_EQ(chain_of([&] { instances::derive_instance_from_url(row.url); }), row.chain) << row.url;
  }
  auto no_scheme = chain_of([] { instances::derive_instance_from_url("youtrack.example.com"); });
  ASSERT_FALSE(no_scheme.empty());
  EXPECT_EQ(no_scheme.front(), "parse URL youtrack.example.com");
}

TEST(InstanceName, ResolvedFromExplicitThenEnvThenPointerTrimmed) {
  using O = std::optional<std::string>;
  struct Row {
    O explicit_name, env, pointer, expect;
  };
  for (const auto& row : std::vector<Row>{
           {"cli", "env", "ptr", "cli"},
           {" cli ", "env", "ptr", "cli"},
           {"  ", "env", "ptr", "env"},
           {"", " ", "ptr", "ptr"},
           {std::nullopt, std::nullopt, "ptr", "ptr"},
           {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           {" ", "\t", " ", std::nullopt},
       }) {
    EXPECT_EQ(instances::resolve_instance_name(row.explicit_name, row.env, row.pointer), row.expect);
  }
}

TEST(ConfigFile, ReadCases) {
  struct Row {
    std::string text;
    std::string url, token, sprint, board;
  };
  for (const auto& row : std::vector<Row>{
           {"url: https://a.example.com\ntoken: perm:x\ndefault_sprint: S 1\nboard_name: B\n",
            "https://a.example.com", "perm:x", "S 1", "B"},
           {"url: https://a\n", "https://a", "", "", ""},
           {"url: u\ntoken: t\nextra: [1, 2]\n", "u", "t", "", ""},
           {"url:\ntoken: ''\n", "", "", "", ""},
           {"url: null\ntoken: ~\ndefault_sprint: 'null'\n", "null", "~", "null", ""},
           {"url: 123\ntoken: true\n", "123", "true", "", ""},
           {"url: \"a\\tb\"\n", "a\tb", "", "", ""},
       }) {
    auto config = [&] {
      TempDir dir;
      write_file(dir / "c.yml", row.text);
      return Config::load(dir / "c.yml");
    }();
    EXPECT_EQ(config.url, row.url) << row.text;
    EXPECT_EQ(config.token.view(), row.token) << row.text;
    EXPECT_EQ(config.default_sprint, row.sprint) << row.text;
    EXPECT_EQ(config.board_name, row.board) << row.text;
  }
}

TEST(ConfigFile, ParseFailures) {
  for (const std::string text : {"url: a\nurl: b\n", "url:\n  nested: x\n", "token: [a]\n", "", "  \n",
                                 "- a\n- b\n", "just a name\n"}) {
    TempDir dir;
    write_file(dir / "c.yml", text);
    auto chain = chain_of([&] { Config::load(dir / "c.yml"); });
    ASSERT_EQ(chain.size(), 2u) << text;
    EXPECT_EQ(chain[0], "parse " + (dir / "c.yml").string()) << text;
  }
}

TEST(ConfigFile, MissingFileNamesThePathAndTheSystemError) {
  TempDir dir;
  auto chain = chain_of([&] { Config::load(dir / "nope.yml"); });
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "config file not found at " + (dir / "nope.yml").string() +
                          ", please run 'vel auth login --base-url <url>'");
  EXPECT_NE(chain[1].find("No such file or directory"), std::string::npos);
}

TEST(ConfigFile, WrittenValuesReadBackTheSame) {
  const std::vector<std::string> values = {"https://yt.example.com/youtrack",
                                           "perm:abc.def==",
                                           "",
                                           "null",
                                           "~",
                                           "Null",
                                           "true",
                                           "no",
                                           "Y",
                                           "123",
                                           "1.5e3",
                                           "0x1F",
                                           "-",
                                           "- x",
                                           "a: b",
                                           "a #b",
                                           "#x",
                                           "'quoted'",
                                           "\"dq\"",
                                           "two words",
                                           " lead",
                                           "trail ",
                                           "line\nbreak",
                                           "tab\there",
                                           "caf\xC3\xA9",
                                           "[list]",
                                           "{map}",
                                           "*alias",
                                           "&anchor",
                                           "!tag",
                                           "%dir",
                                           "@at",
                                           "`tick",
                                           "a,b",
                                           "?",
                                           ":",
                                           "back\\slash",
                                           "ctrl\x01",
                                           "|",
                                           ">"};
  TempDir dir;
  for (const auto& v : values) {
    Config c;
    c.url = v;
    c.token.assign(v);
    c.default_sprint = "s";
    c.board_name = v.empty() ? "b" : v;
    c.save(dir / "c.yml");
    auto back = Config::load(dir / "c.yml");
    EXPECT_EQ(back.url, v) << read_file(dir / "c.yml");
    EXPECT_EQ(back.token.view(), v);
    EXPECT_EQ(back.board_name, c.board_name);
  }
}

TEST(ConfigFile, SaveWritesUrlAndTokenAlwaysAndOptionalKeysWhenSet) {
  TempDir dir;
  Config c;
  c.url = "https://a.example.com";
  c.token.assign("perm:tok");
  c.save(dir / "sub" / "c.yml");
  EXPECT_EQ(read_file(dir / "sub" / "c.yml"), "url: https://a.example.com\ntoken: perm:tok\n");
  c.set_value("sprint", "Sprint 3");
  c.set_value("board", "Team");
  c.save(dir / "sub" / "c.yml");
  EXPECT_EQ(read_file(dir / "sub" / "c.yml"),
            "url: https://a.example.com\ntoken: perm:tok\ndefault_sprint: Sprint 3\nboard_name: Team\n");
  c.set_value("sprint", "");
  c.save(dir / "sub" / "c.yml");
  EXPECT_EQ(read_file(dir / "sub" / "c.yml"),
            "url: https://a.example.com\ntoken: perm:tok\nboard_name: Team\n");
  EXPECT_EQ(Config{}.to_yaml(), "url: ''\ntoken: ''\n");
}

TEST(ConfigFile, SecretFilesAreOwnerOnlyAndLeaveNoTemporaryFile) {
  TempDir dir;
  Config c;
  c.token.assign("perm:secret");
  auto store = dir / "new" / "velmora-cli";
  c.save(store / "config-a.yml");
  struct stat st{};
  ASSERT_EQ(::stat((store / "config-a.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ConfigFile, SetValueKeysAreExactAndCaseSensitive) {
  Config c;
  c.set_value("url", " https://x ");
  EXPECT_EQ(c.url, " https://x ");
  c.set_value("token", "t2");
  EXPECT_EQ(c.token.view(), "t2");
  EXPECT_EQ(chain_of([&] { c.set_value("Url", "x"); }),
            std::vector<std::string>{"unknown config key: Url (valid: url, token, sprint, board)"});
  EXPECT_EQ(
      chain_of([&] { c.set_value("default_sprint", "x"); }),
      std::vector<std::string>{"unknown config key: default_sprint (valid: url, token, sprint, board)"});
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_CONFIG_HOME", home_.path().string()).unset("VELMORA_CLI_INSTANCE"); }
  fs::path store() const { return home_.path() / "velmora-cli"; }
  void instance(const std::string& name, const std::string& url) {
    fs::create_directories(store());
    write_file(store() / ("config-" + name + ".yml"), "url: " + url + "\ntoken: t\n");
  }
  void pointer(const std::string& text) {
    fs::create_directories(store());
    write_file(store() / "config.yml", text);
  }
  std::string active_url(const std::optional<std::string>& instance) {
    return Config::load_active(std::nullopt, instance).config.url;
  }

  TempDir home_;
  ScopedEnv env_;
};

TEST_F(Store, PointerCases) {
  Instances s = Instances::on_disk();
  EXPECT_EQ(s.read_default_pointer(), std::nullopt);  // no file
  for (const char* none : {"", "  \n", "default: ''\n", "default:\n", "other: x\n", "default: '  '\n"}) {
    pointer(none);
    EXPECT_EQ(s.read_default_pointer(), std::nullopt) << none;
  }
  pointer("default: '  work '\nother: 1\n");
  EXPECT_EQ(s.read_default_pointer(), "work");
  pointer("work\n");
  auto chain = chain_of([&] { s.read_default_pointer(); });
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], "parse " + (store() / "config.yml").string());
}

TEST_F(Store, PointerWriteValidatesAndRoundTrips) {
  Instances s = Instances::on_disk();
  s.write_default_pointer("work-2");
  EXPECT_EQ(read_file(store() / "config.yml"), "default: work-2\n");
  EXPECT_EQ(s.read_default_pointer(), "work-2");
  EXPECT_THROW(s.write_default_pointer("../evil"), velmora::Error);
  EXPECT_EQ(s.read_default_pointer(), "work-2");
}

TEST_F(Store, ActiveInstancePrecedence) {
  instance("cli", "u-cli");
  instance("env", "u-env");
  instance("ptr", "u-ptr");
  pointer("default: ptr\n");
  EXPECT_EQ(active_url(std::nullopt), "u-ptr");
  env_.set("VELMORA_CLI_INSTANCE", " env ");
  EXPECT_EQ(active_url(std::nullopt), "u-env");
  EXPECT_EQ(active_url("cli"), "u-cli");
  EXPECT_EQ(active_url("   "), "u-env");
  env_.set("VELMORA_CLI_INSTANCE", "");
  EXPECT_EQ(active_url(" "), "u-ptr");
  auto active = Config::load_active(std::nullopt, "cli");
  EXPECT_EQ(active.source.label(), "instance 'cli'");

  TempDir other;
  write_file(other / "explicit.yml", "url: u-file\n");
  auto explicit_file = Config::load_active(other / "explicit.yml", "cli");
  EXPECT_EQ(explicit_file.config.url, "u-file");
  EXPECT_EQ(explicit_file.source.label(), (other / "explicit.yml").string());
}

TEST_F(Store, PointerMustParseEvenWithAnExplicitInstance) {
  instance("cli", "u-cli");
  pointer("default: [broken\n");
  auto chain = chain_of([&] { active_url("cli"); });
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain[0], "parse " + (store() / "config.yml").string());
}

TEST_F(Store, NamesReachingAPathAreChecked) {
  for (const std::string bad : {"../outside", "Work", "a/b"}) {
    auto chain = chain_of([&] { active_url(bad); });
    ASSERT_EQ(chain.size(), 1u) << bad;
    EXPECT_NE(chain[0].find("instance name"), std::string::npos) << chain[0];
  }
  pointer("default: ../../etc/x\n");
  EXPECT_NE(chain_of([&] { active_url(std::nullopt); }).at(0).find("instance name"), std::string::npos);
}

TEST_F(Store, MissingInstanceOrNoneConfigured) {
  EXPECT_EQ(chain_of([&] { active_url(std::nullopt); }),
            std::vector<std::string>{
                "no instance configured. Run `vel auth login --base-url <url>` to create one."});
  pointer("default: gone\n");
  auto chain = chain_of([&] { active_url(std::nullopt); });
  ASSERT_EQ(chain.size(), 3u);
  auto path = (store() / "config-gone.yml").string();
  EXPECT_EQ(chain[0], "load instance 'gone' from " + path);
  EXPECT_EQ(chain[1], "config file not found at " + path + ", please run 'vel auth login --base-url <url>'");
}

TEST_F(Store, ListAndRemove) {
  Instances s = Instances::on_disk();
  EXPECT_TRUE(s.list().empty());
  instance("b", "u");
  instance("a", "u");
  pointer("default: a\n");
  write_file(store() / "config-Upper.yml", "");
  write_file(store() / "config-.yml", "");
  write_file(store() / "config-c.yaml", "");
  EXPECT_EQ(s.list(), (std::vector<std::string>{"Upper", "a", "b"}));
  s.remove("b");
  EXPECT_FALSE(s.instance_exists("b"));
  EXPECT_EQ(chain_of([&] { s.remove("b"); }), std::vector<std::string>{"instance 'b' does not exist"});
  EXPECT_THROW(s.remove("../config"), velmora::Error);
}

TEST_F(Store, SaveToInstanceWritesItsFile) {
  Config c;
  c.url = "u";
  c.save_to(ConfigSource::instance("fresh"));
  EXPECT_EQ(read_file(store() / "config-fresh.yml"), "url: u\ntoken: ''\n");
}

}  // namespace
}  // namespace velmora_config
