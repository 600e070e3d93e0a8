/*
 * Tests ApiError: the message and debug form of each kind, how a ClientError converts into one,
 * the exception chain it exposes, the bounded text used for logging, and the client_call wrapper.
 * It also covers encoding of path segments and query values. transport_error builds a ClientError
 * whose cause is a runtime_error, so its chain has two entries.
 */
#include "velmora_client/api/errors.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/json_reader.hpp"
#include "velmora_client/api/path.hpp"

namespace {

using velmora_client::api::ApiError;
using velmora_client::client::ClientError;

ClientError transport_error() {
  return ClientError::make_transport("http://t/api/x",
                                     std::make_exception_ptr(std::runtime_error("connection refused")));
}

TEST(ApiError, MessagesOfEachKind) {
  EXPECT_STREQ(ApiError::invalid("summary is required").what(), "summary is required");
  EXPECT_STREQ(ApiError::board_not_found("Team").what(), "board 'Team' not found");
  EXPECT_STREQ(ApiError::sprint_not_found("Sprint 3", "Team").what(),
               "sprint 'Sprint 3' not found on board 'Team'");
  // Arguments are quoted in the debug form, and quotes inside them are escaped.
  EXPECT_EQ(ApiError::sprint_not_found("S", "B").debug_string(), R"(SprintNotFound("S", "B"))");
  EXPECT_EQ(ApiError::invalid("a \"b\"").debug_string(), R"(Invalid("a \"b\""))");
}

// A status failure has no cause, so its chain holds only its message. A transport failure adds its
// cause "connection refused".
TEST(ApiError, ClientFailurePassesThroughUnchangedWithItsOwnCause) {
  const ClientError status = ClientError::make_status(404, "http://t/api/issues/X-1", "{}");
  const ApiError from_status = status;
  EXPECT_EQ(from_status.kind, ApiError::Kind::Client);
  EXPECT_STREQ(from_status.what(), status.what());
  ASSERT_TRUE(from_status.client_error);
  EXPECT_EQ(from_status.client_error->status, 404);
  EXPECT_EQ(velmora::error_chain(from_status), std::vector<std::string>{status.what()});
  EXPECT_EQ(from_status.debug_string(), "Client(" + status.debug_string() + ")");

  const ClientError transport = transport_error();
  const ApiError from_transport = transport;
  EXPECT_EQ(velmora::error_chain(from_transport),
            (std::vector<std::string>{transport.what(), "connection refused"}));
}

// Building an ApiError while another exception is being handled must not capture that exception:
// nested_ptr stays null, and the transport chain still ends with its own cause rather than
// "unrelated".
TEST(ApiError, MadeInsideACatchBlockDoesNotAdoptThatException) {
  const ClientError status = ClientError::make_status(500, "http://t/api/x", "");
  const ClientError transport = transport_error();
  try {
    throw std::runtime_error("unrelated");
  } catch (...) {
    EXPECT_EQ(ApiError::invalid("m").nested_ptr(), nullptr);
    EXPECT_EQ(ApiError(status).nested_ptr(), nullptr);
    EXPECT_EQ(velmora::error_chain(ApiError(transport)).back(), "connection refused");
  }
}

