/*
 * Plays an OAuth 2.0 identity service for tests: the constructor routes the token, user and
 * authorization paths to private handlers, which share one mutex with the public setters. A code,
 * stored by the authorization page or by `grant_code`, is bound to a user, a redirect URI and an
 * S256 challenge. The token endpoint trades that code once for an access token and maybe a refresh
 * token, and trades refresh tokens for new ones. Access tokens then open the user record, cut to
 * the request's `fields` selection.
 */
#include "support/fake_hub.hpp"

#include <openssl/evp.h>

#include <array>
#include <map>
#include <string_view>

namespace velmora::testing {
namespace {

// EVP_EncodeBlock writes padded base64 plus a NUL, so the buffer holds 4 characters per started
// 3-byte group plus one and is then shrunk to the returned length: 32 bytes allocate 45 and keep
// 44.
std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// SHA-256, then base64url without '=' padding: the 32-byte digest gives 44 characters ending in
// one '=', so 43 remain.
std::string s256(const std::string& verifier) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string text = base64(std::string(reinterpret_cast<const char*>(digest.data()), length));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Letters, digits and '*', '-', '.', '_' stay, a blank becomes '+', and any other byte becomes '%'
// plus two upper-case hex digits: "a b/c" becomes "a+b%2Fc".
std::string form_component(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

HttpResponse oauth_error(int status, const std::string& code, const std::string& description) {
  return HttpResponse::json(status, {{"error", code}, {"error_description", description}});
}

// A `fields` selection such as "id,login,profile(email(email))": the names
// asked for, each with the selection of its own members (empty: all).
struct Selection {
  std::map<std::string, Selection> members;
};

// Reads one nesting level and leaves `at` just after what it consumed, so the recursive call for
// '(' returns just past the matching ')'. Blanks are dropped, empty names are skipped, and a
// repeated name keeps its last selection: "id,profile(email(email))" gives id: all, profile:
// {email: {email: all}}.
Selection parse_selection(std::string_view text, std::size_t& at) {
  Selection out;
  std::string name;
  auto add = [&](Selection inner) {
    if (!name.empty()) out.members[name] = std::move(inner);
    name.clear();
  };
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '(') {
      add(parse_selection(text, at));
    } else if (c == ')') {
      break;
    } else if (c == ',') {
      add({});
    } else if (c != ' ') {
      name.push_back(c);
    }
  }
  add({});
  return out;
}

// Arrays get the same selection for each element and scalars pass through. Objects keep only the
// selected keys, in the value's own order, so an asked-for key the value lacks is simply absent.
nlohmann::ordered_json select(const nlohmann::ordered_json& value, const Selection& selection) {
  if (selection.members.empty()) return value;
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(select(item, selection));
    return out;
  }
  if (!value.is_object()) return value;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, item] : value.items()) {
    auto wanted = selection.members.find(key);
    if (wanted != selection.members.end()) out[key] = select(item, wanted->second);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json FakeHub::hub_user(const std::string& id, const std::string& login,
                                         const std::string& name, const std::optional<std::string>& email) {
  nlohmann::ordered_json user = {{"id", id}, {"login", login}, {"name", name}, {"banned", false}};
  if (email) user["profile"] = {{"email", {{"email", *email}, {"verified", true}}}};
  return user;
}

FakeHub::FakeHub(std::string client_id, std::optional<std::string> client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)), server_("/hub") {
  server_.route("POST", kTokenPath, [this](const HttpRequest& r) { return token(r); });
  server_.route("GET", kUserPath, [this](const HttpRequest& r) { return me(r); });
  server_.route("GET", kAuthPath, [this](const HttpRequest& r) { return authorize(r); });
}

void FakeHub::sign_in_as(std::optional<std::string> user_id) {
  std::lock_guard lock(mutex_);
  signed_in_ = std::move(user_id);
}

void FakeHub::refuse_authorization(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  authorization_error_ = std::move(error);
}

// Checks run in this order: a malformed request (400), then a scripted refusal, then nobody signed
// in (login page), then the S256 requirement. The user and error are copied under the lock because
// `grant_code` takes the lock itself.
HttpResponse FakeHub::authorize(const HttpRequest& request) {
  const auto param = [&](const char* name) { return request.query_param(name).value_or(""); };
  const std::string redirect_uri = param("redirect_uri");
  if (param("client_id") != client_id_ || param("response_type") != "code" || redirect_uri.empty()) {
    return HttpResponse::text(400, "invalid authorization request");
  }
  std::optional<std::string> user;
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    user = signed_in_;
    error = authorization_error_;
  }
  const std::string back = redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&");
  const std::string state = "&state=" + form_component(param("state"));
  if (error) return HttpResponse::redirect(302, back + "error=" + form_component(*error) + state);
  if (!user) return HttpResponse::html(200, "<h1>Hub</h1><p>Sign in</p>");
  if (param("code_challenge_method") != "S256") return HttpResponse::text(400, "PKCE S256 is required");
  const std::string code =
      grant_code(*user, redirect_uri, param("code_challenge"), param("access_type") == "offline");
  return HttpResponse::redirect(302, back + "code=" + form_component(code) + state);
}

void FakeHub::set_token_policy(TokenPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy);
}

void FakeHub::on_token_request(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  token_hook_ = std::move(hook);
}

void FakeHub::add_user(const std::string& id, nlohmann::ordered_json record) {
  std::lock_guard lock(mutex_);
  users_[id] = std::move(record);
}

