// The request body whose memory grows with what has arrived: an announced
// length reserves nothing, a body read in any pieces parses to its exact
// bytes (with a length or chunked), and the parser's body limit holds.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora_mcp/web/server/arriving_body.hpp"

namespace velmora_mcp::web {
namespace {

namespace http = boost::beast::http;
using Parser = http::request_parser<ArrivingBody>;
constexpr std::size_t kMiB = 1024 * 1024;

// Feeds `bytes` to the parser as a connection would deliver them, `step`
// bytes at a time; the parser's first error, if any.
boost::beast::error_code feed(Parser& parser, std::string_view bytes, std::size_t step) {
  std::string pending;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    pending.append(bytes.substr(at, step));
    // The parser takes what it can of what has come, as a read loop gives it.
    for (;;) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return ec;
      if (used == 0 || pending.empty() || parser.is_done()) break;
    }
  }
  return {};
}

// A body with no two neighbouring pieces alike, so a piece out of place shows.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

std::string chunked(std::string_view body, std::size_t chunk) {
  std::string out;
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const auto part = body.substr(at, chunk);
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out.append(size).append(part).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

TEST(ArrivingBody, AnAnnouncedLengthReservesAtMostOnePiece) {
  http::request_header<> head;
  std::string body;
  ArrivingBody::reader reader(head, body);
  boost::beast::error_code ec;
  reader.init(std::uint64_t{30 * kMiB}, ec);
  ASSERT_FALSE(ec) << ec.message();
  reader.put(boost::asio::buffer(std::string_view("{")), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(reader.arrived(), 1u);
  EXPECT_LE(reader.capacity(), ArrivingBody::kPiece + 1024);

  // Another piece of bytes takes about another piece of memory.
  reader.put(boost::asio::buffer(std::string(ArrivingBody::kPiece, 'x')), ec);
  EXPECT_LE(reader.capacity(), 2 * ArrivingBody::kPiece + 1024);
  reader.finish(ec);
  EXPECT_EQ(body.size(), ArrivingBody::kPiece + 1);
  EXPECT_EQ(body.capacity(), body.size());
}

// A chunked body has no announced length (the parser gives none, whatever
// its chunks announce): its first byte takes next to nothing.
TEST(ArrivingBody, AChunkedBodysFirstByteReservesNothing) {
  http::request_header<> head;
  std::string body;
  ArrivingBody::reader reader(head, body);
  boost::beast::error_code ec;
  reader.init(boost::none, ec);
  reader.put(boost::asio::buffer(std::string_view("{")), ec);
  EXPECT_LE(reader.capacity(), 1024u);
}

struct Framing {
  const char* name;
  std::size_t size;  // of the body
  bool chunked;
  std::size_t chunk;  // when chunked
  std::size_t step;   // bytes per read
};

TEST(ArrivingBody, ABodyReadInPiecesParsesToItsExactBytes) {
  const Framing cases[] = {
      {"empty", 0, false, 0, 1},
      {"one byte at a time", 1000, false, 0, 1},
      {"smaller than a piece", 5000, false, 0, 333},
      {"exactly a piece", ArrivingBody::kPiece, false, 0, 4096},
      {"pieces and a bit", 3 * ArrivingBody::kPiece + 17, false, 0, 7001},
      {"reads larger than a piece", 5 * ArrivingBody::kPiece + 1, false, 0, 200'000},
      {"chunked, small chunks", 100'000, true, 1000, 1500},
      {"chunked, chunks across pieces", 300'000, true, 70'000, 65'536},
      {"chunked, one byte at a time", 3000, true, 700, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = patterned(c.size);
    std::string request = "POST /register HTTP/1.1\r\nHost: a\r\n";
    request += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, c.chunk)
                         : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Parser parser;
    parser.body_limit(kMiB);
    ASSERT_FALSE(feed(parser, request, c.step));
    ASSERT_TRUE(parser.is_done());
    EXPECT_TRUE(parser.get().body() == body) << parser.get().body().size() << " bytes of " << body.size();

    // A handler's request takes the head and the body as they are.
    http::request<http::string_body> handed(std::move(parser.get().base()), std::move(parser.get().body()));
    EXPECT_EQ(handed.target(), "/register");
    EXPECT_EQ(handed.body().size(), body.size());
  }
}

TEST(ArrivingBody, TheParsersBodyLimitHolds) {
  const std::string body = patterned(1001);
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"announced", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" + body},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parser parser;
    parser.body_limit(1000);
    EXPECT_EQ(feed(parser, c.request, 100), http::error::body_limit);
    EXPECT_FALSE(parser.is_done());
  }
  Parser within;
  within.body_limit(1001);
  EXPECT_FALSE(feed(within, cases[1].request, 100));
  EXPECT_TRUE(within.is_done());
}

}  // namespace
}  // namespace velmora_mcp::web
