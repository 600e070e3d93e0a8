#include "velmora_mcp/tools/util.hpp"

#include <fmt/format.h>

#include <memory>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "velmora_client/client.hpp"
#include "velmora_mcp/error.hpp"
#include "velmora_mcp/tools/result_budget.hpp"

namespace velmora_mcp::tools::util {

Summary Summary::add(std::string_view key, std::string_view value) && {
  parts_.push_back(
      fmt::format("{}={}", key, velmora::text::clip_utf8(value, velmora::text::kClientTextShown)));
  return std::move(*this);
}

Summary Summary::add(std::string_view key, std::uint32_t value) && {
  parts_.push_back(fmt::format("{}={}", key, value));
  return std::move(*this);
}

Summary Summary::opt(std::string_view key, const std::optional<std::string>& value) && {
  if (value)
    parts_.push_back(
        fmt::format("{}={}", key, velmora::text::clip_utf8(*value, velmora::text::kClientTextShown)));
  return std::move(*this);
}

Summary Summary::opt(std::string_view key, std::optional<std::uint32_t> value) && {
  if (value) parts_.push_back(fmt::format("{}={}", key, *value));
  return std::move(*this);
}

Summary Summary::opt(std::string_view key, std::optional<std::size_t> count) && {
  if (count) parts_.push_back(fmt::format("{}={}", key, *count));
  return std::move(*this);
}

Summary Summary::flag(std::string_view key, bool value) && {
  parts_.push_back(fmt::format("{}={}", key, value));
  return std::move(*this);
}

std::string Summary::finish() && {
  std::string out;
  for (const auto& part : parts_) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

std::string json(nlohmann::ordered_json&& value, const std::optional<cut::Rows>& rows) {
  return json(value, rows);
}

namespace {

using Json = nlohmann::ordered_json;

// The text has its room first, as large as `measure` counted: grown as it
// is written, a text of megabytes would take about twice its size at once.
std::string written(const Json& value, std::size_t size) {
  try {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_text);
    std::string text;
    text.reserve(size);
    velmora::codec::append_json_text(text, value, 2);
    return text;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw error::ToolError(error::internal_error(e));
  }
}

// The texts cut during the call, with what each lost: those its answers
// lost as they arrived, and those its result's cut adds; none outside a
// call whose answers are clipped (the result's cut then keeps its own).
cut::CutTexts* call_cut_texts() {
  velmora_client::http::AnswerClip* clip = velmora_client::client::ClippedAnswers::current();
  return clip == nullptr ? nullptr : &clip->texts;
}

// The notes hear whether the result about to be written shows a text cut
// as it arrived: one that the tool read and left out of its result is no
// part of it.
void hear_clipped_shown(const Json& value) {
  CutNotes* notes = CutNotes::current();
  const cut::CutTexts* texts = call_cut_texts();
  if (notes != nullptr && texts != nullptr && !texts->empty() && cut::shows_cut(value, *texts))
    notes->heard_clipped_shown();
}

}  // namespace

std::string json(nlohmann::ordered_json& value, const std::optional<cut::Rows>& rows) {
  cut::Size size = cut::measure(value);
  if (size.both() > budget::kResultBytes) {
    const cut::Cut made = cut::fit(value, budget::kResultBytes, budget::kShortestCut, rows, call_cut_texts());
    if (CutNotes* notes = CutNotes::current(); notes != nullptr) notes->heard(made, rows);
    size = cut::measure(value);
    // The notes know already that the result shows cut texts.
    if (made.texts > 0) return written(value, size.text);
  }
  hear_clipped_shown(value);
  return written(value, size.text);
}

std::string json(const nlohmann::ordered_json& value, const std::optional<cut::Rows>& rows) {
  if (const cut::Size size = cut::measure(value); size.both() <= budget::kResultBytes) {
    hear_clipped_shown(value);
    return written(value, size.text);
  }
  nlohmann::ordered_json copy;
  {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_result);
    copy = value;
  }
  return json(copy, rows);
}

namespace {
thread_local CutNotes* innermost = nullptr;
}  // namespace

CutNotes::CutNotes() : outer_(innermost) {
  innermost = this;
}

CutNotes::~CutNotes() {
  innermost = outer_;
}

CutNotes* CutNotes::current() {
  return innermost;
}

void CutNotes::heard(const cut::Cut& cut, const std::optional<cut::Rows>& rows) {
  texts_ = texts_ || cut.texts > 0;
  if (cut.rows_dropped() && rows) {
    rows_dropped_ = true;
    rows_kept_ = cut.rows_kept;
    rows_before_ = cut.rows_before;
    member_ = rows->member;
    skip_ = rows->skip;
  }
}

void CutNotes::heard_clipped_shown() {
  texts_ = true;
}

void CutNotes::heard_received(std::size_t lists) {
  lists_stopped_ = lists_stopped_ || lists > 0;
}

std::string CutNotes::note() const {
  if (!texts_ && !rows_dropped_ && !lists_stopped_) return {};
  std::string note = "This result was cut to fit in one answer";
  if (texts_) {
    note +=
        ": its longest texts show only their start, each followed by \"\u2026 (N more bytes)\" with the "
        "number of bytes left out.";
  } else {
    note += '.';
  }
  if (lists_stopped_) {
    note += " A list read from the tracker ends early: it holds more rows than one answer can carry.";
  }
  if (rows_dropped_) {
    const std::string list =
        member_.empty() ? std::string("The list") : fmt::format("The list `{}`", member_);
    if (skip_) {
      note += fmt::format(" {} ends after its first {} rows; call again with skip={} to read on.", list,
                          rows_kept_, *skip_ + rows_kept_);
    } else {
      note += fmt::format(" {} ends after {} of its {} rows; the other {} were left out.", list, rows_kept_,
                          rows_before_, rows_before_ - rows_kept_);
    }
  }
  return note;
}

}  // namespace velmora_mcp::tools::util
