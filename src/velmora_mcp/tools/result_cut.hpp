#pragma once
// Cutting a tool's result to what one answer may hold: its longest texts
// are shortened first, each to its start followed by the note of what was
// left out; when that is not enough, rows at the end of its list go too.

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text_cut.hpp"

namespace velmora_mcp::tools::cut {

using Json = nlohmann::ordered_json;

// What a result costs to answer: its text (pretty JSON, two-space indent,
// as util::json writes it) and the size of that text once it is escaped as
// a JSON string (as the answer carries it). Exact for text that is valid
// UTF-8; more than the truth otherwise. Counted without writing anything.
struct Size {
  std::size_t text = 0;
  std::size_t escaped = 0;
  std::size_t both() const { return text + escaped; }
};
Size measure(const Json& value);

// The list of a result whose rows may be dropped from its end: the result
// itself (`member` empty) or one member of it. `skip` is where the tool's
// page started when the tool pages (a `skip` argument), none when it reads
// the whole list. `read` is the name of the list in the tracker's answer
// it comes from (velmora_client::http::ListCut): rows left out of that
// list as it arrived are this one's.
struct Rows {
  std::string_view member;
  std::optional<std::size_t> skip;
  std::string_view read = {};
};

// The other lists of the tracker's answers a result stands for, by their
// names there (`velmora_client::http::ListCut::name`, inside rows or not):
// those it shows under the same name (an issue's `customFields`, the
// `issues` of its links) and those it is made from without showing them
// (a count of links, a timeline). A list that lost rows as it arrived is
// named in the call's note only when it is the result's own (`Rows::read`)
// or one of these: the tool says which, since a key of its result may hold
// a list of another read (the `sprints` of an issue read apart, not the
// ones the tracker's issue record carried) and a result made from a list
// holds nothing of its name.
//
// The names are held by value, so a `Reads` may be kept and copied freely:
// a few words, no allocation. Each name is a text that lives as long as
// the program (a literal): the list is made at compile time, and one of
// more than `kMax` names does not compile.
class ListNames {
 public:
  static constexpr std::size_t kMax = 8;

  constexpr ListNames() = default;
  consteval ListNames(std::initializer_list<std::string_view> names) {
    if (names.size() > kMax) throw "more list names than ListNames::kMax";
    for (const std::string_view name : names) names_[size_++] = name;
  }

  constexpr bool contains(std::string_view name) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (names_[i] == name) return true;
    }
    return false;
  }

 private:
  std::array<std::string_view, kMax> names_{};
  std::size_t size_ = 0;
};

struct Reads {
  ListNames shown = {};
  ListNames made_from = {};
};

// The list of `value` that `rows` names, if it holds one.
const Json* list_of(const Json& value, const Rows& rows);

// What a cut left out.
struct Cut {
  std::size_t texts = 0;  // texts shortened
  // Rows kept and rows the list had, when rows were dropped.
  std::size_t rows_kept = 0;
  std::size_t rows_before = 0;
  bool rows_dropped() const { return rows_kept < rows_before; }
};

// The texts the service cut, with what each lost: those the call's
// answers lost as they arrived (`velmora_client::client::ClippedAnswers`)
// and those a cut shortened.
using velmora::text::CutTexts;

// Shortens `value` in place until `measure(value).both()` is at most
// `budget`: the longest texts (string values; keys stay) first, all of
// them to one length in bytes, cut on a character boundary and followed
// by `velmora::text::left_out` of what went. A text that `cut_texts` knows
// (one cut before) is measured without its note, and its new note counts
// what it lost then too; any other text is cut whole, whatever it ends
// with, and its note counts only what this cut left out. Each text cut
// goes into `cut_texts` (into a record of the cut's own when none is
// given). A text no longer than the length kept stays as it is. No text
// is cut below `shortest` while rows may be dropped from the end of
// `rows`' list instead. Nothing changes when the value fits. When nothing makes it fit
// (no list, and every text cut to its note), the value is left as it
// came and the cut says nothing was done.
//
// The room for the cut texts may be refused (a "tool result" place); what
// was cut up to then stays cut. Rows dropped are destroyed where nothing
// is refused.
Cut fit(Json& value, std::size_t budget, std::size_t shortest, const std::optional<Rows>& rows,
        CutTexts* cut_texts = nullptr);

// Whether `value` shows a text that `cut_texts` knows was cut, with the
// note of what it lost. Takes no memory.
bool shows_cut(const Json& value, const CutTexts& cut_texts);

}  // namespace velmora_mcp::tools::cut
