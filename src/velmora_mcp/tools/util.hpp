#pragma once
// Helpers every tool shares: the argument summary builder for the call log
// and the rendering of a tool's answer as its result text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/memory_account.hpp"
#include "velmora_client/json_rows.hpp"
#include "velmora_mcp/tools/result_cut.hpp"

namespace velmora_mcp::tools::util {

// A one-line summary of a call's arguments: parts "key=value" joined by single
// spaces, in the order added. Values are written unquoted and cut to their
// first `velmora::text::kClientTextShown` bytes (`velmora::text::clip_utf8`,
// which says how many more there were; the log escapes what is left), so only
// identifiers and options go in; free text goes in as a presence flag.
class Summary {
 public:
  Summary add(std::string_view key, std::string_view value) &&;
  Summary add(std::string_view key, std::uint32_t value) &&;
  Summary opt(std::string_view key, const std::optional<std::string>& value) &&;
  Summary opt(std::string_view key, std::optional<std::uint32_t> value) &&;
  Summary opt(std::string_view key, std::optional<std::size_t> count) &&;
  Summary flag(std::string_view key, bool value) &&;
  std::string finish() &&;

 private:
  std::vector<std::string> parts_;
};

// The result text of a tool: the value as pretty JSON (two-space indent,
// non-ASCII written as UTF-8, no trailing line break). A result past what
// one answer may hold (budget::kResultBytes, with its escaped copy) is cut
// to fit first (cut::fit: its longest texts, then rows at the end of
// `rows`' list, with the texts the call's `ClippedAnswers` cut as they
// arrived), and the call's `CutNotes` hear what went, whether the result
// shows a text cut as it arrived, and which of the lists that lost rows
// as they arrived it stands for (its own, `rows`, and `reads`); one that
// fits is written unchanged. A failure of the JSON writer is thrown as a
// ToolError carrying internal_error of it. Writing it may be refused
// memory (velmora::memory::LimitExceeded, thrown as it is).
std::string json(nlohmann::ordered_json&& value, const std::optional<cut::Rows>& rows = std::nullopt,
                 const cut::Reads& reads = {});
std::string json(nlohmann::ordered_json& value, const std::optional<cut::Rows>& rows = std::nullopt,
                 const cut::Reads& reads = {});
// The same for a tree that may not change: one past the budget is copied
// to be cut.
std::string json(const nlohmann::ordered_json& value, const std::optional<cut::Rows>& rows = std::nullopt,
                 const cut::Reads& reads = {});

// A tracker record, a list of records, or any other value the record codec
// writes (keys in the record's order, with its omission rules). Encoding it
// may be refused memory; the value encoded goes after, where it cannot be.
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, nlohmann::ordered_json>)
std::string json(const T& value, const std::optional<cut::Rows>& rows = std::nullopt,
                 const cut::Reads& reads = {}) {
  nlohmann::ordered_json encoded;
  {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_result);
    encoded = velmora::codec::encode(value);
  }
  return json(std::move(encoded), rows, reads);
}

// What was cut of the results written on this thread while one lives (a
// tool call's): the note the call's answer carries beside its result.
// Scopes nest; the innermost hears.
class CutNotes {
 public:
  CutNotes();
  ~CutNotes();
  CutNotes(const CutNotes&) = delete;
  CutNotes& operator=(const CutNotes&) = delete;

  // A cut made by `json`; `rows` as it was given.
  void heard(const cut::Cut& cut, const std::optional<cut::Rows>& rows);
  // A result written shows a text the tracker's answer had cut as it
  // arrived. A text cut so that no result shows (a change's echo) is
  // never heard of.
  void heard_clipped_shown();
  // The result `json` wrote, after `cut`, and the lists of the tracker's
  // answers that lost rows as they arrived (`velmora_client::http::ListCut`):
  // those the result stands for are named, each name once: its own (the
  // list of `rows`, the one its `read` names) and those it shows
  // (`reads.shown`) with the rows they kept, and those it was made from
  // (`reads.made_from`) with the rows it was made from. Any other list
  // (one the call read for another use) is not named. The last result
  // heard counts.
  void heard_result(const nlohmann::ordered_json& result, const cut::Cut& cut,
                    const std::optional<cut::Rows>& rows,
                    const std::vector<velmora_client::http::ListCut>& lists, const cut::Reads& reads = {});
  // Lists that lost rows as they arrived (said only of a result `json`
  // never wrote).
  void heard_received(std::size_t lists);

  // The note, or empty when nothing was cut: "This result was cut to fit
  // in one answer", what its texts show (only when it shows a cut one),
  // and where its lists end and how to read on, one sentence for each.
  std::string note() const;

  static CutNotes* current();

 private:
  // A list of the result that lost rows: its own (`rows`), or one it shows
  // under `name` (`lists` of them, all of that name).
  struct ListNote {
    bool own = false;
    std::string name;
    std::size_t lists = 1;
    std::size_t kept = 0;
    std::optional<std::size_t> of;  // the rows it had, when known
    std::optional<std::size_t> skip;
    // Whether the result shows it, or was only made from it.
    bool shown = true;
  };

  bool texts_ = false;
  bool lists_stopped_ = false;
  bool result_heard_ = false;
  std::vector<ListNote> lists_;
  CutNotes* outer_ = nullptr;
};

}  // namespace velmora_mcp::tools::util
