#include "velmora_mcp/tools/util.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "common/json_text.hpp"
#include "common/text.hpp"
#include "common/text_cut.hpp"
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

std::string json(nlohmann::ordered_json&& value, const std::optional<cut::Rows>& rows,
                 const cut::Reads& reads) {
  return json(value, rows, reads);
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

// Tells the call's notes what `json` is about to write: the cut it made,
// the lists of the tracker's answers that lost rows with those the result
// stands for, and whether the result shows a text cut as it arrived (one
// that the tool read and left out of its result is no part of it; a cut
// of the result's own texts says so itself).
void tell_notes(const Json& value, const cut::Cut& made, const std::optional<cut::Rows>& rows,
                const cut::Reads& reads) {
  CutNotes* notes = CutNotes::current();
  if (notes == nullptr) return;
  static const std::vector<velmora_client::http::ListCut> none;
  const velmora_client::http::AnswerClip* clip = velmora_client::client::ClippedAnswers::current();
  notes->heard_result(value, made, rows, clip == nullptr ? none : clip->lists, reads);
  const cut::CutTexts* texts = call_cut_texts();
  if (made.texts == 0 && texts != nullptr && !texts->empty() && cut::shows_cut(value, *texts))
    notes->heard_clipped_shown();
}

}  // namespace

std::string json(nlohmann::ordered_json& value, const std::optional<cut::Rows>& rows,
                 const cut::Reads& reads) {
  cut::Size size = cut::measure(value);
  cut::Cut made;
  if (size.both() > budget::kResultBytes) {
    made = cut::fit(value, budget::kResultBytes, budget::kShortestCut, rows, call_cut_texts());
    size = cut::measure(value);
  }
  tell_notes(value, made, rows, reads);
  return written(value, size.text);
}

std::string json(const nlohmann::ordered_json& value, const std::optional<cut::Rows>& rows,
                 const cut::Reads& reads) {
  if (const cut::Size size = cut::measure(value); size.both() <= budget::kResultBytes) {
    tell_notes(value, cut::Cut{}, rows, reads);
    return written(value, size.text);
  }
  nlohmann::ordered_json copy;
  {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_result);
    copy = value;
  }
  return json(copy, rows, reads);
}

namespace {
thread_local CutNotes* innermost = nullptr;

std::string rows_text(std::size_t count) {
  return count == 1 ? std::string("1 row") : fmt::format("{} rows", count);
}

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
    std::erase_if(lists_, [](const ListNote& list) { return list.own; });
    lists_.insert(lists_.begin(), ListNote{true, std::string(rows->member), 1, cut.rows_kept, cut.rows_before,
                                           rows->skip, true});
  }
}

void CutNotes::heard_clipped_shown() {
  texts_ = true;
}

void CutNotes::heard_result(const nlohmann::ordered_json& result, const cut::Cut& cut,
                            const std::optional<cut::Rows>& rows,
                            const std::vector<velmora_client::http::ListCut>& lists,
                            const cut::Reads& reads) {
  result_heard_ = true;
  lists_.clear();
  heard(cut, rows);
  if (lists.empty()) return;
  const Json* own = rows ? cut::list_of(result, *rows) : nullptr;
  std::optional<ListNote> mine;
  if (!lists_.empty()) mine = lists_.front();
  std::vector<ListNote> others;
  for (const auto& list : lists) {
    if (own != nullptr && !list.inner && !rows->read.empty() && list.name == rows->read) {
      // The tracker's list it is read from lost rows as it arrived: what
      // it had is known when one answer brought all of it.
      if (!mine) mine = ListNote{true, std::string(rows->member), 1, 0, std::nullopt, rows->skip, true};
      mine->of = list.all_seen && list.lists == 1 ? std::optional(list.seen) : std::nullopt;
      continue;
    }
    const bool shown = reads.shown.contains(list.name);
    if (!shown && !reads.made_from.contains(list.name)) continue;
    // Lists of one name inside rows and outside them are one list to the
    // reader of the note.
    const std::optional<std::size_t> of = list.all_seen ? std::optional(list.seen) : std::nullopt;
    auto same = std::find_if(others.begin(), others.end(),
                             [&](const ListNote& other) { return other.name == list.name; });
    if (same == others.end()) {
      others.push_back(ListNote{false, list.name, list.lists, list.kept, of, std::nullopt, shown});
      continue;
    }
    same->lists += list.lists;
    same->kept += list.kept;
    same->of = same->of && of ? std::optional(*same->of + *of) : std::nullopt;
  }
  lists_.clear();
  if (mine) {
    mine->kept = own != nullptr ? own->size() : mine->kept;
    lists_.push_back(std::move(*mine));
  }
  for (auto& other : others) lists_.push_back(std::move(other));
}

void CutNotes::heard_received(std::size_t lists) {
  lists_stopped_ = lists_stopped_ || lists > 0;
}

std::string CutNotes::note() const {
  // Lists cut of a result the writer never saw are said of all at once.
  const bool lists_stopped = lists_stopped_ && !result_heard_;
  if (!texts_ && lists_.empty() && !lists_stopped) return {};
  std::string note = "This result was cut to fit in one answer";
  if (texts_) {
    note += fmt::format(
        ": its longest texts show only their start, each followed by \"{}\" with the number of bytes left "
        "out.",
        velmora::text::left_out_words());
  } else {
    note += '.';
  }
  if (lists_stopped) {
    note += " A list read from the tracker ends early: it holds more rows than one answer can carry.";
  }
  for (const auto& list : lists_) {
    if (!list.shown) {
      note += list.lists > 1
                  ? fmt::format(
                        " {} lists `{}` read from the tracker end early: together they keep their first "
                        "{}, and this result is made from those alone.",
                        list.lists, list.name, rows_text(list.kept))
                  : fmt::format(
                        " The list `{}` read from the tracker ends after its first {}; this result is "
                        "made from those alone.",
                        list.name, rows_text(list.kept));
      continue;
    }
    const std::string named =
        list.own && list.name.empty() ? std::string("The list") : fmt::format("The list `{}`", list.name);
    if (list.lists > 1) {
      note += list.of ? fmt::format(" {} lists `{}` end early: together they keep {} of their {} rows.",
                                    list.lists, list.name, list.kept, *list.of)
                      : fmt::format(" {} lists `{}` end early: together they keep their first {}.",
                                    list.lists, list.name, rows_text(list.kept));
    } else if (list.skip) {
      note += fmt::format(" {} ends after its first {}; call again with skip={} to read on.", named,
                          rows_text(list.kept), *list.skip + list.kept);
    } else if (list.of) {
      note += fmt::format(" {} ends after {} of its {} rows; the other {} were left out.", named, list.kept,
                          *list.of, *list.of - list.kept);
    } else {
      note +=
          fmt::format(" {} ends after its first {}; the rest were left out.", named, rows_text(list.kept));
    }
  }
  return note;
}

}  // namespace velmora_mcp::tools::util