// A log line shows a failure other than the tracker client's cut to 512
// bytes, with how many it left out (such a text may carry what a caller
// sent); the client's own failure as the client cuts it.
TEST(LoggedText, CutsEveryFailureToItsBound) {
  using velmora_client::api::kLoggedErrorLimit;
  using velmora_client::api::logged_text;
  // A text of exactly kLoggedErrorLimit bytes is logged unchanged. Two bytes more give the first
  // kLoggedErrorLimit bytes followed by "… (2 more bytes)".
  const std::string fits(kLoggedErrorLimit, 'a');
  // Built with += : g++ 12 misreads `std::string(n, c) + "..."` as out of
  // bounds under precompiled headers.
  std::string past = fits;
  past += "bc";
  std::string cut = fits;
  cut += "\u2026 (2 more bytes)";
  // "é" takes two bytes: the one that would end past the bound is left out whole.
  std::string split(kLoggedErrorLimit - 1, 'a');
  split += "\u00e9";
  std::string split_cut(kLoggedErrorLimit - 1, 'a');
  split_cut += "\u2026 (2 more bytes)";
  // The message is "board '" + fits + "' not found". After the 7 bytes of "board '" only
  // kLoggedErrorLimit - 7 'a's fit, leaving out 7 'a's and the 11 bytes of "' not found": 18.
  std::string board_cut = "board '";
  board_cut.append(kLoggedErrorLimit - 7, 'a');
  board_cut += "\u2026 (18 more bytes)";
  struct Case {
    const char* what;
    std::function<std::string()> logged;
    std::string expected;
  };
  // The 1000-byte body is cut by the client's own logged(), and logged_text keeps that form rather
  // than applying its own bound.
  const ClientError status = ClientError::make_status(500, "http://t/api/x", std::string(1000, 'x'));
  // A failure with no answer to quote is logged with its cause: the status
  // words of an answer ("HTTP 0 from ...") would say nothing of it.
  const ClientError decode = ClientError::make_decode(
      "http://t/api/x",
      std::make_exception_ptr(velmora::codec::DecodeError("expected `,` or `]` at line 1 column 3")), "[1 2]",
      std::nullopt);
  const Case cases[] = {
      {"a text at the bound", [&] { return logged_text(std::runtime_error(fits)); }, fits},
      {"a text past it", [&] { return logged_text(std::runtime_error(past)); }, cut},
      {"a text cut inside a character", [&] { return logged_text(std::runtime_error(split)); }, split_cut},
      {"an invalid argument", [&] { return logged_text(ApiError::invalid(past)); }, cut},
      {"a board not found", [&] { return logged_text(ApiError::board_not_found(fits)); }, board_cut},
      {"the client's failure", [&] { return logged_text(status); }, status.logged()},
      {"the client's failure as ApiError", [&] { return logged_text(ApiError(status)); }, status.logged()},
      {"a transport failure", [&] { return logged_text(ApiError(transport_error())); },
       "transport error to http://t/api/x: connection refused"},
      {"a decode failure", [&] { return logged_text(decode); },
       "decode response from http://t/api/x: expected `,` or `]` at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.logged(), c.expected);
  }
  EXPECT_LT(status.logged().size(), 1000u) << "the client cuts its answer's body";
}

// A ClientError thrown inside is rethrown as a Client ApiError that keeps the original kind. A
// return value passes through, and so does an ApiError.
TEST(ClientCall, TurnsClientErrorsIntoApiErrorsAndLetsOthersPass) {
  try {
    velmora_client::api::client_call([]() -> int { throw transport_error(); });
    ADD_FAILURE() << "no error";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, ApiError::Kind::Client);
    EXPECT_EQ(e.client_error->kind, ClientError::Kind::Transport);
  }
  EXPECT_EQ(velmora_client::api::client_call([] { return 7; }), 7);
  EXPECT_THROW(velmora_client::api::client_call([] { throw ApiError::invalid("x"); }), ApiError);
}

TEST(PathSegment, RefusesAnEmptyId) {
  try {
    velmora_client::api::encode_path_segment("");
    ADD_FAILURE() << "accepted an empty id";
  } catch (const ApiError& e) {
    EXPECT_EQ(e.kind, ApiError::Kind::Invalid);
    EXPECT_STREQ(e.what(), "an empty id cannot be used in a request path");
  }
}

// Reserved characters are percent-encoded, and "..." is allowed. A literal % is itself encoded as
// %25, so "%2E%2E" cannot later decode to a dot segment. Only "." and ".." are refused.
TEST(PathSegment, PercentEncodesAndRefusesDotSegments) {
  using velmora_client::api::encode_path_segment;
  EXPECT_EQ(encode_path_segment("PROJ-12"), "PROJ-12");
  EXPECT_EQ(encode_path_segment("a/b?c#d"), "a%2Fb%3Fc%23d");
  EXPECT_EQ(encode_path_segment("..."), "...");
  EXPECT_EQ(encode_path_segment("%2E%2E"), "%252E%252E");
  for (const char* dots : {".", ".."}) {
    try {
      encode_path_segment(dots);
      ADD_FAILURE() << "accepted " << dots;
    } catch (const ApiError& e) {
      EXPECT_EQ(e.kind, ApiError::Kind::Invalid);
      EXPECT_EQ(std::string(e.what()),
                std::string("`") + dots + "` cannot be used as an id in a request path");
    }
  }
}

// Everything outside letters, digits and -._~ is encoded, UTF-8 bytes included, with uppercase
// hex. A space becomes %20, never +, and + & = are encoded so they cannot split the query.
TEST(QueryValue, KeepsOnlyTheUnreservedSet) {
  EXPECT_EQ(velmora_client::api::encode_query_value("#Unresolved for: me"), "%23Unresolved%20for%3A%20me");
  EXPECT_EQ(velmora_client::api::encode_query_value("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(velmora_client::api::encode_query_value("\xc3\xa9t\xc3\xa9"), "%C3%A9t%C3%A9");
  EXPECT_EQ(velmora_client::api::encode_query_value("a+b&c=d"), "a%2Bb%26c%3Dd");
}

}  // namespace
