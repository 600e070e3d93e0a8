#include "velmora_mcp/web/server/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>

#include "common/memory_account.hpp"
#include "common/text.hpp"
#include "velmora_mcp/web/limits.hpp"
#include "velmora_mcp/web/server/router.hpp"

namespace velmora_mcp::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A large body is read in pieces of this size.
constexpr std::size_t kLargeBody = 64 * 1024;

HttpResponse malformed_request() {
  return text_response(http::status::bad_request, "Bad Request");
}

// Whether a body failed to read because it is not well framed (a chunk that
// does not parse, ...), rather than because its connection failed or ended.
// How a head ends when its connection fails or ends: as Beast's reader, the
// end before any byte ends the stream; inside a head, it cuts the message
// short.
beast::error_code at_end(Parser& parser, const beast::error_code& ec) {
  if (ec != asio::error::eof) return ec;
  if (!parser.got_some()) return http::error::end_of_stream;
  beast::error_code at_eof;
  parser.put_eof(at_eof);
  return at_eof;
}

bool is_malformed(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// What the parser allocates, net of what it frees, while it takes pieces of
// a head: its copy of the request line and the fields.
class Copied final : public velmora::memory::Account {
 public:
  velmora::memory::Taken take(std::size_t bytes, bool) override {
    bytes_ += bytes;
    return velmora::memory::Taken::granted;
  }
  void give_back(std::size_t bytes) noexcept override { bytes_ -= std::min(bytes, bytes_); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// Bytes that have arrived on the connection and not been read yet.
std::size_t readable(beast::tcp_stream& stream) {
  beast::error_code ec;
  const std::size_t n = stream.socket().available(ec);
  return ec ? 0 : n;
}

// The buffer with exactly `capacity` bytes of room, its bytes kept.
void resize_exactly(beast::flat_buffer& buffer, std::size_t capacity) {
  beast::flat_buffer resized;
  resized.reserve(capacity);
  resized.commit(asio::buffer_copy(resized.prepare(buffer.size()), buffer.data()));
  buffer = std::move(resized);
}

}  // namespace

bool expects_continue(const http::fields& head) {
  auto it = head.find(http::field::expect);
  return it != head.end() && velmora::text::iequals_ascii(velmora::text::trim(it->value()), "100-continue");
}

std::optional<HttpResponse> body_refusal(BodyRead read) {
  switch (read) {
    case BodyRead::read:
      break;
    case BodyRead::too_large:
      return text_response(http::status::payload_too_large,
                           "Failed to buffer the request body: length limit exceeded");
    case BodyRead::busy: {
      auto res = text_response(http::status::service_unavailable,
                               "Too many request bodies are being received; retry later");
      res.set(http::field::retry_after, std::to_string(kBusyRetryAfter.count()));
      return res;
    }
    case BodyRead::malformed:
      return malformed_request();
  }
  return std::nullopt;
}

std::optional<HttpResponse> head_refusal(const beast::error_code& ec) {
  if (ec == asio::error::no_buffer_space) {
    auto res =
        text_response(http::status::service_unavailable, "Too many requests are being received; retry later");
    res.set(http::field::retry_after, std::to_string(kBusyRetryAfter.count()));
    return res;
  }
  if (ec == http::error::header_limit) {
    return text_response(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
  }
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  return malformed_request();
}

std::optional<HttpResponse> framing_refusal(const Parser& parser, const http::fields& head) {
  // RFC 9112 6.3: a request whose Transfer-Encoding does not end in chunked
  // (or names chunked twice) has no length that can be trusted: what the
  // client meant as its body would be read as the next request.
  if (head.count(http::field::transfer_encoding) > 0 && !parser.chunked()) return malformed_request();
  // RFC 9112 3.2: which of two hosts the request is for cannot be told.
  if (head.count(http::field::host) > 1) return malformed_request();
  return std::nullopt;
}

asio::awaitable<beast::error_code> read_head(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             Parser& parser, const std::function<void()>& heard,
                                             const HeadHold& hold) {
  Copied copied;
  // Bytes of the head the parser has taken (and copied).
  std::size_t taken = 0;
  auto holds = [&] { return buffer.capacity() + copied.bytes(); };
  for (;;) {
    if (buffer.size() > 0) {
      // The parser takes the request line and each whole field as they
      // come, and applies its limit only to what it has not taken: the
      // limit is what is left of the head's.
      parser.header_limit(static_cast<std::uint32_t>(kHeadLimit - std::min(taken, kHeadLimit)));
      beast::error_code ec;
      std::size_t used = 0;
      {
        velmora::memory::WorkingFor counting(&copied);
        used = parser.put(buffer.data(), ec);
      }
      buffer.consume(used);
      taken += used;
      if (ec && ec != http::error::need_more) co_return ec;
      if (!hold(holds())) co_return asio::error::no_buffer_space;
      if (parser.is_header_done()) co_return beast::error_code{};
      if (!ec && used > 0) continue;
    }
    std::size_t ready = readable(stream);
    // While the client sends nothing, the head holds little more than what
    // came of it; a connection between requests holds no buffer at all.
    if (ready == 0 && buffer.capacity() > 2 * buffer.size()) {
      buffer.shrink_to_fit();
      hold(holds());
    }
    if (buffer.capacity() > buffer.size()) {
      auto [ec, n] =
          co_await stream.async_read_some(buffer.prepare(buffer.capacity() - buffer.size()), use_tuple);
      buffer.commit(n);
      if (ec) co_return at_end(parser, ec);
      heard();
      continue;
    }
    // No room: the next byte is awaited without any, and room is made for
    // what has arrived then, doubling so that a head sent in small pieces
    // is copied a few times at most, never past the limit.
    std::optional<char> first;
    if (ready == 0) {
      char byte = 0;
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(&byte, 1), use_tuple);
      if (ec) co_return at_end(parser, ec);
      heard();
      first = byte;
      ready = 1 + readable(stream);
    }
    if (buffer.size() >= kHeadLimit) co_return http::error::header_limit;
    const std::size_t want = std::min(ready, kHeadLimit - buffer.size());
    const std::size_t capacity = std::min(kHeadLimit, std::max(buffer.size() + want, 2 * buffer.capacity()));
    if (!hold(capacity + copied.bytes())) co_return asio::error::no_buffer_space;
    resize_exactly(buffer, capacity);
    if (first) {
      *static_cast<char*>(buffer.prepare(1).data()) = *first;
      buffer.commit(1);
    }
  }
}

asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                    std::size_t limit, std::chrono::seconds timeout, BodyHold& hold,
                                    const std::function<void()>& heard, const InterimWriter& write_interim) {
  if (parser.is_done()) co_return BodyRead::read;
  const auto length = parser.content_length();
  if (length && *length > limit) co_return BodyRead::too_large;
  parser.body_limit(limit);
  if (write_interim) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_interim(kContinue)) {
      // The share ending the body cancels the write: it is answered as a
      // body ended at any other moment.
      if (hold.ended()) co_return BodyRead::busy;
      throw beast::system_error(asio::error::connection_reset);
    }
  }
  heard();
  stream.expires_after(timeout);
  // The head's buffer goes back while the body is awaited: a body that
  // stalls holds no more than what came of it (what arrived with the head
  // stays, in a buffer of its size).
  buffer.shrink_to_fit();
  // The body holds its share piece by piece, as its bytes arrive.
  std::size_t arrived = 0;
  while (!parser.is_done()) {
    if (hold.ended()) co_return BodyRead::busy;
    // A large body is read in larger pieces once its bytes fill the
    // buffer: the buffer grows with what arrives, never with what the head
    // announces.
    if (buffer.size() == 0 && arrived >= buffer.capacity() && buffer.capacity() < kLargeBody) {
      buffer.reserve(std::min(std::max<std::size_t>(2 * buffer.capacity(), 512), kLargeBody));
    }
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (ec == http::error::body_limit) co_return BodyRead::too_large;
    if (ec && hold.ended()) co_return BodyRead::busy;
    if (ec && is_malformed(ec)) co_return BodyRead::malformed;
    if (ec) throw beast::system_error(ec);
    arrived += n;
    if (!hold.hold(parser.is_done() ? parser.get().body().size() : arrived)) co_return BodyRead::busy;
    if (!parser.is_done()) heard();
  }
  hold.read_whole();
  co_return BodyRead::read;
}

}  // namespace velmora_mcp::web
