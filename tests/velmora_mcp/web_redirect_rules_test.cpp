// Which redirect URIs and return paths the OAuth service accepts, including
// the tricks that make a browser read another host than the text suggests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velmora_mcp/web/redirect_rules.hpp"
#include "velmora_mcp/web/user_label.hpp"

namespace velmora_mcp::web {
namespace {

struct Case {
  std::string text;
  bool expected;
};

TEST(RedirectRules, AllowedRedirects) {
  const std::vector<Case> cases = {
      // Hosted client callbacks: exact text only.
      {"https://claude.ai/api/mcp/auth_callback", true},
      {"https://claude.com/api/mcp/auth_callback", true},
      {"https://claude.ai/api/mcp/auth_callback/", false},
      {"https://claude.ai/api/mcp/auth_callback?x=1", false},
      {"https://claude.ai:443/api/mcp/auth_callback", false},
      {"https://CLAUDE.ai/api/mcp/auth_callback", false},
      {"https://claude.ai.evil.com/api/mcp/auth_callback", false},
      // Loopback over http, any port, path, query or fragment.
      {"http://127.0.0.1:53682/callback", true},
      {"http://localhost/cb?x=1#f", true},
      {"http://LocalHost:8080/", true},
      {"HTTP://LOCALHOST/cb", true},
      {"http://[::1]:9000/cb", true},
      {"http://[0:0:0:0:0:0:0:1]/cb", true},
      {"http://[::0001]/", true},
      {"http://127.1/cb", true},
      {"http://0x7f.0.0.1/", true},
      {"http://2130706433/", true},
      {"http://0177.0.0.1/", true},
      {"http://127.0.0.1./", true},
      {"http://%6cocalhost/", true},
      {"http://localhost:/", true},
      {"  http://localhost/  ", true},
      {"http://loc\talhost/", true},
      // Special-scheme parsing: slashes and backslashes lead to the host alike.
      {"http:localhost:8000/", true},
      {"http:\\\\localhost\\cb", true},
      {"http://localhost\\@evil.com/", true},
      // User info: the host is what follows the last "@".
      {"http://evil.com@localhost/", true},
      {"http://localhost@evil.com/", false},
      {"http://localhost:80@evil.com/", false},
      {"http://127.0.0.1@evil.com@127.0.0.1/", true},
      {"http://user@/", false},
      // Not loopback, or not http.
      {"https://localhost/cb", false},
      {"https://127.0.0.1/cb", false},
      {"http://0.0.0.0/cb", false},
      {"http://localhost./cb", false},
      {"http://localhost.evil.com/", false},
      {"http://127.0.0.2/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::2]/", false},
      {"http://evil.com#@localhost/", false},
      {"http://evil.com?@localhost/", false},
      {"http://evil.com/localhost", false},
      {"ftp://localhost/", false},
      {"javascript:alert(1)//localhost", false},
      {"//localhost/cb", false},
      {"/cb", false},
      {"localhost", false},
      // Texts a browser cannot parse.
      {"", false},
      {"http://", false},
      {"http://localhost:99999/", false},
      {"http://localhost:80x/", false},
      {"http://:80/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0.1.2.3/", false},
      {"http://local host/", false},
      {"http://%00localhost/", false},
      {"http://ｌｏｃａｌｈｏｓｔ/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_as::is_allowed_redirect(c.text), c.expected) << c.text;
  }
}

TEST(RedirectRules, RegisteredRedirectIsAnExactMember) {
  const std::string stored = R"(["http://127.0.0.1:8080/cb","https://claude.ai/api/mcp/auth_callback"])";
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/cb", true},
      {"https://claude.ai/api/mcp/auth_callback", true},
      {"http://127.0.0.1:8080/cb/", false},
      {"http://127.0.0.1:8081/cb", false},
      {"http://127.0.0.1:8080/CB", false},
      {"HTTP://127.0.0.1:8080/cb", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_as::client_registered_redirect(stored, c.text), c.expected) << c.text;
  }
  for (const std::string bad :
       {"not json", "", "\"http://127.0.0.1:8080/cb\"", R"({"a":"http://127.0.0.1:8080/cb"})",
        R"(["http://127.0.0.1:8080/cb", 1])", "[]"}) {
    EXPECT_FALSE(oauth_as::client_registered_redirect(bad, "http://127.0.0.1:8080/cb")) << bad;
  }
}

TEST(RedirectRules, SafeLocalPaths) {
  const std::vector<Case> cases = {
      {"/", true},
      {"/a", true},
      {"/admin", true},
      {"/admin?tab=users&x=%20y", true},
      // A real authorization request returns to consent; its query's encoded
      // separators are no trick, while the same in the path still is.
      {"/authorize?client_id=abc&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcb", true},
      {"/authorize?redirect_uri=http%3A%5C%5Cx", true},
      {"/a%2Fb?x=1", false},
      {"/%5C?x", false},
      {"/authorize?x=1\r\nSet-Cookie:%20y", false},
      {"/a/../b", true},
      {"/caf\xc3\xa9", true},
      {"", false},
      {"admin", false},
      {"https://evil.com/", false},
      {"//", false},
      {"//evil.com", false},
      {"/admin?next=http://evil.com", false},
      {"/\\evil.com", false},
      {"/admin\\x", false},
      {"/\t/evil.com", false},
      {"/admin\r\nSet-Cookie: x=1", false},
      {std::string("/a\0b", 4), false},
      {"/\x7f", false},
      {"/%2fevil.com", false},
      {"/%2Fevil.com", false},
      {"/%5cevil.com", false},
      {"/a%2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_as::is_safe_local_path(c.text), c.expected) << c.text;
  }
}

TEST(UserLabel, DisplayNameThenEmailThenHubId) {
  db::User user;
  user.hub_user_id = "hub-1";
  EXPECT_EQ(admin::user_label(user), "hub-1");
  user.email = "ada@example.com";
  EXPECT_EQ(admin::user_label(user), "ada@example.com");
  user.display_name = "";
  EXPECT_EQ(admin::user_label(user), "");
  user.display_name = "Ada";
  EXPECT_EQ(admin::user_label(user), "Ada");
}

}  // namespace
}  // namespace velmora_mcp::web
