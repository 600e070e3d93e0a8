/*
 * Writes log events as single lines, either text or JSON, to a sink that can be set or to stderr.
 * An event passes only when the configured filter admits its target and level. It is rendered with
 * the calling thread's stack of open spans, and the write happens under one mutex. Repeated events
 * are throttled per key through `Repeats`: the first is written at once, later ones within the
 * window are held and counted, and `write_repeats`/`end_repeats` write out what was held.
 * `configure` swaps the settings and discards all repeat counts.
 */
#include "common/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/memory_account.hpp"
#include "common/text.hpp"

namespace velmora::log {
namespace {

// Guards the swap of config and repeats in `configure`, the sink, and each line's write, so lines
// from different threads never interleave.
std::mutex g_mutex;
Config g_config;
// Null means lines go to the stderr logger.
Sink g_sink = nullptr;
// Counts of repeated events; configuring the log anew starts them afresh.
std::unique_ptr<Repeats> g_repeats = std::make_unique<Repeats>();

// This thread's open spans, outermost first. Each event copies the pointers, so a span's later
// `record` calls show up in events that are still unwritten.
thread_local SpanStack t_spans;

// The "%v" pattern writes the line exactly as rendered, and flushing at every level sends each
// line out as soon as it is logged.
std::shared_ptr<spdlog::logger> stderr_logger() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto l = std::make_shared<spdlog::logger>("velmora", sink);
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return logger;
}

// An unknown word gives nullopt, and `parse_filter` then rejects the whole filter; "critical" is
// taken as error.
std::optional<Level> parse_level(std::string_view s) {
  if (s == "trace") return Level::trace;
  if (s == "debug") return Level::debug;
  if (s == "info") return Level::info;
  if (s == "warn" || s == "warning") return Level::warn;
  if (s == "err" || s == "error" || s == "critical") return Level::error;
  if (s == "off") return Level::off;
  return std::nullopt;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      return "OFF";
  }
  return "?";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    case Level::error:
      return "\x1b[31m";
    case Level::off:
      return "";
  }
  return "";
}

std::string timestamp() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // Microseconds are split into seconds for `gmtime_r` and a six-digit fraction: 1500000 µs gives
  // second 01 and fraction 500000.
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us % 1000000);
}

// Strings go through `lossy_utf8` before they are stored; the other alternatives convert as they
// are.
nlohmann::ordered_json to_json(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return text::lossy_utf8(x);
        } else {
          return x;
        }
      },
      v);
}

// Text lines carry outside text (tool arguments, tracker messages): its
// control characters and line separators are escaped, so that it cannot end
// the line and forge the next one, nor send terminal sequences. JSON lines
// are escaped by `escape_json_line`.
std::string to_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return text::escape_controls(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

// Each field adds " key=value" with both sides escaped; the leading space is what `render_text`
// strips for spans.
void append_fields_text(std::string& out, const Fields& fields) {
  for (const auto& f : fields) {
    out += ' ';
    out += text::escape_controls(f.key);
    out += '=';
    out += to_text(f.value);
  }
}

// Layout: timestamp, level right-aligned in five columns (coloured when asked), then each span as
// name{fields}:, then the message and fields. For example, a span "req" with id=7 yields
// "req{id=7}: " before the message.
std::string render_text(Level level, std::string_view message, const Fields& fields, const SpanStack& spans,
                        bool color) {
  std::string out = timestamp();
  out += ' ';
  auto name = level_name(level);
  if (color) out += level_color(level);
  out += fmt::format("{:>5}", name);
  if (color) out += "\x1b[0m";
  out += ' ';
  for (const auto& span : spans) {
    out += text::escape_controls(span->name);
    if (!span->fields.empty()) {
      out += '{';
      std::string inner;
      append_fields_text(inner, span->fields);
      // Drops the space `append_fields_text` put before the first field.
      out += inner.substr(1);
      out += '}';
    }
    out += ':';
  }
  if (!spans.empty()) out += ' ';
  out += text::escape_controls(message);
  append_fields_text(out, fields);
  return out;
}

nlohmann::ordered_json span_json(const SpanData& span) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = span.name;
  // The span's own name keeps the "name" key; a field of that name is not
  // repeated there.
  for (const auto& f : span.fields) {
    if (f.key != "name") j[f.key] = to_json(f.value);
  }
  return j;
}

