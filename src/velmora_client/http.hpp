#pragma once
// The one outbound HTTP layer: every request vel sends goes through `Transport`
// (the tracker client, the package-registry reads of `version`). It owns the
// libcurl handles and keeps the rules of what goes on the wire in one place:
// - http and https only, checked on the URL as libcurl will read it;
// - a header value (or an upload's file name or type) holding a control byte
//   fails the request before anything is sent;
// - an empty "Expect:" header, so large bodies are not held back waiting for
//   a "100 Continue" that some servers never send;
// - the bearer token only goes to its own origin (scheme, host, port), never
//   on a redirected request: redirects are followed here, not by libcurl;
// - a change (any method but GET) gets a fresh connection: libcurl silently
//   resends a request whose reused connection died, and a change must go out
//   at most once; it never follows a redirect;
// - time limits for the whole request, for connecting and for a transfer
//   that stalls, and the retry of GETs;
// - an optional bound on an answer's bytes, counted as they arrive, and,
//   for an answer that must not be lost, a read where memory is never
//   refused (within that bound);
// - a JSON list answer handed on element by element as it arrives, for
//   work that weighs each element and keeps few (`Request::elements`);
// - optionally, an error answer's body (a final status other than 2xx)
//   kept only as far as it is quoted, as it came, and counted past that;
// - nothing thrown inside libcurl's callbacks crosses its C frames: an
//   exception there (an allocation that the thread's memory account refuses)
//   ends the transfer and is rethrown once libcurl has returned;
// - the memory account of the work a request is sent for hears, before it
//   goes out, that the work has sent a request and, for a change, that it
//   may now have had an effect outside the process (a read has none); and,
//   for a change, the status of its answer as soon as the status line comes,
//   before any of its body is read.
//
// Synchronous and thread-safe: easy handles are pooled, and one share handle
// per `Transport` shares connections, DNS and TLS sessions (with locks).
// Never logs headers or bodies: they carry tokens and codes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora_client/array_elements.hpp"
#include "velmora_client/json_rows.hpp"

