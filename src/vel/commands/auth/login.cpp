/*
 * Logs in to the tracker in several steps. It works out the instance name, reads a token from the
 * terminal and checks it with one GET of /api/users/me. It then stores the URL and token either in
 * the file named by --config or in a per-instance file. The default pointer is set only when none
 * exists yet. Nothing is written until the tracker has accepted the token, and HTTP failures are
 * turned into short messages with the status and its reason phrase.
 */
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <ostream>

#include "common/codec_record.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "vel/commands/auth/auth.hpp"
#include "vel/platform/prompt.hpp"
#include "velmora_client/client.hpp"
#include "velmora_client/url.hpp"
#include "velmora_config/instances.hpp"

// Decodes the users/me answer: "login" is required and "fullName" is optional.
template <>
struct velmora::codec::Schema<vel::commands::auth::login::Me> {
  using Me = vel::commands::auth::login::Me;
  static constexpr std::string_view name = "Me";
  static constexpr auto fields = std::tuple{
      field("login", &Me::login, kRequired),
      field("fullName", &Me::full_name),
  };
};
VELMORA_CODEC_DEFINE(vel::commands::auth::login::Me)

namespace vel::commands::auth::login {
namespace {

namespace instances = velmora_config::instances;

// Standard HTTP reason phrases for the statuses listed here; any other code gives nullptr.
const char* reason_phrase(long status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return nullptr;
  }
}

// For example, 404 gives "404 Not Found" and 418 gives just "418".
std::string status_text(long status) {
  const char* reason = reason_phrase(status);
  return reason ? fmt::format("{} {}", status, reason) : std::to_string(status);
}

// Where a login writes: the config to update, the source it is saved to, and a default pointer to
// set afterwards.
struct Target {
  velmora_config::Config config;
  velmora_config::ConfigSource source;
  std::optional<std::string> new_default;  // the pointer to write after saving
};

// The instance a login saves to: the trimmed --instance, or else the first
// host label of the URL. None when --config names the file. Known before the
// token is asked for: the name becomes a file name, and a URL that names no
// instance must not cost the user a typed token.
std::optional<std::string> target_instance(const Context& ctx, const std::string& base_url) {
  // --config takes precedence over --instance, so no instance name is used at all.
  if (ctx.config_path) return std::nullopt;
  if (ctx.instance && !velmora::text::trim(*ctx.instance).empty()) {
    std::string name(velmora::text::trim(*ctx.instance));
    // The trimmed name is checked against the instance naming rule before it is ever used as a
    // file name.
    instances::validate_instance_name(name);
    return name;
  }
  return velmora::with_context(
      "could not derive instance name from --base-url; pass --instance <name> explicitly",
      [&] { return instances::derive_instance_from_url(base_url); });
}

// A nullopt instance implies ctx.config_path is set, since target_instance returns nullopt only in
// that case. The existing file is loaded, so settings other than the URL and token are kept.
Target prepare_target(const Context& ctx, const std::optional<std::string>& instance) {
  if (!instance) {
    return Target{velmora_config::Config::load_or_default(*ctx.config_path),
                  velmora_config::ConfigSource::file(*ctx.config_path), std::nullopt};
  }
  auto store = instances::Instances::on_disk();
  auto config = velmora_config::Config::load_or_default(store.instance_path(*instance));
  std::optional<std::string> new_default;
  // The first login, when no default exists, makes its instance the default.
  if (!store.read_default_pointer()) new_default = *instance;
  return Target{std::move(config), velmora_config::ConfigSource::instance(*instance), std::move(new_default)};
}

}  // namespace