// JSON escapes the C0 controls but writes DEL, the C1 controls and the
// line and paragraph separators as they are, and a reader that splits lines
// the Unicode way (next line, U+0085, U+2028, U+2029) would read a forged
// line after one of them. Each is written as its JSON escape instead, which
// any JSON reader reads back as the same text. Only inside a string can
// these bytes occur in a JSON text, and in the dump, which is well-formed
// UTF-8, C2 and E2 80 only ever start the characters they stand for.
std::string escape_json_line(std::string line) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  std::size_t copied = 0;
  // Bytes past the end read as 0, so a sequence cut short at the end of the line never matches.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    const auto third = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 2]) : 0;
    std::size_t len = 0;
    unsigned code = 0;
    if (byte == 0x7F) {
      len = 1;
      code = 0x7F;
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      len = 2;
      code = next;
    } else if (byte == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {
      len = 3;
      code = third == 0xA8 ? 0x2028 : 0x2029;
    }
    if (len == 0) continue;
    out.append(line, copied, i - copied);
    out += "\\u";
    // Four hex digits from the highest nibble down: 0x2028 gives "2028".
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(code >> shift) & 0x0F]);
    // Skips the rest of the matched sequence; `copied` then resumes after it.
    i += len - 1;
    copied = i + 1;
  }
  // Nothing matched, so the line is returned as it came.
  if (copied == 0) return line;
  out.append(line, copied, std::string::npos);
  return out;
}

// Fields hold the message first, then the event's fields; "span" is the innermost open span and
// "spans" lists all of them, outermost first. Bytes that are not UTF-8 are replaced when the line
// is dumped.
std::string render_json(Level level, std::string_view message, const Fields& fields, const SpanStack& spans) {
  nlohmann::ordered_json j;
  j["timestamp"] = timestamp();
  j["level"] = level_name(level);
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["message"] = text::lossy_utf8(message);
  for (const auto& field : fields) f[field.key] = to_json(field.value);
  j["fields"] = std::move(f);
  if (!spans.empty()) {
    j["span"] = span_json(*spans.back());
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& s : spans) all.push_back(span_json(*s));
    j["spans"] = std::move(all);
  }
  return escape_json_line(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

// The longest directive that covers the target wins; a name covers itself and any target that
// continues with "::". With a=debug and a::b=trace, "a::b::c" gets trace, while "a::bc" gets
// debug. Because of `>=`, a later directive of equal length overrides an earlier one.
Level Filter::level_for(std::string_view target) const {
  Level best = default_level;
  std::size_t best_len = 0;
  bool found = false;
  for (const auto& [name, level] : directives) {
    bool covers = target == name || (target.size() > name.size() && target.substr(0, name.size()) == name &&
                                     target.substr(name.size(), 2) == "::");
    if (covers && (!found || name.size() >= best_len)) {
      best = level;
      best_len = name.size();
      found = true;
    }
  }
  return best;
}

// Comma-separated parts: a bare level sets the default, and name=level adds a directive, as in
// "info,net=debug". Any empty part, including one after a trailing comma (which `pos <= size` lets
// the loop reach), or any unknown level rejects the whole text.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  if (velmora::text::trim(text).empty()) return std::nullopt;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    auto part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    part = velmora::text::trim(part);
    if (part.empty()) return std::nullopt;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      f.default_level = *level;
    } else {
      auto name = velmora::text::trim(part.substr(0, eq));
      auto level = parse_level(velmora::text::trim(part.substr(eq + 1)));
      if (name.empty() || !level) return std::nullopt;
      f.directives.emplace_back(std::string(name), *level);
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return f;
}

void configure(const Config& config) {
  std::lock_guard lock(g_mutex);
  g_config = config;
  // Events still held in the old table go with it unwritten.
  g_repeats = std::make_unique<Repeats>();
}

const Config& config() {
  return g_config;
}

// An event passes when its level is at or above the level the filter gives its target.
bool enabled(std::string_view target, Level level) {
  if (level == Level::off) return false;
  return level >= g_config.filter.level_for(target);
}

std::optional<std::uint64_t> Repeats::admit(std::string_view key, Clock::time_point now, HeldEvent& event) {
  std::lock_guard lock(mutex_);
  auto it = kinds_.find(key);
  if (it == kinds_.end()) {
    kinds_.emplace(std::string(key), Kind{now, 0, {}});
    return 0;
  }
  Kind& kind = it->second;
  if (now - kind.written < window_) {
    ++kind.held;
    kind.last = std::move(event);
    // Written later, maybe on another thread: the spans as they are now.
    for (auto& span : kind.last.spans) span = std::make_shared<SpanData>(*span);
    return std::nullopt;
  }
  const std::uint64_t held = kind.held;
  kind = Kind{now, 0, {}};
  return held;
}