namespace velmora_client::http {

// Initialises libcurl once per process and ignores SIGPIPE. `main` calls it
// before any thread starts; `Transport` calls it too, so forgetting is
// harmless. Throws velmora::InvariantError when libcurl cannot be initialised.
void global_init();

// Ends every request in progress (within about a second) and fails every
// later one at once with "the process is shutting down": for a service about
// to exit, so that no thread stays waiting on a peer. Thread-safe; there is no
// way back.
void abort_all_requests();

// Open connections a `Transport` (with those made from it) keeps for reuse
// once their requests have ended. Connections in use come on top: one per
// request in progress.
inline constexpr long kKeptConnections = 64;

enum class Method { Get, Post, Delete };

struct Limits {
  // From connecting to the last body byte, across every redirect followed,
  // less the time the thread waits for memory room while it stores the
  // answer (see velmora::memory::time_waited). Checked about once a second.
  std::optional<std::chrono::milliseconds> total;
  std::optional<std::chrono::milliseconds> connect;
  // A transfer below one byte per second for this long is abandoned
  // (rounded up to whole seconds).
  std::optional<std::chrono::milliseconds> stall;
};

// One file sent as the multipart part named "file", built in memory. libcurl
// reads the part straight from `bytes`: no copy of the file is made to send it.
struct MultipartFile {
  std::string bytes;
  std::string file_name;
  std::string content_type;  // empty: libcurl's default
};

// The most bytes of an answer's body that are taken in. Past it the
// transfer stops (an announced Content-Length past it stops it before the
// body) and the response carries `body_too_large`. Within it, the body's
// buffer is sized once from an announced Content-Length and never grows
// past the bound.
struct BodyBound {
  std::size_t bytes = 0;
  // The answer is read where the memory account of the work never refuses
  // it: for an answer that must not be lost once its server has acted on
  // the request (a token the server rotated as it answered). Only a bound
  // says so, because what is taken without refusal must have one.
  bool never_refused = false;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as given, in order, after the Authorization header.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;      // a POST body, sent from here (not copied)
  const MultipartFile* file = nullptr;  // or a multipart POST body
  bool follow_redirects = false;        // GET only
  // A POST that changes nothing the work it is sent for is about (a token
  // request to an identity provider): once it is sent, the work still may
  // fail as if it had changed nothing (see `velmora::memory::note_committed`).
  bool changes_nothing = false;
  Limits limits;
  // The most bytes of the answer's body that are taken in; none: no bound.
  std::optional<BodyBound> max_body;
  // A JSON answer clipped as it arrives; null (and with `max_body`) the
  // body is taken as it comes.
  AnswerClip* clip = nullptr;
  // A 2xx answer that is a JSON list is handed on here element by element
  // as it arrives (`ArrayElements`), and none of it is kept; of a 2xx
  // answer that is not one, only what tells what came instead is kept in
  // the body, and the reader's words for it in `Response::elements_fault`.
  // Not with `max_body` or `clip`. A fault of the list (not of an element)
  // is thrown as a `velmora::codec::DecodeError` once the transfer has
  // ended; a transfer that breaks off is a failure of its own (`error`).
  ElementSink* elements = nullptr;
  // The body of an answer whose final status is not a success (a 3xx not
  // followed included) is an error to quote, not data: with this set, its
  // first `quoted_error_bytes` bytes are kept as they came, every byte is
  // counted (`Response::body_received`) and no more is held. Neither
  // `max_body` nor `clip` applies to such a body, and what it holds is
  // taken where memory is never refused (this is its bound). The status
  // line comes before the body, so each answer is taken in the way its
  // status says; a redirect followed or a 1xx starts over. None: an error's
  // body is taken like any other.
  std::optional<std::size_t> quoted_error_bytes;
  // The body of a 2xx answer is not read (a change whose answer is
  // ignored): its bytes are counted (`Response::body_received`) as they
  // arrive and none is kept. Neither `max_body` nor `clip` applies to it.
  bool success_body_dropped = false;
};

// What one request (after following redirects) produced. Network failures
// are never thrown: they come back in `error`.
struct Response {
  long status = 0;  // 0: no answer
  // The reason phrase of the final status line; empty when none was sent.
  std::string reason;
  std::string body;
  // The first Content-Type of the final answer, kept only when every byte is
  // a tab or printable ASCII.
  std::optional<std::string> content_type;
  // Why there is no answer (status 0), or why the body broke off.
  std::optional<std::string> error;
  // Where a change was redirected to (the redirect is not followed).
  std::optional<std::string> redirected_to;
  // Some of the request went out before it failed.
  bool request_sent = false;
  // The answer's body passed `Request::max_body` (`error` says so);
  // the body read so far is dropped.
  bool body_too_large = false;
  // The bytes of the final answer's body that arrived: more than `body`
  // holds when the answer was cut as it arrived (`Request::clip`) or is an
  // error whose start alone was kept (`Request::quoted_error_bytes`).
  std::size_t body_received = 0;
  // The answer was a JSON list handed on element by element
  // (`Request::elements`): `body` holds nothing of it.
  bool elements = false;
  // A whole 2xx answer to `Request::elements` that is not a list: the
  // words the reader of a list fails with on it (`ArrayElements::fault`);
  // `body` holds its start (`ArrayElements::start`).
  std::optional<std::string> elements_fault;
};

inline bool is_success(long status) {
  return status >= 200 && status <= 299;
}
inline bool is_server_error(long status) {
  return status >= 500 && status <= 599;
}

// The origin "scheme://host:port" of `url` as libcurl reads it (scheme and
// host lower-cased, the scheme's default port filled in). Throws
// velmora::Error "invalid URL: ..." or "unsupported URL scheme: only http and
// https are allowed".
std::string origin_of(const std::string& url);

// A bearer token and the origin it may be sent to.
struct Bearer {
  std::string token;
  std::string origin;
};

class Transport {
 public:
  // Requests to `bearer->origin` carry "Authorization: Bearer {token}" on
  // their first hop. Throws velmora::InvariantError when libcurl cannot be
  // set up.
  explicit Transport(std::optional<Bearer> bearer = std::nullopt);

  // A transport acting with another bearer (or none) that shares this one's
  // handles and open connections, so that clients made per user and per
  // call do not each connect anew.
  Transport with_bearer(std::optional<Bearer> bearer) const;

  // Network failures come back in the response. What is thrown is what the
  // work itself failed with, also inside a libcurl callback: chiefly
  // velmora::memory::LimitExceeded when the answer does not fit the memory
  // the current account allows (the transfer is ended first).
  Response send(const Request& request) const;

  // `send`, tried up to three times (waits of 200 ms and 800 ms) while no
  // answer comes or the answer is a 5xx; the last response. A 2xx answer past
  // its bound is not tried again. For GETs only.
  Response send_with_retry(const Request& request) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::optional<Bearer> bearer_;
};

}  // namespace velmora_client::http
