#pragma once
// The error model shared by every library: exceptions with a chain of causes.
//
// A failure is an exception derived from std::exception. A step that wants to
// say what it was doing wraps the failure with `with_context`, which nests the
// original exception inside a new `Error` carrying the context phrase. The CLI
// prints the outermost message and then each nested cause, outermost first.
//
// A message is read with `message_of`, never through `what()`: a message may
// quote a text from outside (a tracker's error body, a name a client gave)
// with every byte it holds, a NUL among them, and `what()` is a C string,
// which ends at the first NUL.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// What the exceptions of this program derive from: a message kept whole, as
// its bytes, in one shared string that is never changed, so that copying an
// exception (which throwing and catching do) never allocates and never fails.
class Failure : public std::runtime_error {
 public:
  explicit Failure(std::string message);
  Failure(const Failure&) noexcept = default;
  Failure& operator=(const Failure&) noexcept = default;
  ~Failure() override;

  // Every byte of the message.
  std::string_view message() const noexcept { return *message_; }
  // For code that knows only std::exception: the message up to its first
  // NUL.
  const char* what() const noexcept override { return message_->c_str(); }

 private:
  std::shared_ptr<const std::string> message_;
};

// The whole message of `e`: a `Failure`'s every byte; the `what()` of an
// exception from elsewhere (the standard library's, a library's), whose
// text is all there is of it.
std::string_view message_of(const std::exception& e) noexcept;

// A plain failure with a message. Context phrases are `Error`s too.
class Error : public Failure {
 public:
  using Failure::Failure;
};

// A bad command line or argument detected after parsing; the CLI exits 2.
class UsageError : public Error {
 public:
  using Error::Error;
};

// A broken internal invariant (a runtime, logger or HTTP client that cannot be
// built). The CLI prints it and exits 101; the HTTP service fails one request.
class InvariantError : public Error {
 public:
  using Error::Error;
};

// Runs `f`; if it throws, rethrows as Error(context) with the failure nested
// inside, so the chain reads "context" -> original failure.
template <class F>
decltype(auto) with_context(std::string context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    std::throw_with_nested(Error(std::move(context)));
  }
}

// The failure of a system call with error number `err`, as
// "No such file or directory (os error 2)".
Error os_error(int err);

// Throws Error(message) with Error(cause) nested inside: a failure whose
// cause is known only as a text.
[[noreturn]] void throw_caused(std::string message, std::string cause);

// Messages of an exception and its nested causes, outermost first.
std::vector<std::string> error_chain(const std::exception& e);
std::vector<std::string> error_chain(std::exception_ptr e);

// The report text: the top message, then "\n\nCaused by:" and the causes
// (numbered when there are two or more). No "Error: " prefix, no newline.
std::string format_error_report(const std::exception& e);

// Finds the innermost-first exception of type T in the chain of `e`, or null.
template <class T>
const T* find_in_chain(const std::exception& e) {
  if (auto* hit = dynamic_cast<const T*>(&e)) return hit;
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
    if (auto p = nested->nested_ptr()) {
      try {
        std::rethrow_exception(p);
      } catch (const std::exception& inner) {
        return find_in_chain<T>(inner);
      } catch (...) {
        return nullptr;
      }
    }
  }
  return nullptr;
}

}  // namespace velmora
