// The `vel mcp` grammar: serve, stdio, service and allowlist records.

#include <gtest/gtest.h>

#include "vel/grammar_test_support.hpp"

namespace vel::test {
namespace {

using McpGrammar = GrammarTest;

using namespace vel::commands::mcp;

// Extracts the mcp command from the parsed command line so each test can inspect its arguments.
const McpCommand& mcp(const cli::Cli& c) {
  return as<McpCommand>(c.command);
}

// Options omitted from serve stay nullopt, and serve counts as server mode.
TEST_F(McpGrammar, ServeAndStdioKeepValuesAsGiven) {
  auto serve = as<McpServeArgs>(mcp(parsed({"mcp", "serve"})));
  EXPECT_FALSE(serve.bind_addr);
  EXPECT_FALSE(serve.public_base_url);
  EXPECT_FALSE(serve.database_url);
  EXPECT_TRUE(is_server_mode(mcp(parsed({"mcp", "serve"}))));

  // A given value is stored exactly, even when empty or surrounded by blanks.
  auto empty = as<McpServeArgs>(mcp(parsed({"mcp", "serve", "--bind-addr", ""})));
  ASSERT_TRUE(empty.bind_addr);
  EXPECT_EQ(*empty.bind_addr, "");

  auto stdio = as<McpStdioArgs>(mcp(parsed({"mcp", "stdio", "--base-url", " http://yt/ "})));
  EXPECT_EQ(stdio.base_url, " http://yt/ ");

  // --instance and -v are accepted after the subcommand but land on the top-level Cli; each -v
  // adds one to verbose.
  auto c = parsed({"mcp", "stdio", "--instance", "work", "-v"});
  EXPECT_EQ(c.instance, "work");
  EXPECT_EQ(c.verbose, 1);
  EXPECT_FALSE(as<McpStdioArgs>(mcp(c)).base_url);
}

// Install needs only its three required options. Every other setting stays unset, no_start stays
// false, and service commands are not server mode.
TEST_F(McpGrammar, ServiceInstallAndUninstall) {
  auto c = parsed(
      {"mcp", "service", "install", "--public-base-url", "A", "--hub-issuer", "B", "--hub-client-id", "C"});
  EXPECT_FALSE(is_server_mode(mcp(c)));
  auto install = as<InstallArgs>(as<ServiceCommand>(mcp(c)).action);
  EXPECT_EQ(install.public_base_url, "A");
  EXPECT_EQ(install.hub_issuer, "B");
  EXPECT_EQ(install.hub_client_id, "C");
  EXPECT_FALSE(install.youtrack_base_url);
  EXPECT_FALSE(install.hub_client_secret);
  EXPECT_FALSE(install.hub_scope);
  EXPECT_FALSE(install.bind_addr);
  EXPECT_FALSE(install.database_url);
  EXPECT_FALSE(install.admin_hub_login);
  EXPECT_FALSE(install.no_start);

  // The scope keeps its inner blank as part of one value, and the bare --no-start flag sets
  // no_start.
  auto full = as<InstallArgs>(
      as<ServiceCommand>(
          mcp(parsed({"mcp", "service", "install", "--public-base-url", "A", "--hub-issuer", "B",
                      "--hub-client-id", "C", "--hub-scope", "0-0-0-0-0 offline_access", "--no-start"})))
          .action);
  EXPECT_EQ(full.hub_scope, "0-0-0-0-0 offline_access");
  EXPECT_TRUE(full.no_start);

  // --purge is a plain flag and is false when absent.
  auto purge =
      as<UninstallArgs>(as<ServiceCommand>(mcp(parsed({"mcp", "service", "uninstall", "--purge"}))).action);
  EXPECT_TRUE(purge.purge);
  auto keep = as<UninstallArgs>(as<ServiceCommand>(mcp(parsed({"mcp", "service", "uninstall"}))).action);
  EXPECT_FALSE(keep.purge);
}

// --database-url belongs to the allowlist group but is accepted on either side of the action, with
// the same result.
TEST_F(McpGrammar, AllowlistDatabaseUrlBeforeOrAfterTheSubcommand) {
  for (const auto& words :
       {std::vector<std::string>{"mcp", "allowlist", "--database-url", "X", "add", "Y"},
        std::vector<std::string>{"mcp", "allowlist", "add", "Y", "--database-url", "X"}}) {
    auto a = as<AllowlistCommand>(mcp(parsed(words)));
    EXPECT_EQ(a.database_url, "X") << joined(words);
    EXPECT_EQ(as<AllowlistAdd>(a.action).entry, "Y") << joined(words);
  }
  // Without the option database_url stays unset, and list takes no arguments.
  auto list = as<AllowlistCommand>(mcp(parsed({"mcp", "allowlist", "list"})));
  EXPECT_FALSE(list.database_url);
  EXPECT_TRUE(std::holds_alternative<AllowlistList>(list.action));

  auto remove = as<AllowlistCommand>(mcp(parsed({"mcp", "allowlist", "remove", "jdoe@example.com"})));
  EXPECT_EQ(as<AllowlistRemove>(remove.action).entry, "jdoe@example.com");
}

// Each line must be rejected as a usage error. The reasons are missing install options, a value
// given to the --no-start flag, missing or extra positionals, and a missing or repeated
// --bind-addr. Options belonging to another subcommand, a stray -b or --json, and bytes that are
// not valid UTF-8 are rejected too.
TEST_F(McpGrammar, UsageErrors) {
  expect_usage_errors({
      {"mcp", "service", "install"},
      {"mcp", "service", "install", "--public-base-url", "A", "--hub-issuer", "B"},
      {"mcp", "service", "install", "--hub-issuer", "B", "--hub-client-id", "C"},
      {"mcp", "service", "install", "--public-base-url", "A", "--hub-issuer", "B", "--hub-client-id", "C",
       "--no-start=false"},
      {"mcp", "allowlist", "add"},
      {"mcp", "allowlist", "remove"},
      {"mcp", "allowlist", "list", "Y"},
      {"mcp", "install"},
      {"mcp", "serve", "--bind-addr"},
      {"mcp", "serve", "--bind-addr", "a", "--bind-addr", "b"},
      {"mcp", "serve", "extra"},
      {"mcp", "stdio", "--public-base-url", "x"},
      {"mcp", "serve", "-b", "x"},
      {"mcp", "--json"},
      {"mcp", "stdio", "--base-url", "http://yt/\xff"},
      {"mcp", "allowlist", "add", "j\xc3"},
  });
}

// A bare group exits with status 2 and writes help to err. mcp lists its four subcommands, while
// service and allowlist show their actions' descriptions.
TEST_F(McpGrammar, GroupsWithoutArgumentsPrintTheirHelp) {
  auto bare = std::get<cli::ParseExit>(parse_words({"mcp"}));
  EXPECT_EQ(bare.status, 2);
  for (const char* name : {"serve", "stdio", "service", "allowlist"}) {
    EXPECT_NE(bare.err.find(name), std::string::npos) << name;
  }
  auto service = std::get<cli::ParseExit>(parse_words({"mcp", "service"}));
  EXPECT_EQ(service.status, 2);
  EXPECT_NE(service.err.find("Stop, disable, and remove the systemd user service"), std::string::npos);
  auto allowlist = std::get<cli::ParseExit>(parse_words({"mcp", "allowlist"}));
  EXPECT_EQ(allowlist.status, 2);
  EXPECT_NE(allowlist.err.find("List allowlist entries, newest first"), std::string::npos);
}

// -h prints the option list and the short description, which lacks the full-stop sentence of the
// long text. --help and "help install" both print that long text.
TEST_F(McpGrammar, InstallLongHelpOnlyWithTheLongFlag) {
  const std::string long_text = "enable + start it now.";
  auto short_help = std::get<cli::ParseExit>(parse_words({"mcp", "service", "install", "-h"}));
  EXPECT_EQ(short_help.status, 0);
  EXPECT_NE(short_help.out.find("enable + start it now"), std::string::npos) << short_help.out;
  EXPECT_EQ(short_help.out.find(long_text), std::string::npos) << short_help.out;
  EXPECT_NE(short_help.out.find("--hub-client-id"), std::string::npos);

  for (auto words : std::vector<std::vector<std::string>>{{"mcp", "service", "install", "--help"},
                                                          {"mcp", "service", "help", "install"}}) {
    auto long_help = std::get<cli::ParseExit>(parse_words(words));
    EXPECT_EQ(long_help.status, 0);
    EXPECT_NE(long_help.out.find(long_text), std::string::npos) << long_help.out;
    EXPECT_EQ(long_help.out.find("clippy"), std::string::npos) << long_help.out;
    EXPECT_EQ(long_help.out.find("Boxed"), std::string::npos) << long_help.out;
  }
  // Both serve and install describe --database-url as a SQLite URL without naming the SQLiteCpp
  // library.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"mcp", "serve", "--help"},
        std::vector<std::string>{"mcp", "service", "install", "--help"}}) {
    auto help = std::get<cli::ParseExit>(parse_words(words));
    EXPECT_NE(help.out.find("SQLite URL for persistent state"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("SQLiteCpp"), std::string::npos) << help.out;
  }

  auto serve = std::get<cli::ParseExit>(parse_words({"mcp", "serve", "--help"}));
  EXPECT_NE(serve.out.find("Falls back to $VELMORA_MCP_BIND_ADDR, then 0.0.0.0:8080"), std::string::npos)
      << serve.out;
  EXPECT_NE(serve.out.find("BIND_ADDR"), std::string::npos);
}

}  // namespace
}  // namespace vel::test
