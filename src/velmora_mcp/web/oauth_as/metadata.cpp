/*
 * Serves the discovery documents and dynamic registration of public clients. Both metadata answers
 * build an ordered JSON object from the configured public base URL and send it through compact and
 * json_answer, so keys appear in insertion order. register_client runs a fixed sequence: media
 * type, JSON syntax, decoding into RegisterRequest, bounds and rules on every redirect URI,
 * storage under a freshly generated client ID, a rate-limited log line, then a 201 that echoes the
 * registered values.
 */
#include "velmora_mcp/web/oauth_as/metadata.hpp"

#include <fmt/format.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/codec_record.hpp"
#include "common/error.hpp"
#include "common/json_reader.hpp"
#include "common/log.hpp"
#include "common/memory_account.hpp"
#include "common/text.hpp"
#include "velmora_mcp/crypto.hpp"
#include "velmora_mcp/db/queries.hpp"
#include "velmora_mcp/web/app_state.hpp"
#include "velmora_mcp/web/errors.hpp"
#include "velmora_mcp/web/http_response.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/oauth_as/authorize.hpp"
#include "velmora_mcp/web/redirect_rules.hpp"

namespace velmora_mcp::web::oauth_as {

// The registration request as read; other keys are ignored.
struct RegisterRequest {
  std::vector<std::string> redirect_uris;
  std::optional<std::string> client_name;
};

}  // namespace velmora_mcp::web::oauth_as

VELMORA_CODEC_READ_ONLY(velmora_mcp::web::oauth_as::RegisterRequest)

template <>
struct velmora::codec::Schema<velmora_mcp::web::oauth_as::RegisterRequest> {
  using R = velmora_mcp::web::oauth_as::RegisterRequest;
  static constexpr std::string_view name = "RegisterRequest";
  // Each entry maps a JSON key to the member it fills; keys not listed here are not read into the
  // request.
  static constexpr auto fields = std::tuple{
      field("redirect_uris", &R::redirect_uris),
      field("client_name", &R::client_name),
  };
};
VELMORA_CODEC_DEFINE_READ_ONLY(velmora_mcp::web::oauth_as::RegisterRequest)

