// The administration area over real HTTP: the gate in front of every admin
// route, the dashboard, and the four form actions with their refusals,
// against the service's route table and a state store on disk.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/http_client.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/csrf.hpp"
#include "velmora_mcp/web/server/router.hpp"
#include "web_state_fixture.hpp"
#include "web_test_service.hpp"

namespace velmora_mcp::web {
namespace {

using testing::LogCapture;
using testing::TestService;
using velmora::testing::ClientRequest;
using velmora::testing::ClientResponse;
using velmora::testing::http_send;
namespace dbq = velmora_mcp::db;

// The refusal message the admin gate puts on its page; the gate cases and the action cases sent
// without a session both expect it.
constexpr const char* kForbidden = "Forbidden: administrator access is required.";
// The origin of the fixture's public base URL, as a browser names it.
constexpr const char* kOrigin = "https://mcp.example";

// Members are built in declaration order, so `web` exists before the service's lambda reads
// `web.state` for its route table, and `admin` is created in the same store the service answers
// from.
struct AdminArea : ::testing::Test {
  velmora::testing::WebState web;
  TestService service{[this] {
    RouterOptions o;
    o.routes = route_table(web.state);
    o.gate = admit_without_bearer_check();
    return o;
  }()};
  LogCapture log{"info"};
  // The signed-in administrator: the last argument marks the row as an admin, and `cookie()` seals
  // a session for this id.
  std::int64_t admin = dbq::upsert_user(web.state->db, "hub-root", "root@example.com", "Root", true).id;

  // Seals a session that carries only a user id; a null user stands for a sign-in not yet
  // finished, and `sealed_at` sets its age, so `web.now - 8 * 3600 - 1` gives a session the gate
  // treats as expired.
  std::string cookie_for(std::optional<std::int64_t> user, std::int64_t sealed_at) const {
    session::BrowserSession s{"state", "verifier", std::nullopt, user, std::nullopt, std::nullopt};
    return s.seal(web.state->session_signer, sealed_at);
  }
  std::string cookie() const { return cookie_for(admin, web.now); }
  // The form token is derived from the opened session, so a cookie sealed at another moment yields
  // a different token; the "another session's token" case depends on that.
  std::string token_of(const std::string& cookie) const {
    const auto s = session::BrowserSession::open(web.state->session_signer, cookie, web.now);
    return csrf::form_token(web.state->session_signer, s, "admin", {}).value_or("");
  }

  // With no cookie the request carries no Cookie header at all, which is how the gate's "no
  // cookie" case is sent.
  ClientResponse get_admin(const std::optional<std::string>& cookie) const {
    ClientRequest r{"GET", service.url("/admin")};
    if (cookie) r.headers.push_back("Cookie: vel_mcp_session=" + *cookie);
    return http_send(r);
  }

  // Everything the actions can change, in a form that compares.
  std::string store_snapshot() const {
    std::string out;
    // Entries with no `added_by` are written as "-", so an entry added without a name still
    // differs from one added by "Root".
    for (const auto& a : dbq::list_allowlist(web.state->db))
      out += a.hub_login_or_email + "|" + a.added_by.value_or("-") + ";";
    for (const auto& s : dbq::list_settings(web.state->db)) out += s.key + "=" + s.value + ";";
    // Each user's status and count of live tokens at `web.now`, so a disable that revokes tokens
    // shows up even when the status write is undone.
    for (const auto& u : dbq::list_users(web.state->db)) {
      out += u.hub_user_id + ":" + u.status + ":" +
             std::to_string(dbq::count_active_access_tokens(web.state->db, u.id, web.now)) + ";";
    }
    return out;
  }