std::string FakeHub::grant_code(const std::string& user_id, const std::string& redirect_uri,
                                const std::string& code_challenge, bool offline) {
  std::lock_guard lock(mutex_);
  // `serial_` is shared with access and refresh tokens, so every string handed out is distinct.
  std::string code = "code-" + std::to_string(++serial_);
  codes_[code] = Code{user_id, redirect_uri, code_challenge, offline};
  return code;
}

void FakeHub::end_grant(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  // Only refresh tokens are removed; access tokens already issued keep working at users/me.
  std::erase_if(refresh_tokens_, [&](const auto& entry) { return entry.second == user_id; });
}

std::string FakeHub::issue_refresh_token(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string token = "refresh-" + std::to_string(++serial_);
  refresh_tokens_[token] = user_id;
  return token;
}

std::optional<std::string> FakeHub::user_of_access_token(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = access_tokens_.find(token);
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeHub::parse_form(const std::string& body) {
  std::map<std::string, std::string> out;
  // '+' becomes a blank before percent-decoding, so an encoded "%2B" still yields a literal '+'.
  auto decode = [](std::string s) {
    for (char& c : s) {
      if (c == '+') c = ' ';
    }
    return percent_decode(s);
  };
  std::size_t start = 0;
  // An empty body yields no pairs. A piece without '=' maps to an empty value, and a repeated key
  // keeps its first value.
  while (start <= body.size() && !body.empty()) {
    auto end = body.find('&', start);
    std::string piece = body.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto eq = piece.find('=');
    out.emplace(decode(piece.substr(0, eq)), eq == std::string::npos ? "" : decode(piece.substr(eq + 1)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

nlohmann::ordered_json FakeHub::issue_tokens(const std::string& user_id, bool with_refresh) {
  nlohmann::ordered_json answer;
  // The caller holds `mutex_`. `value_or` evaluates its argument eagerly, so `serial_` advances
  // even when the policy fixes the token. A fixed token's entry then names the user it was last
  // issued to.
  std::string access = policy_.access_token.value_or("access-" + std::to_string(++serial_));
  access_tokens_[access] = user_id;
  answer["access_token"] = access;
  answer["token_type"] = "Bearer";
  if (policy_.expires_in) answer["expires_in"] = *policy_.expires_in;
  if (with_refresh) {
    std::string refresh = "refresh-" + std::to_string(++serial_);
    refresh_tokens_[refresh] = user_id;
    answer["refresh_token"] = refresh;
  }
  if (policy_.scope) answer["scope"] = *policy_.scope;
  return answer;
}

HttpResponse FakeHub::token(const HttpRequest& request) {
  // The hook is copied under the lock and run without it, so it can block or call the fake's
  // setters without deadlock. Everything after, including `issue_tokens`, runs under the lock.
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = token_hook_;
  }
  if (hook) hook();
  auto form = parse_form(request.body);
  std::lock_guard lock(mutex_);
  // With a secret, the client authenticates only by Basic, over the form-encoded id and secret
  // joined by ':', and sends no client_id in the form. Without a secret, the form's client_id must
  // match and no Authorization header may come.
  if (client_secret_) {
    std::string expected =
        "Basic " + base64(form_component(client_id_) + ":" + form_component(*client_secret_));
    if (request.header("Authorization") != expected || form.count("client_id") != 0) {
      return oauth_error(401, "invalid_client", "client authentication failed");
    }
  } else if (form["client_id"] != client_id_ || request.header("Authorization")) {
    return oauth_error(401, "invalid_client", "unknown client");
  }
  const std::string& grant = form["grant_type"];
  if (grant == "authorization_code") {
    auto it = codes_.find(form["code"]);
    if (it == codes_.end() || it->second.used)
      return oauth_error(400, "invalid_grant", "unknown or used code");
    if (it->second.redirect_uri != form["redirect_uri"]) {
      return oauth_error(400, "invalid_grant", "redirect_uri mismatch");
    }
    if (s256(form["code_verifier"]) != it->second.challenge) {
      return oauth_error(400, "invalid_grant", "PKCE verification failed");
    }
    // The code is marked used only after every check passes, so a wrong redirect URI or verifier
    // leaves it redeemable. A refresh token needs both the policy and an offline request.
    it->second.used = true;
    return HttpResponse::json(200,
                              issue_tokens(it->second.user_id, policy_.issue_refresh && it->second.offline));
  }
  if (grant == "refresh_token") {
    auto it = refresh_tokens_.find(form["refresh_token"]);
    if (it == refresh_tokens_.end()) return oauth_error(400, "invalid_grant", "unknown refresh token");
    std::string user = it->second;
    // Without `issue_refresh`, no new refresh token is issued and the old one stays usable.
    if (policy_.issue_refresh) refresh_tokens_.erase(it);  // rotated
    return HttpResponse::json(200, issue_tokens(user, policy_.issue_refresh));
  }
  return oauth_error(400, "unsupported_grant_type", "unsupported grant type");
}

HttpResponse FakeHub::me(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  auto auth = request.header("Authorization").value_or("");
  const std::string prefix = "Bearer ";
  // A missing or differently prefixed header gives an empty token, which matches no entry and gets
  // 401.
  auto token = auth.rfind(prefix, 0) == 0 ? auth.substr(prefix.size()) : std::string();
  auto it = access_tokens_.find(token);
  if (it == access_tokens_.end()) {
    return HttpResponse::json(401, {{"error", "invalid_token"}, {"error_description", "Token is invalid"}});
  }
  const auto fields = request.query_param("fields");
  if (!fields) return HttpResponse::json(200, users_.at(it->second));
  std::size_t at = 0;
  return HttpResponse::json(200, select(users_.at(it->second), parse_selection(*fields, at)));
}

}  // namespace velmora::testing
