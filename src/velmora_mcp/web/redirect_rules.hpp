#pragma once
// Which addresses the OAuth service sends a browser to: MCP clients' redirect
// URIs and the local return paths of a sign-in.

#include <string_view>

namespace velmora_mcp::web::oauth_as {

// True for the hosted MCP client's callback URLs (exact text) and for http
// URLs whose host, as a browser reads it, is 127.0.0.1, localhost or [::1].
bool is_allowed_redirect(std::string_view uri);

// False for a text with a control character, a space or a '#': such a
// redirect URI is never registered (a fragment may not follow a code, RFC
// 6749 3.1.2, and a control byte would reach a Location header).
bool is_plain_redirect_text(std::string_view uri);

// True when `stored_redirect_uris` (a client's JSON array of strings) holds
// `uri` byte for byte; false when the stored text is not such an array.
bool client_registered_redirect(std::string_view stored_redirect_uris, std::string_view uri);

// True for a plain path on this service: it starts with one "/", has no "//"
// start, no "://", no backslash, no control character and no encoded slash or
// backslash in its path part, so no browser can read it as another origin.
// The query may carry any percent-encoding.
bool is_safe_local_path(std::string_view path);

}  // namespace velmora_mcp::web::oauth_as