namespace velmora_mcp::web::oauth_as {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view log_target = "velmora_mcp::web::oauth_as";

std::string compact(const Json& value) {
  // An indent of -1 gives output without whitespace, ensure_ascii false leaves non-ASCII text as
  // UTF-8, and the replace handler puts U+FFFD in place of invalid UTF-8 rather than throwing, so
  // a client's malformed name cannot make the dump fail.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

HttpResponse json_answer(http::status status, std::string body) {
  // 11 is HTTP/1.1; prepare_payload then sets Content-Length from the body.
  HttpResponse res{status, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters after ';' are dropped, then spaces trimmed and case lowered:
  // "Application/Vnd.Api+JSON; charset=utf-8" becomes "application/vnd.api+json", whose subtype
  // ends in "+json" and is accepted.
  const std::string media =
      velmora::text::ascii_lower(velmora::text::trim(content_type.substr(0, content_type.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  const std::string_view subtype = std::string_view(media).substr(slash + 1);
  // The size check refuses a bare "+json" subtype, which has no name before the suffix.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

HttpResponse authorization_server_metadata(const AppState& state) {
  const auto& config = state.config;
  Json doc = Json::object();
  doc["issuer"] = config.public_base_url;
  doc["authorization_endpoint"] = config.public_url("authorize");
  doc["token_endpoint"] = config.public_url("token");
  doc["registration_endpoint"] = config.public_url("register");
  doc["response_types_supported"] = Json::array({"code"});
  doc["grant_types_supported"] = Json::array({"authorization_code", "refresh_token"});
  doc["code_challenge_methods_supported"] = Json::array({"S256"});
  // Clients are public: /token authenticates none and reads no secret, so
  // "none" is the only method a client may be told to use.
  doc["token_endpoint_auth_methods_supported"] = Json::array({"none"});
  doc["scopes_supported"] = Json::array({"offline_access"});
  return json_answer(http::status::ok, compact(doc));
}

HttpResponse protected_resource_metadata(const AppState& state) {
  Json doc = Json::object();
  doc["resource"] = state.config.public_base_url;
  doc["authorization_servers"] = Json::array({state.config.public_base_url});
  doc["bearer_methods_supported"] = Json::array({"header"});
  doc["scopes_supported"] = Json::array({"offline_access"});
  return json_answer(http::status::ok, compact(doc));
}

HttpResponse register_client(const AppState& state, const HttpRequest& request) {
  auto content_type = request.find(http::field::content_type);
  if (content_type == request.end() ||
      !is_json_content_type(std::string_view(content_type->value().data(), content_type->value().size()))) {
    return text_response(http::status::unsupported_media_type,
                         "Expected request with `Content-Type: application/json`");
  }
  // The body's syntax is checked without building it.
  try {
    // This pass separates the two failures: text that is not JSON gets 400 here, while JSON of the
    // wrong shape gets 422 from the decode below.
    velmora::codec::TextReader syntax(request.body());
    syntax.skip_value();
    syntax.finish();
  } catch (const velmora::codec::DecodeError& e) {
    return text_response(http::status::bad_request,
                         fmt::format("Failed to parse the request body as JSON: {}", velmora::message_of(e)));
  }
  RegisterRequest body;
  try {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::client_registration);
    body = velmora::codec::decode<RegisterRequest>(request.body());
  } catch (const velmora::codec::DecodeError& e) {
    return text_response(
        http::status::unprocessable_entity,
        fmt::format("Failed to deserialize the JSON body into the target type: {}", velmora::message_of(e)));
  }

  // These checks run before any URI is examined, so an empty or oversized list is refused as a
  // whole.
  if (body.redirect_uris.empty()) {
    return oauth_json_error(http::status::bad_request, "invalid_redirect_uri",
                            "at least one redirect_uri is required");
  }
  if (body.redirect_uris.size() > kMaxRedirectUris) {
    // The messages spell out the bounds as numbers, so they must be changed together with
    // kMaxRedirectUris and kMaxClientNameBytes.
    return oauth_json_error(http::status::bad_request, "invalid_redirect_uri",
                            "at most 16 redirect_uris may be registered");
  }
  if (body.client_name && body.client_name->size() > kMaxClientNameBytes) {
    return oauth_json_error(http::status::bad_request, "invalid_client_metadata",
                            "client_name may be at most 256 bytes long");
  }
  // The first URI that fails refuses the whole registration and nothing is stored. The raw byte
  // bound comes first; the encoded bound of /authorize follows, so a URI that fits 2048 bytes but
  // would grow past kMaxRedirectUriEncoded once percent-encoded is still refused here rather than
  // at the first sign-in.
  for (const auto& uri : body.redirect_uris) {
    if (uri.size() > kMaxRedirectUriBytes) {
      return oauth_json_error(http::status::bad_request, "invalid_redirect_uri",
                              "a redirect_uri may be at most 2048 bytes long");
    }
    if (auto why = redirect_uri_too_long(uri)) {
      return oauth_json_error(http::status::bad_request, "invalid_redirect_uri", *why);
    }
    if (!is_plain_redirect_text(uri)) {
      return oauth_json_error(http::status::bad_request, "invalid_redirect_uri",
                              "a redirect_uri may not hold a control character, a space or a fragment");
    }
    if (!is_allowed_redirect(uri)) {
      return oauth_json_error(http::status::bad_request, "invalid_redirect_uri",
                              "redirect_uri is not an allowed callback (Claude callback or loopback)");
    }
  }

  // The client ID is a new random token. The URIs are stored as compact JSON array text, in the
  // order sent, and kMaxUnusedClients is the bound past which the store drops the oldest unused
  // client.
  const std::string client_id = crypto::generate_token();
  const Json uris(body.redirect_uris);
  try {
    db::register_oauth_client(state.db, client_id, compact(uris), body.client_name, kMaxUnusedClients);
  } catch (const std::exception& e) {
    return internal_error("registering client", e);
  }
  // A line a crowd of registrations would repeat: written at once while
  // registrations are rare, else once a second with the count of the others.
  // The name is the client's own text, shown short.
  velmora::log::Fields fields{{"client_id", client_id}};
  if (body.client_name)
    fields.emplace_back("client_name", velmora::text::client_text_shown(*body.client_name));
  velmora::log::repeated_event("registered oauth client", log_target, velmora::log::Level::info,
                               "registered oauth client", std::move(fields));

  Json answer = Json::object();
  answer["client_id"] = client_id;
  // The same JSON array that was stored is echoed, so the client sees its URIs exactly as
  // registered.
  answer["redirect_uris"] = uris;
  // A client without a name gets no "client_name" rather than null: RFC 7591
  // answers registered values only, and MCP client libraries refuse a null.
  if (body.client_name) answer["client_name"] = *body.client_name;
  // These values mirror the authorization-server metadata: no client authentication, code with
  // refresh, and code as the only response type.
  answer["token_endpoint_auth_method"] = "none";
  answer["grant_types"] = Json::array({"authorization_code", "refresh_token"});
  answer["response_types"] = Json::array({"code"});
  return json_answer(http::status::created, compact(answer));
}

}  // namespace velmora_mcp::web::oauth_as
