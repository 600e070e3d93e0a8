/*
 * Implements the error chain: a Failure keeps its message in one shared string, throw_caused nests
 * a cause built from text, and collect walks nested exceptions by rethrowing each in turn, giving
 * the list that error_chain returns and format_error_report lays out.
 */
#include "common/error.hpp"

#include <system_error>

#include <fmt/format.h>

namespace velmora {
namespace {

void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(message_of(e));
  auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  // A nested_exception made with no exception in flight holds a null pointer, which ends the chain
  // here.
  if (nested == nullptr || nested->nested_ptr() == nullptr) return;
  try {
    std::rethrow_exception(nested->nested_ptr());
  } catch (const std::exception& inner) {
    collect(inner, out);
  } catch (...) {
    // A cause that is not a std::exception has no message, so it is named and ends the chain.
    out.emplace_back("unknown error");
  }
}

// Appends `message` with every continuation line indented by `indent`.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

// The standard exception keeps no text of its own: the message is kept once,
// here, and `what()` reads it.
Failure::Failure(std::string message)
    : std::runtime_error(""), message_(std::make_shared<const std::string>(std::move(message))) {}

Failure::~Failure() = default;

std::string_view message_of(const std::exception& e) noexcept {
  if (const auto* failure = dynamic_cast<const Failure*>(&e)) return failure->message();
  return e.what();
}

Error os_error(int err) {
  return Error(std::system_category().message(err) + " (os error " + std::to_string(err) + ")");
}

void throw_caused(std::string message, std::string cause) {
  try {
    // The cause is thrown first so that throw_with_nested, called inside the catch, captures it as
    // the nested exception.
    throw Error(std::move(cause));
  } catch (...) {
    std::throw_with_nested(Error(std::move(message)));
  }
}

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out;
  collect(e, out);
  return out;
}

std::vector<std::string> error_chain(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return error_chain(e);
  } catch (...) {
    return {"unknown error"};
  }
}

std::string format_error_report(const std::exception& e) {
  auto chain = error_chain(e);
  std::string out;
  append_indented(out, chain.front(), "");
  if (chain.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain.size() == 2) {
    out += "\n    ";
    append_indented(out, chain[1], "    ");
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // With three messages the report is "top\n\nCaused by:\n    0: a\n    1: b"; the number is
    // right-aligned in five columns, so with ": " it takes seven, the width of the continuation
    // indent.
    out += fmt::format("\n{:>5}: ", i - 1);
    append_indented(out, chain[i], "       ");
  }
  return out;
}

}  // namespace velmora
