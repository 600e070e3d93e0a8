#pragma once
// URL helpers of the tracker client.

#include <string>
#include <string_view>

namespace velmora_client::client {

// Makes an attachment link given by the tracker absolute against the
// instance's base URL:
// - a link starting with "http://" or "https://" (lower case) is kept;
// - otherwise the link, as a path starting with "/", goes after the base
//   URL's origin; when it does not already start with the base URL's path
//   (trailing slashes removed) that path is put in front.
// A base URL that is not an http(s) URL is used as text: base + path.
// The link is never escaped or normalised.
std::string resolve_youtrack_url(std::string_view base_url, std::string_view link);

// "scheme://host[:port]" of an http(s) URL (the port only when it is not the
// scheme's default, never a user name or password); any other text is
// returned without its user name and password (see `redact_url`).
std::string display_origin(std::string_view url);

// The URL for display: a user name and password before the host are replaced
// by "***" ("https://***@host/x"). Text without "scheme://" is returned as is.
std::string redact_url(std::string_view url);

}  // namespace velmora_client::client