// Only keys holding events whose window has passed are emitted. The kept event goes out with the
// count of those it stood in for, held − 1, and a new window starts now.
std::vector<std::pair<HeldEvent, std::uint64_t>> Repeats::due(Clock::time_point now) {
  std::vector<std::pair<HeldEvent, std::uint64_t>> out;
  std::lock_guard lock(mutex_);
  for (auto& [key, kind] : kinds_) {
    if (kind.held == 0 || now - kind.written < window_) continue;
    out.emplace_back(std::move(kind.last), kind.held - 1);
    kind = Kind{now, 0, {}};
  }
  return out;
}

// Emits everything held regardless of its window, then forgets every key.
std::vector<std::pair<HeldEvent, std::uint64_t>> Repeats::end() {
  std::vector<std::pair<HeldEvent, std::uint64_t>> out;
  std::lock_guard lock(mutex_);
  for (auto& [key, kind] : kinds_) {
    if (kind.held > 0) out.emplace_back(std::move(kind.last), kind.held - 1);
  }
  kinds_.clear();
  return out;
}

void repeated_event(RepeatKey key, std::string_view target, Level level, std::string_view message,
                    Fields fields) {
  if (!enabled(target, level)) return;
  // A line is never refused memory: a request's account that refused it
  // would log the refusal here again, under the locks this line holds.
  const velmora::memory::NoRefusal unrefused;
  HeldEvent event{std::string(target), level, std::string(message), std::move(fields), t_spans};
  // The throttling key is the target, the key's text, and its number when it has one.
  std::string kind = std::string(target).append(" ").append(key.text());
  if (key.number()) kind.append(" ").append(std::to_string(*key.number()));
  const auto held = g_repeats->admit(kind, Repeats::Clock::now(), event);
  if (!held) return;
  // Only an event that ends a window carries the count; the first of a key carries none.
  if (*held > 0) event.fields.emplace_back("repeated", *held);
  velmora::log::event(target, level, message, std::move(event.fields));
}

namespace {

void write_held(std::vector<std::pair<HeldEvent, std::uint64_t>> events) {
  for (auto& [held, before] : events) {
    if (before > 0) held.fields.emplace_back("repeated", before);
    // Renders with the spans captured when the event was held, then restores this thread's own
    // spans.
    SpanScope scope(std::move(held.spans));
    event(held.target, held.level, held.message, std::move(held.fields));
  }
}

}  // namespace

void write_repeats(Repeats::Clock::time_point now) {
  write_held(g_repeats->due(now));
}

void end_repeats() {
  write_held(g_repeats->end());
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_mutex);
  g_sink = sink;
}

void event(std::string_view target, Level level, std::string_view message, Fields fields) {
  if (!enabled(target, level)) return;
  // As in repeated_event.
  const velmora::memory::NoRefusal unrefused;
  const auto& cfg = g_config;
  // Rendering happens outside the lock; only the write is serialized.
  std::string line = cfg.format == Format::json ? render_json(level, message, fields, t_spans)
                                                : render_text(level, message, fields, t_spans, cfg.color);
  std::lock_guard lock(g_mutex);
  if (g_sink != nullptr) {
    g_sink(line);
  } else {
    stderr_logger()->info(fmt::runtime("{}"), line);
  }
}

SpanStack current_spans() {
  return t_spans;
}

// Pushes onto this thread's stack, so a Span must be destroyed on the thread that made it.
Span::Span(std::string name, Fields fields)
    : data_(std::make_shared<SpanData>(SpanData{std::move(name), std::move(fields)})) {
  t_spans.push_back(data_);
}

Span::~Span() {
  // Searches from the top and removes only this span's entry, so spans ended out of order leave
  // the others in place.
  for (auto it = t_spans.rbegin(); it != t_spans.rend(); ++it) {
    if (*it == data_) {
      // `std::next(it).base()` is the forward iterator to the same element `it` points at.
      t_spans.erase(std::next(it).base());
      break;
    }
  }
}

// A field whose key already exists is replaced rather than added again.
void Span::record(Field field) {
  for (auto& f : data_->fields) {
    if (f.key == field.key) {
      f.value = std::move(field.value);
      return;
    }
  }
  data_->fields.push_back(std::move(field));
}

// Swaps in the given stack until the scope ends, then puts the saved one back; scopes must end in
// reverse order of their start.
SpanScope::SpanScope(SpanStack spans) : saved_(std::move(t_spans)) {
  t_spans = std::move(spans);
}

SpanScope::~SpanScope() {
  t_spans = std::move(saved_);
}

}  // namespace velmora::log
