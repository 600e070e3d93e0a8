#pragma once
// Structured logging: events with a target, a level, a message and named
// fields, written to stderr as text lines or (LOG_FORMAT=json) JSON lines.
//
// Spans are scoped objects. A `Span` pushes itself on the current thread's
// span stack for its lifetime; events emitted on that thread carry it. Code
// that hops threads (the HTTP service) captures `current_spans()` and re-enters
// them with `SpanScope` on the worker.
//
// Never pass a token, password, cookie, code or request body as a field.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmora::log {

// The target of the MCP web service's HTTP request log (one event per
// request). `vel` gives it its own level, like `vel` and `velmora_mcp`.
inline constexpr std::string_view http_request_target = "velmora_http";

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string key;
  Value value;

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Field(std::string k, I v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

using Fields = std::vector<Field>;

// A parsed filter: a default level plus per-target levels. A directive for a
// target also covers its sub-targets ("velmora_client" covers
// "velmora_client::client"); the longest matching target wins.
struct Filter {
  Level default_level = Level::off;
  std::vector<std::pair<std::string, Level>> directives;

  Level level_for(std::string_view target) const;
};

// Parses a filter in spdlog's SPDLOG_LEVEL syntax ("info,vel=debug").
// Level names: trace, debug, info, warn, warning, err, error, critical, off.
// Returns nullopt for any malformed text (spdlog itself would silently turn
// an unknown level into "off").
std::optional<Filter> parse_filter(std::string_view text);

enum class Format { text, json };

struct Config {
  Filter filter;
  Format format = Format::text;
  bool color = false;
};

// Installs the process-wide configuration. Safe to call again (tests).
void configure(const Config& config);

// The current configuration (the default logs nothing).
const Config& config();

bool enabled(std::string_view target, Level level);

void event(std::string_view target, Level level, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(target, Level::trace, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(target, Level::debug, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(target, Level::info, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(target, Level::warn, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(target, Level::error, message, std::move(fields));
}

struct SpanData {
  std::string name;
  Fields fields;
};
using SpanStack = std::vector<std::shared_ptr<SpanData>>;

// An event held back as a repeat: what its line is written from, with a
// copy of the spans open where it happened.
struct HeldEvent {
  std::string target;
  Level level = Level::info;
  std::string message;
  Fields fields;
  SpanStack spans;
};

// Repeats of a kind of event, let through at most once a window per key:
// the first at once; those that follow within its window are counted and
// the last of them kept; once the window has ended, the next event of the
// key, or else `due`, writes one with the count of those held back before
// it.
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Repeats(Clock::duration window = std::chrono::seconds(1)) : window_(window) {}

  // Whether the event of `key` at `now` is written: then the number of
  // events of its key held back before it. Else nullopt: it is held back,
  // and `event` is moved into the key's last.
  std::optional<std::uint64_t> admit(std::string_view key, Clock::time_point now, HeldEvent& event);
  std::optional<std::uint64_t> admit(std::string_view key, Clock::time_point now) {
    HeldEvent none;
    return admit(key, now, none);
  }

  // The last event held back of each key whose window had ended by `now`,
  // with the number held back before it; each such key's window starts
  // anew at `now`.
  std::vector<std::pair<HeldEvent, std::uint64_t>> due(Clock::time_point now);

  // The last event held back of every key, whatever its window, with the
  // number held back before it; every key is forgotten, so that the next
  // event of each is written at once.
  std::vector<std::pair<HeldEvent, std::uint64_t>> end();

 private:
  struct Kind {
    Clock::time_point written;
    std::uint64_t held = 0;
    HeldEvent last;
  };
  const Clock::duration window_;
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

// The kind of a repeated event, as the service names it in its own code.
// The constructor is consteval, so only a string literal can make a key:
// no client's text ever becomes one, and since `Repeats` keeps every key it
// has seen, the keys stay as few as the service's own texts. A kind may be
// told apart by a number the service chose (an HTTP status it answered).
class RepeatKey {
 public:
  template <std::size_t N>
  consteval RepeatKey(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT(google-explicit-constructor)

  // Whether the key was made while compiling, as every key is: a key made
  // where the program runs could come from text the program read.
  constexpr bool made_while_compiling() const { return made_while_compiling_; }

  constexpr RepeatKey numbered(std::uint16_t number) const {
    RepeatKey out = *this;
    out.number_ = number;
    return out;
  }
  constexpr std::string_view text() const { return text_; }
  constexpr std::optional<std::uint16_t> number() const { return number_; }

 private:
  std::string_view text_;
  std::optional<std::uint16_t> number_;
  bool made_while_compiling_ = std::is_constant_evaluated();
};

// An event that a crowd repeats (a refusal per request): as event(), but
// those of the same `key` within a second of the last written are only
// counted, and the next written carries their count in the field
// `repeated`.
void repeated_event(RepeatKey key, std::string_view target, Level level, std::string_view message,
                    Fields fields = {});

// Writes the repeated events held back whose second has ended, each the
// last of its key with the count of the others (a crowd's last second is
// written though no event follows it). A service calls it once a second.
void write_repeats(Repeats::Clock::time_point now = Repeats::Clock::now());

// Writes every repeated event held back, whatever its second, and starts the
// counts afresh: a service calls it when it stops, and a service started
// after it in the same process writes the first event of each kind at once.
void end_repeats();

// The spans open on this thread, outermost first.
SpanStack current_spans();

// Opens a span on this thread for the object's lifetime.
class Span {
 public:
  Span(std::string name, Fields fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  // Adds or replaces a field of the open span.
  void record(Field field);

 private:
  std::shared_ptr<SpanData> data_;
};

// Re-enters a captured span stack on this thread for the object's lifetime.
class SpanScope {
 public:
  explicit SpanScope(SpanStack spans);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  SpanStack saved_;
};

// Where lines go (stderr by default); tests capture them.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);

}  // namespace velmora::log