  // Renames the table through a separate connection to the database file, so the service's next
  // query on it fails; each case must call `mend_table` before the table is needed again.
  void break_table(const std::string& table) const {
    SQLite::Database raw(web.database_path(), SQLite::OPEN_READWRITE);
    raw.exec("ALTER TABLE " + table + " RENAME TO " + table + "_gone");
  }
  void mend_table(const std::string& table) const {
    SQLite::Database raw(web.database_path(), SQLite::OPEN_READWRITE);
    raw.exec("ALTER TABLE " + table + "_gone RENAME TO " + table);
  }
};

// The text of the page's first plain paragraph. A scan, not std::regex: g++ 12
// wrongly warns inside <regex> in the sanitizer builds.
std::string message_of(const ClientResponse& r) {
  // Takes the first `<p>` whose text runs straight to `</p>`; a paragraph with markup inside is
  // passed over, since its next `<` does not begin `</p>`.
  for (auto at = r.body.find("<p>"); at != std::string::npos; at = r.body.find("<p>", at + 1)) {
    const auto end = r.body.find('<', at + 3);
    if (end != std::string::npos && r.body.compare(end, 4, "</p>") == 0)
      return r.body.substr(at + 3, end - at - 3);
  }
  // With no plain paragraph the whole body is returned, which is how the plain-text 4xx answers
  // are compared through the same helper.
  return r.body;
}

TEST_F(AdminArea, TheGateLetsOnlyAnActiveAdministratorThrough) {
  // An administrator by flag whose status is then set to disabled; the gate must refuse it as not
  // active, not as unknown.
  const std::int64_t disabled_admin =
      dbq::upsert_user(web.state->db, "hub-old", std::nullopt, std::nullopt, true).id;
  dbq::disable_user_and_revoke_tokens(web.state->db, disabled_admin);
  std::string tampered = cookie();
  // Flips the lowest bit of one character just before the first '.', so the cookie no longer opens
  // and the gate sees no session.
  tampered[tampered.find('.') - 2] ^= 1;

  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> cookie;
    unsigned status;
    std::string message;  // the page's message
    std::string logged;   // the event the gate leaves
  };
  // Anyone can be refused for want of a session: within a second, only the
  // first such refusal is written at once, the others counted.
  constexpr std::string_view kNoSession = "admin access denied: no authenticated session";
  // Counts the cases refused for want of a session; only the first of them may leave a WARN line
  // of its own.
  int no_session = 0;
  const std::vector<Case> cases = {
      {"no cookie", [] { return std::nullopt; }, 403, kForbidden,
       "admin access denied: no authenticated session"},
      {"bad signature", [&] { return tampered; }, 403, kForbidden,
       "admin access denied: no authenticated session"},
      {"expired session", [&] { return cookie_for(admin, web.now - 8 * 3600 - 1); }, 403, kForbidden,
       "admin access denied: no authenticated session"},
      {"sign-in not finished", [&] { return cookie_for(std::nullopt, web.now); }, 403, kForbidden,
       "admin access denied: no authenticated session"},
      {"unknown user", [&] { return cookie_for(999, web.now); }, 403, kForbidden,
       "admin access denied: unknown user"},
      {"not an admin", [&] { return cookie_for(web.user, web.now); }, 403, kForbidden,
       "admin access denied: not an active admin"},
      {"disabled admin", [&] { return cookie_for(disabled_admin, web.now); }, 403, kForbidden,
       "admin access denied: not an active admin"},
      {"active admin", [&] { return cookie(); }, 200, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture's length before the request, so only the events this request left are examined.
    const auto before = LogCapture::all().size();
    auto r = get_admin(c.cookie());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    // No answer from the gate, refused or admitted, may issue or clear the session cookie.
    EXPECT_EQ(r.header("Set-Cookie"), std::nullopt);
    if (c.status != 200) {
      EXPECT_EQ(message_of(r), c.message);
      // The refusal is logged before the answer is sent.
      auto events = LogCapture::all();
      std::vector<nlohmann::json> warnings;
      for (auto i = before; i < events.size(); ++i) {
        if (events[i]["level"] == "WARN") warnings.push_back(events[i]);
      }
      // Post-increment: the first no-session case sees 0 and is checked like the others, and every
      // later one must leave no warning.
      if (c.logged == kNoSession && no_session++ > 0) {
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        continue;
      }
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]["fields"]["message"], c.logged);
    }
  }
  // Once their second has ended, the refusals held back are written with
  // their count.
  velmora::log::write_repeats(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  const auto held_back = LogCapture::with_message(kNoSession);
  // After the flush the message appears twice: the line written at once and the one carrying the
  // count, which is checked against `no_session`.
  ASSERT_EQ(held_back.size(), 2u);
  EXPECT_EQ(held_back.back()["fields"]["repeated"], no_session - 2);
  // The last "not an active admin" line comes from the disabled-admin case, so its fields show
  // that user's id, admin flag and disabled status.
  auto refused = LogCapture::with_message("admin access denied: not an active admin").back();
  EXPECT_EQ(refused["fields"]["user_id"], disabled_admin);
  EXPECT_EQ(refused["fields"]["is_admin"], true);
  EXPECT_EQ(refused["fields"]["status"], "disabled");

  // A store that cannot load the user: 500, and the cause only in the log.
  break_table("users");
  auto failed = get_admin(cookie());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(message_of(failed), "Internal Server Error");
  auto error = LogCapture::with_message("loading admin user");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0]["level"], "ERROR");
  // The logged error names the store call that failed, and the page shows only the generic text.
  EXPECT_EQ(error[0]["fields"]["error"], "fetching user by id");
}

