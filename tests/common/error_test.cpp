#include "common/error.hpp"

#include <gtest/gtest.h>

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

TEST(ErrorChain, FindsTypedErrorInsideContext) {
  try {
    with_context("outer", [] { throw velmora::UsageError("bad"); });
  } catch (const std::exception& e) {
    ASSERT_NE(velmora::find_in_chain<velmora::UsageError>(e), nullptr);
  }
}

}  // namespace
