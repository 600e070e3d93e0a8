#include "common/error.hpp"

#include <gtest/gtest.h>

#include "common/json_reader.hpp"

namespace {

using velmora::Error;
using velmora::format_error_report;
using velmora::with_context;

std::string report_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return format_error_report(e);
  }
  return "<no error>";
}

TEST(ErrorReport, PlainMessageHasNoCausesSection) {
  EXPECT_EQ(report_of([] { throw Error("boom"); }), "boom");
}

TEST(ErrorReport, OneCauseIsIndentedWithoutNumber) {
  auto text = report_of([] { with_context("fetch article A-1", [] { throw Error("HTTP 404\nbody"); }); });
  EXPECT_EQ(text, "fetch article A-1\n\nCaused by:\n    HTTP 404\n    body");
}

TEST(ErrorReport, SeveralCausesAreNumberedFromZero) {
  auto text = report_of([] {
    with_context("create issue", [] { with_context("resolve project", [] { throw Error("a\nb"); }); });
  });
  EXPECT_EQ(text, "create issue\n\nCaused by:\n    0: resolve project\n    1: a\n       b");
}

TEST(ErrorReport, WithContextPassesValuesThrough) {
  EXPECT_EQ(with_context("x", [] { return 42; }), 42);
}

// A message that quotes a text from outside keeps every byte of it, a NUL
// included, through copies, the chain of causes and the report; `what()`
// stays a C string for code that knows no better. An exception from
// elsewhere gives its `what()`, which is all there is of it.
TEST(ErrorMessage, KeepsEveryByteWhereverItGoes) {
  std::string text = "HTTP 400: 0123456789";
  text += '\0';
  text += "after the NUL";
  const Error error(text);
  const Error copy = error;
  EXPECT_EQ(velmora::message_of(copy), text);
  EXPECT_EQ(std::string(copy.what()), "HTTP 400: 0123456789");
  EXPECT_EQ(velmora::message_of(velmora::codec::DecodeError(text)), text);
  EXPECT_EQ(velmora::message_of(std::runtime_error(text)), "HTTP 400: 0123456789");

  const auto chain = velmora::error_chain(std::make_exception_ptr(error));
  EXPECT_EQ(chain, std::vector<std::string>{text});
  EXPECT_EQ(report_of([&] { with_context("read issue A-1", [&] { throw error; }); }),
            "read issue A-1\n\nCaused by:\n    " + text);
}

TEST(ErrorChain, FindsTypedErrorInsideContext) {
  try {
    with_context("outer", [] { throw velmora::UsageError("bad"); });
  } catch (const std::exception& e) {
    ASSERT_NE(velmora::find_in_chain<velmora::UsageError>(e), nullptr);
  }
}

}  // namespace