TEST_F(AdminArea, TheDashboardListsEverythingEscapedWithCountsOfOneMoment) {
  auto& db = web.state->db;
  dbq::add_allowlist_entry(db, "<b>carol</b>", std::nullopt);
  dbq::add_allowlist_entry(db, "dave@example.com", "Root");
  dbq::set_setting(db, "motd", "a & b");
  // Ann (web.user): live tokens expiring after, at and before the moment.
  dbq::insert_oauth_client(db, "c", std::nullopt, R"(["http://127.0.0.1/cb"])", "C", std::nullopt);
  // Tokens expiring 60 s after, exactly at, and 1 s before the page's moment; the expected count
  // of 2 shows that expiry at the moment still counts.
  for (std::int64_t expires : {web.now + 60, web.now.load(), web.now - 1}) {
    dbq::insert_access_token(db, velmora_mcp::crypto::generate_token(), "c", web.user, std::nullopt, expires);
  }
  // A disabled user with revoked tokens: listed with a count of 0 and offered no disable form.
  const std::int64_t gone = dbq::upsert_user(db, "hub-gone", std::nullopt, std::nullopt, false).id;
  dbq::disable_user_and_revoke_tokens(db, gone);

  const std::string session = cookie();
  auto r = get_admin(session);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Signed in as <span class=\"primary\">Root</span>"), std::string::npos);
  EXPECT_NE(r.body.find("<code>&lt;b&gt;carol&lt;/b&gt;</code></td><td class=\"muted\"></td>"),
            std::string::npos);
  // The raw markup of the entry must appear nowhere, only its escaped form.
  EXPECT_EQ(r.body.find("<b>carol"), std::string::npos);
  EXPECT_NE(r.body.find("<td>ann@example.com</td><td>Ann</td><td>no</td><td>active</td><td>2</td>"),
            std::string::npos)
      << "a token expiring at the page's moment still counts";
  EXPECT_NE(
      r.body.find("<code>hub-gone</code></td><td></td><td></td><td>no</td><td>disabled</td><td>0</td><td "
                  "class=\"row-actions\"><span class=\"muted\">disabled</span>"),
      std::string::npos);
  EXPECT_NE(r.body.find("<td>a &amp; b</td>"), std::string::npos);
  // Every form carries this session's token; only active users can be disabled.
  const std::string hidden = "name=\"csrf_token\" value=\"" + token_of(session) + "\"";
  std::size_t forms = 0, tokens = 0;
  for (auto p = r.body.find("<form"); p != std::string::npos; p = r.body.find("<form", p + 1)) ++forms;
  for (auto p = r.body.find(hidden); p != std::string::npos; p = r.body.find(hidden, p + 1)) ++tokens;
  // Two allowlist entries give two remove forms; Ann is the only active user besides the signed-in
  // Root, and the disabled user gets none.
  EXPECT_EQ(forms, 2u + 2u + 1u) << "add, set, two removes, disable Ann (never the signed-in Root)";
  EXPECT_NE(r.body.find("<span class=\"muted\">cannot be disabled here</span>"), std::string::npos);
  EXPECT_NE(r.body.find("The allowlist decides who may sign in, nothing more"), std::string::npos);
  EXPECT_EQ(tokens, forms);
  // No form anywhere targets the disabled user's id.
  EXPECT_EQ(r.body.find("name=\"user_id\" value=\"" + std::to_string(gone) + "\""), std::string::npos);
}