std::string normalize_base_url(std::string_view base_url) {
  auto url = velmora::text::trim(base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string display_name(std::string_view login, std::string_view full_name) {
  if (full_name.empty()) return std::string(login);
  return fmt::format("{} ({})", login, full_name);
}

// Errors other than an HTTP status are rethrown nested under "GET <url>", with the URL redacted.
// 401 and 403 mean the token was rejected. Any other status reports a quoted part of the response
// body.
Me verify_token(const velmora_client::client::Client& client, const std::string& base_url) {
  using velmora_client::client::ClientError;
  const std::string url = base_url + "/api/users/me?fields=login,fullName";
  const std::string shown_base = velmora_client::client::redact_url(base_url);
  std::string body;
  try {
    body = client.get_once(url);
  } catch (const ClientError& e) {
    if (e.kind != ClientError::Kind::Status) {
      std::throw_with_nested(velmora::Error(fmt::format("GET {}", velmora_client::client::redact_url(url))));
    }
    if (e.status == 401 || e.status == 403) {
      throw velmora::Error(
          fmt::format("token rejected by {} (HTTP {}); not saved", shown_base, status_text(e.status)));
    }
    throw velmora::Error(fmt::format("unexpected response from {} (HTTP {}): {}", shown_base,
                                     status_text(e.status),
                                     e.quoted_body(velmora_client::client::kQuotedBodyLimit)));
  }
  return velmora::with_context(
      fmt::format("parse {} response", velmora_client::client::redact_url(url)), [&] {
        try {
          return velmora::codec::decode<Me>(body);
        } catch (const velmora::codec::DecodeError&) {
          throw velmora::Error(
              velmora_client::client::decode_failure_text(url, std::current_exception(), body, std::nullopt));
        }
      });
}

void run(const AuthLoginArgs& args, Context& ctx) {
  // The URL is normalized first, so trailing slashes never reach the instance name or the saved
  // config.
  const std::string base_url = normalize_base_url(args.base_url);
  // An empty URL names no instance; it is refused below with its own message.
  const bool instance_given = ctx.instance && !velmora::text::trim(*ctx.instance).empty();
  std::optional<std::string> instance;
  // With an empty URL and no --instance, the lookup is skipped so the empty-URL error below wins.
  // A given --instance is still validated before the token is read.
  if (!base_url.empty() || instance_given) instance = target_instance(ctx, base_url);
  std::string raw = velmora::with_context("read token from stdin",
                                          [&] { return platform::read_hidden_line("API token: ", ctx.in); });
  // The typed line is overwritten with NULs once its trimmed copy is taken.
  std::string token(velmora::text::trim(raw));
  std::fill(raw.begin(), raw.end(), '\0');
  if (token.empty()) throw velmora::Error("token is empty");
  // Bytes below 0x20 and 0x7F are refused, so a tab inside the token fails. Bytes from 0x80 up
  // pass.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7F)
      throw velmora::Error("the token holds a control character; refusing to send it");
  }

  // The throw happens inside with_context, so the message appears under the GET context. This
  // check runs only after a token has been read.
  if (base_url.empty()) {
    velmora::with_context("GET /api/users/me?fields=login,fullName",
                          [] { throw velmora::Error("the base URL is empty"); });
  }
  // The tracker client checks the token, with its time limits: a tracker
  // that stalls must not hold the login forever.
  velmora_config::Config candidate;
  // A throwaway config holding just the URL and token builds the client for the check.
  candidate.url = base_url;
  candidate.token.assign(token);
  const Me me = verify_token(*ctx.client(candidate), base_url);
  // The target is loaded only after the token passed, so a rejected token reads or creates
  // nothing.
  auto target = prepare_target(ctx, instance);
  target.config.url = base_url;
  target.config.token.assign(token);
  // The local copy is cleared, while the target config still holds the token for saving.
  std::fill(token.begin(), token.end(), '\0');

  // A password in the URL stays in the file but is never shown.
  ctx.out << fmt::format("Authenticated as {} on {}\n", display_name(me.login, me.full_name.value_or("")),
                         velmora_client::client::redact_url(base_url));
  if (ctx.dry_run) {
    if (!ctx.quiet) ctx.out << fmt::format("DRY-RUN: would save credentials to {}\n", target.source.label());
    return;
  }
  // The config is saved first, and the default pointer is written only after.
  target.config.save_to(target.source);
  ctx.out << fmt::format("Saved credentials to {}\n", target.source.label());
  // The pointer is written only once the instance file exists, so it never
  // names an instance without a file.
  if (target.new_default) {
    instances::Instances::on_disk().write_default_pointer(*target.new_default);
    ctx.out << fmt::format("Set default instance to '{}'\n", *target.new_default);
  }
}

}  // namespace vel::commands::auth::login
