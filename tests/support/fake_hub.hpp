#pragma once
// A fake Hub (the OAuth 2.0 identity service) on the shared test HTTP
// server, below the prefix "/hub": the token endpoint
// ("/api/rest/oauth2/token": authorization-code grant with PKCE S256,
// refresh-token grant; client authentication by HTTP Basic when the client
// has a secret, else by the form's client_id) and the user record
// ("/api/rest/users/me", by bearer access token, cut to the request's
// `fields` selection as Hub does), and the authorization page
// ("/api/rest/oauth2/auth"), which sends the browser straight back to the
// redirect URI with a code and the state, as if the person had signed in as
// `sign_in_as`'s user. Codes are also handed out by `grant_code`. As Hub
// documents, a code yields a refresh token only when its authorization
// request asked for offline access (`access_type=offline`), and a refresh
// token of a grant that ended (`end_grant`) gets `invalid_grant`. Failures
// are scripted on `server()`.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/http_server.hpp"

namespace velmora::testing {

class FakeHub {
 public:
  explicit FakeHub(std::string client_id = "vel-mcp",
                   std::optional<std::string> client_secret = "hub-secret");

  HttpServer& server() { return server_; }
  // "http://127.0.0.1:<port>/hub".
  std::string issuer() const { return server_.base_url(); }
  static constexpr const char* kTokenPath = "/api/rest/oauth2/token";
  static constexpr const char* kUserPath = "/api/rest/users/me";
  static constexpr const char* kAuthPath = "/api/rest/oauth2/auth";

  // The person signed in at Hub's login page: the authorization page answers
  // with a code for this user. None (the start): Hub's login page (200, no
  // redirect). `error` instead sends the browser back with that error code.
  void sign_in_as(std::optional<std::string> user_id);
  void refuse_authorization(std::optional<std::string> error);

  // What the token endpoint puts into its successful answers.
  struct TokenPolicy {
    std::optional<std::int64_t> expires_in = 3600;
    bool issue_refresh = true;  // for a code of an offline request; on refresh a rotated one
    std::optional<std::string> scope = "0-0-0-0-0 offline_access";
    // Every access token issued is this one (a fake tracker knows one
    // token); none: a new one each time.
    std::optional<std::string> access_token = std::nullopt;
  };
  void set_token_policy(TokenPolicy policy);

  // Runs at the start of every token request, outside the fake's lock, so a
  // test can hold a request there until it has arranged a race.
  void on_token_request(std::function<void()> hook);

  // A user with the record answered at users/me ("id" plus whatever else).
  void add_user(const std::string& id, nlohmann::ordered_json record);
  // A user record in Hub's shape: not banned, no top-level "email"; the
  // address sits in the profile ({"profile": {"email": {"email": ...,
  // "verified": true}}}).
  static nlohmann::ordered_json hub_user(const std::string& id, const std::string& login,
                                         const std::string& name,
                                         const std::optional<std::string>& email = std::nullopt);
  // A code for that user, bound to the redirect URI and the S256 challenge;
  // `offline`: its request asked for offline access (a refresh token).
  std::string grant_code(const std::string& user_id, const std::string& redirect_uri,
                         const std::string& code_challenge, bool offline = true);
  // A refresh token Hub knows for that user (as if issued earlier).
  std::string issue_refresh_token(const std::string& user_id);
  // The user's grant ends (access revoked at Hub): every refresh token of
  // the user gets `invalid_grant` from now on.
  void end_grant(const std::string& user_id);
  // The user an access token belongs to, if Hub issued it.
  std::optional<std::string> user_of_access_token(const std::string& token) const;

  // application/x-www-form-urlencoded body into its pairs ('+' is a blank).
  static std::map<std::string, std::string> parse_form(const std::string& body);

 private:
  struct Code {
    std::string user_id;
    std::string redirect_uri;
    std::string challenge;
    bool offline = false;
    bool used = false;
  };
  HttpResponse token(const HttpRequest& request);
  HttpResponse me(const HttpRequest& request);
  HttpResponse authorize(const HttpRequest& request);
  nlohmann::ordered_json issue_tokens(const std::string& user_id, bool with_refresh);

  std::string client_id_;
  std::optional<std::string> client_secret_;
  HttpServer server_;
  mutable std::mutex mutex_;
  TokenPolicy policy_;
  std::function<void()> token_hook_;
  std::optional<std::string> signed_in_;
  std::optional<std::string> authorization_error_;
  std::uint64_t serial_ = 0;
  std::map<std::string, nlohmann::ordered_json> users_;
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> access_tokens_;   // token -> user id
  std::map<std::string, std::string> refresh_tokens_;  // token -> user id
};

}  // namespace velmora::testing