TEST_F(AdminArea, TheDashboardAnswers500WhenTheStoreFails) {
  // Each table is broken in turn and mended before the next, so every case fails on its own table
  // only, and its log text is expected exactly once.
  for (const auto& [table, text] :
       std::vector<std::pair<std::string, std::string>>{{"allowlist", "listing allowlist"},
                                                        {"access_tokens", "counting sessions"},
                                                        {"settings", "listing settings"}}) {
    SCOPED_TRACE(table);
    break_table(table);
    auto r = get_admin(cookie());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(message_of(r), "Internal Server Error");
    EXPECT_EQ(r.body.find("Signed in as"), std::string::npos) << "no page";
    EXPECT_EQ(LogCapture::with_message(text).size(), 1u);
    mend_table(table);
  }
  // With every table mended the dashboard answers again, so nothing was left broken.
  EXPECT_EQ(get_admin(cookie()).status, 200);
}

// One form post and what it must produce; the defaults describe a well-formed post from this site
// by the signed-in administrator.
struct ActionCase {
  const char* name;
  const char* path;
  std::string body;  // "{token}" stands for the session's anti-forgery token
  unsigned status;
  std::string answer;  // the page's message or the plain-text body; empty for the 302
  // Checks the store after the action; unset: nothing changed.
  std::function<void(const dbq::Pool&)> changed = nullptr;
  // An empty string still sends a Content-Type header, with no value, as the "set without content
  // type" case needs.
  const char* content_type = "application/x-www-form-urlencoded";
  // A null origin would send no Origin header; the "disable from another site" case sends the
  // literal value "null".
  const char* origin = kOrigin;
  bool signed_in = true;
};

