#pragma once
// The tracker client's failure: a status answer, an undecodable body, or a
// request that got no (complete) answer.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velmora_client::client {

// An error message quotes at most this many bytes of a tracker's answer: an
// error page can be megabytes of HTML.
inline constexpr std::size_t kQuotedBodyLimit = 2048;

// The bytes of an error answer's body the client keeps to quote it: the
// quote's, and the one after them, which tells whether the quote's last
// character is whole. The rest is only counted.
inline constexpr std::size_t kQuotedBodyKept = kQuotedBodyLimit + 1;

// A log line quotes at most this many bytes of a tracker's answer: beside
// an error page, the answer may echo what a caller sent (an ID, a text)
// whole, and a log line repeats no caller's value past a few hundred bytes.
inline constexpr std::size_t kLoggedBodyLimit = 256;

// A URL in an error message or a log line is shown by its first bytes only:
// its path and query carry values a caller chose (an id, a search), which
// can be far longer than anyone reads.
inline constexpr std::size_t kShownUrlLimit = 512;

// The URL for an error message or a log line: `redact_url`, cut to
// kShownUrlLimit bytes on a character boundary with the number of bytes left
// out (`velmora::text::clip_utf8`).
std::string shown_url(std::string_view url);

class ClientError : public velmora::Error, public std::nested_exception {
 public:
  enum class Kind { Status, Decode, Transport };

  // "HTTP {status} from {url}: {quote}" (`quoted_body` of
  // kQuotedBodyLimit bytes), where `body` is the start of the body as the
  // tracker sent it, bytes untouched, and `body_cut` the bytes it sent past
  // them. No cause.
  static ClientError make_status(std::uint16_t status, std::string url, std::string body,
                                 std::size_t body_cut = 0);
  // A change answered with a redirect, which is not followed: "HTTP {status}
  // from {url}: redirected to {location}; the redirect of a change is not
  // followed". Kind Status. No cause.
  static ClientError make_redirect(std::uint16_t status, std::string url, std::string_view location,
                                   std::string body);
  // "decode response from {url}: {decode_failure_text(...)}", with `cause`
  // nested.
  static ClientError make_decode(std::string url, std::exception_ptr cause, std::string_view body,
                                 const std::optional<std::string>& content_type);
  // "transport error to {url}: {cause}", with `cause` nested.
  static ClientError make_transport(std::string url, std::exception_ptr cause);

  Kind kind;
  // The HTTP status code; 0 unless kind is Status.
  std::uint16_t status = 0;
  // The full request URL. Messages show it with any user:password redacted.
  std::string url;
  // The start of the response body as text (lossy UTF-8); empty unless
  // Status. Made of the bytes the client kept to quote it: from the
  // tracker's answers, at most kQuotedBodyKept.
  std::string body;
  // The bytes of the body the tracker sent past those kept: the quote's
  // count is these and those kept past the quote, in the tracker's bytes.
  std::size_t body_cut = 0;

  // The nested cause (DecodeError or transport failure), null for Status.
  std::exception_ptr cause() const { return nested_ptr(); }

  // "Status { status: 404, url: \"...\", body: \"...\" }" and the like.
  std::string debug_string() const;

  // The message for a log line: a status answer's body quoted to
  // kLoggedBodyLimit bytes (`quoted_body`); other kinds' messages quote no
  // body.
  std::string logged() const;

  // The start of the body as the tracker sent it: at most `limit` of its
  // bytes, cut on a character boundary, as text (lossy UTF-8), then "… (N
  // more bytes)" when N > 0: every byte the tracker sent past the quote.
  std::string quoted_body(std::size_t limit) const;

 private:
  ClientError(Kind kind, std::string message, std::exception_ptr cause);
  // Its message quotes `body` (a status answer, not a redirect).
  bool quotes_body_ = false;
  // The bytes `body` was made from, as the tracker sent them: a quote is
  // cut and counted in these.
  std::string sent_;
};

const char* kind_name(ClientError::Kind kind);

// Why an answer from `url` that was to be JSON could not be decoded: for a
// body that starts as JSON does, the decoder's message (`cause`); otherwise
// plainly what came instead: "the server at {origin} answered with an HTML
// page instead of JSON (is the URL the tracker's?)", "... with an empty body
// instead of JSON" or "... with something other than JSON ({cause}; is the
// URL the tracker's?)".
std::string decode_failure_text(std::string_view url, const std::exception_ptr& cause, std::string_view body,
                                const std::optional<std::string>& content_type);

// Whether an answer is an HTML page: by its Content-Type when it has one
// ("text/html" after leading white space, ASCII case folded), else by the
// first 64 body bytes ("<!doctype html" or "<html" after leading white space).
bool response_is_html(const std::optional<std::string>& content_type, std::string_view body);

}  // namespace velmora_client::client