TEST_F(AdminArea, FormActionsChangeTheStoreOnlyWhenEverythingIsRight) {
  // Sealed ten seconds before the current session, so its token belongs to a different session and
  // must be refused.
  const std::string other_session_token = token_of(cookie_for(admin, web.now - 10));
  // The bootstrap administrator's row as an earlier setting named it.
  const std::int64_t boss = dbq::upsert_user(web.state->db, "hub-boss", std::nullopt, "Boss", true).id;
  const std::string cannot_disable =
      "An administrator cannot be disabled from these pages: your own account and that of the "
      "bootstrap administrator stay active, so that someone can always administer the service.";
  // 999 extra fields plus `entry` and `csrf_token` make 1001, one past the limit of 1000 that the
  // refusal names.
  std::string too_many_fields;
  for (int i = 0; i < 999; ++i) too_many_fields += "&x";
  const std::vector<ActionCase> cases = {
      {"add", "/admin/allowlist/add", "entry=+%C2%A0Carol%40example.com%09&csrf_token={token}&submit=Add",
       302, "",
       [](const dbq::Pool& db) {
         // Bob is already on the list, so the new entry is whichever of the two is not "bob"; the
         // order of the list is not assumed.
         auto list = dbq::list_allowlist(db);
         ASSERT_EQ(list.size(), 2u);
         auto carol = list[0].hub_login_or_email == "bob" ? list[1] : list[0];
         // The posted value decodes to a space, a no-break space, the address and a tab; all four
         // surrounding characters are trimmed and the letter case is kept.
         EXPECT_EQ(carol.hub_login_or_email, "Carol@example.com") << "trimmed, case kept";
         EXPECT_EQ(carol.added_by, "Root");
       }},
      {"add blank", "/admin/allowlist/add", "entry=+%09+&csrf_token={token}", 400,
       "Allowlist entry must not be empty"},
      {"add twice", "/admin/allowlist/add", "entry=a&entry=b&csrf_token={token}", 422,
       "Failed to deserialize form body: duplicate field `entry`"},
      {"add without entry", "/admin/allowlist/add", "csrf_token={token}", 422,
       "Failed to deserialize form body: missing field `entry`"},
      {"add as JSON", "/admin/allowlist/add", R"({"entry":"x"})", 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", nullptr,
       "application/json"},
      {"add without token", "/admin/allowlist/add", "entry=x", 403,
       "Forbidden: the form has expired or was not sent from this site. Reload the page and try again."},
      {"add with another session's token", "/admin/allowlist/add",
       "entry=x&csrf_token=" + other_session_token, 403,
       "Forbidden: the form has expired or was not sent from this site. Reload the page and try again."},
      {"add from another site", "/admin/allowlist/add", "entry=x&csrf_token={token}", 403,
       "Forbidden: this form was not sent from this site.", nullptr, "application/x-www-form-urlencoded",
       "https://evil.example"},
      {"add without a session", "/admin/allowlist/add", "entry=x&csrf_token={token}", 403, kForbidden,
       nullptr, "application/x-www-form-urlencoded", kOrigin, false},
      // The session is checked before the form is read.
      {"add a broken form without a session", "/admin/allowlist/add", "entry=a&entry=b", 403, kForbidden,
       nullptr, "application/x-www-form-urlencoded", kOrigin, false},
      {"add with too many fields", "/admin/allowlist/add", "entry=x&csrf_token={token}" + too_many_fields,
       422, "Failed to deserialize form body: more than 1000 fields"},
      {"remove", "/admin/allowlist/remove", "entry=%20bob%20&csrf_token={token}", 302, "",
       [](const dbq::Pool& db) { EXPECT_TRUE(dbq::list_allowlist(db).empty()); }},
      {"remove unknown or blank", "/admin/allowlist/remove", "entry=+&csrf_token={token}", 302, ""},
      {"remove without token", "/admin/allowlist/remove", "entry=bob&csrf_token=", 403,
       "Forbidden: the form has expired or was not sent from this site. Reload the page and try again."},
      {"disable", "/admin/users/disable", "user_id=" + std::to_string(web.user) + "&csrf_token={token}", 302,
       "",
       [&](const dbq::Pool& db) {
         // Disabling sets the status and leaves the user with no live token.
         EXPECT_EQ(dbq::get_user_by_id(db, web.user)->status, "disabled");
         EXPECT_EQ(dbq::count_active_access_tokens(db, web.user, web.now), 0);
       }},
      {"disable nobody", "/admin/users/disable", "user_id=4242&csrf_token={token}", 302, ""},
      {"disable oneself", "/admin/users/disable", "user_id=" + std::to_string(admin) + "&csrf_token={token}",
       400, cannot_disable},
      {"disable the bootstrap administrator", "/admin/users/disable",
       "user_id=" + std::to_string(boss) + "&csrf_token={token}", 400, cannot_disable},
      {"disable letters", "/admin/users/disable", "user_id=abc&csrf_token={token}", 422,
       "Failed to deserialize form body: field `user_id`: \"abc\" is not a decimal 64-bit integer"},
      {"disable empty", "/admin/users/disable", "user_id=&csrf_token={token}", 422,
       "Failed to deserialize form body: field `user_id`: empty text is not a decimal 64-bit integer"},
      {"disable from another site", "/admin/users/disable",
       "user_id=" + std::to_string(web.user) + "&csrf_token={token}", 403,
       "Forbidden: this form was not sent from this site.", nullptr, "application/x-www-form-urlencoded",
       "null"},
      {"set", "/admin/settings", "key=+theme+&value=+dark+&csrf_token={token}", 302, "",
       [](const dbq::Pool& db) {
         // The list holds the reset "motd" and the new key, with "theme" expected second.
         auto settings = dbq::list_settings(db);
         ASSERT_EQ(settings.size(), 2u);
         EXPECT_EQ(settings[1].key, "theme");
         // The key " theme " was trimmed to "theme" but the value keeps its spaces.
         EXPECT_EQ(settings[1].value, " dark ") << "the value is kept as posted";
       }},
      {"set without value", "/admin/settings", "key=motd&csrf_token={token}", 302, "",
       [](const dbq::Pool& db) { EXPECT_EQ(dbq::list_settings(db).at(0).value, ""); }},
      {"set blank key", "/admin/settings", "key=%20&value=x&csrf_token={token}", 400,
       "Setting key must not be empty"},
      {"set without content type", "/admin/settings", "key=a&csrf_token={token}", 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`", nullptr, ""},
      {"set with two tokens", "/admin/settings", "key=a&csrf_token={token}&csrf_token={token}", 422,
       "Failed to deserialize form body: duplicate field `csrf_token`"},
  };
  // The client is inserted once, before the loop, so every case's fresh token has a client to
  // belong to.
  dbq::insert_oauth_client(web.state->db, "c", std::nullopt, "[]", "C", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store state for each case: Bob on the list, one setting, Ann
    // active with a live token.
    for (const auto& a : dbq::list_allowlist(web.state->db))
      dbq::remove_allowlist_entry(web.state->db, a.hub_login_or_email);
    dbq::add_allowlist_entry(web.state->db, "bob", "Root");
    dbq::set_setting(web.state->db, "motd", "hello");
    dbq::upsert_user(web.state->db, "u1", "ann@example.com", "Ann", false);
    {
      SQLite::Database raw(web.database_path(), SQLite::OPEN_READWRITE);
      // Reactivates every user and drops every setting except "motd", undoing an earlier disable
      // or set; tokens from earlier cases stay, but the snapshot taken next already counts them.
      raw.exec("UPDATE users SET status = 'active'; DELETE FROM settings WHERE key <> 'motd'");
    }
    dbq::insert_access_token(web.state->db, velmora_mcp::crypto::generate_token(), "c", web.user,
                             std::nullopt, web.now + 60);
    const std::string before = store_snapshot();

    const std::string session = cookie();
    std::string body = c.body;
    // The search restarts from the start after each replacement, which ends because a token never
    // contains "{token}"; a body with two placeholders gets the same token twice.
    for (auto p = body.find("{token}"); p != std::string::npos; p = body.find("{token}")) {
      body.replace(p, 7, token_of(session));
    }
    ClientRequest r{"POST", service.url(c.path), {}, body};
    // The space after the colon is added only for a non-empty type, so the empty case sends a bare
    // "Content-Type:".
    r.headers.push_back(std::string("Content-Type:") + (*c.content_type ? " " : "") + c.content_type);
    if (c.origin) r.headers.push_back(std::string("Origin: ") + c.origin);
    if (c.signed_in) r.headers.push_back("Cookie: vel_mcp_session=" + session);
    auto answer = http_send(r);

    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.header("Set-Cookie"), std::nullopt);
    // Every accepted action redirects back to the dashboard instead of showing a page.
    if (c.status == 302) {
      EXPECT_EQ(answer.header("Location"), "/admin");
    } else {
      EXPECT_EQ(message_of(answer), c.answer);
    }
    // A 302 without a check (removing an unknown entry, disabling an unknown id) is not compared
    // against the snapshot.
    if (c.changed) {
      c.changed(web.state->db);
    } else if (c.status != 302) {
      EXPECT_EQ(store_snapshot(), before) << "a refused form changes nothing";
    }
  }
}

TEST_F(AdminArea, AStoreFailureAnswers500AndChangesNothing) {
  dbq::set_setting(web.state->db, "motd", "hello");
  // Each action is posted with its table broken; the Origin header is left out, and these requests
  // still reach the store, as the expected 500 shows.
  const struct {
    const char* table;
    const char* path;
    std::string body;
    const char* logged;
  } cases[] = {
      {"allowlist", "/admin/allowlist/add", "entry=x", "adding allowlist entry"},
      {"allowlist", "/admin/allowlist/remove", "entry=x", "removing allowlist entry"},
      {"settings", "/admin/settings", "key=k&value=v", "saving setting"},
      // Fails after the status has been set: the transaction undoes it.
      {"refresh_tokens", "/admin/users/disable", "user_id=" + std::to_string(web.user), "disabling user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    break_table(c.table);
    const std::string session = cookie();
    // The token is taken from the same session the cookie carries, so only the broken table can
    // make the action fail.
    auto answer = http_send(ClientRequest{
        "POST",
        service.url(c.path),
        {"Content-Type: application/x-www-form-urlencoded", "Cookie: vel_mcp_session=" + session},
        c.body + "&csrf_token=" + token_of(session)});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(message_of(answer), "Internal Server Error");
    EXPECT_EQ(LogCapture::with_message(c.logged).size(), 1u);
    mend_table(c.table);
  }
  // After every failure Ann is still active and only "motd" exists, so no failed action left a
  // partial change in the store.
  EXPECT_EQ(dbq::get_user_by_id(web.state->db, web.user)->status, "active");
  EXPECT_EQ(dbq::list_settings(web.state->db).size(), 1u);
}

}  // namespace
}  // namespace velmora_mcp::web
