#include "velmora_mcp/tools/result_cut.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/memory_account.hpp"
#include "common/text.hpp"
#include "common/text_cut.hpp"

namespace velmora_mcp::tools::cut {
namespace {

// What each byte of a string costs in the text (its JSON escape) and in
// the answer (that escape escaped again: a backslash or a quote doubles,
// every other byte of the text stays one byte).
struct ByteCost {
  std::uint8_t text;
  std::uint8_t escaped;
};

constexpr std::array<ByteCost, 256> byte_costs() {
  std::array<ByteCost, 256> costs{};
  for (std::size_t c = 0; c < costs.size(); ++c) {
    if (c == '"' || c == '\\') {
      costs[c] = {2, 4};  // \" and \\ become \\\" and \\\\.
    } else if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      costs[c] = {2, 3};  // \n becomes \\n.
    } else if (c < 0x20) {
      costs[c] = {6, 7};  // \u001f becomes \\u001f.
    } else {
      costs[c] = {1, 1};
    }
  }
  return costs;
}
constexpr std::array<ByteCost, 256> kByteCosts = byte_costs();

// The note's bytes: nothing in it is escaped.
std::size_t note_size(std::size_t left) {
  return velmora::text::left_out_size(left);
}

void add_plain(Size& size, std::size_t bytes) {
  size.text += bytes;
  size.escaped += bytes;
}

// A line break of the text: one byte, two once escaped.
void add_break(Size& size) {
  size.text += 1;
  size.escaped += 2;
}

// The characters of a string between its quotes.
Size content_size(std::string_view s) {
  Size size;
  if (!velmora::text::is_valid_utf8(s)) {
    // Invalid bytes are written as U+FFFD (three bytes): no byte takes more
    // than a control character's escape.
    size.text = 6 * s.size();
    size.escaped = 7 * s.size();
    return size;
  }
  for (const unsigned char c : s) {
    size.text += kByteCosts[c].text;
    size.escaped += kByteCosts[c].escaped;
  }
  return size;
}

void add_string(Size& size, std::string_view s) {
  const Size content = content_size(s);
  size.text += content.text + 2;
  size.escaped += content.escaped + 4;
}

// Text written by the JSON writer itself (a floating-point number): counted
// from that text.
void add_written(Size& size, const Json& value) {
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  size.text += text.size();
  for (const unsigned char c : text) size.escaped += kByteCosts[c].escaped == 4 ? 2 : kByteCosts[c].text;
}

std::size_t decimal_size(std::uint64_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// A string that may be cut, and the row of the list it is in.
struct Text {
  std::string* value = nullptr;
  std::size_t row = 0;
  // Its bytes before the note of a cut the service made before, and what
  // that cut left out; all of it and nothing for any other text.
  std::size_t kept = 0;
  std::size_t before = 0;
  // What its bytes before the note cost, and the whole string.
  std::size_t cost = 0;
  std::size_t whole = 0;
};

// Strings this short are never cut: their note would be about as long.
constexpr std::size_t kNeverCut = 64;
constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

class Walk {
 public:
  Walk(const Json* list, std::vector<Text>* texts, std::vector<std::size_t>* row_costs,
       const CutTexts* cut_before)
      : list_(list), texts_(texts), row_costs_(row_costs), cut_before_(cut_before) {}

  void value(const Json& v, std::size_t indent, std::size_t row) {
    switch (v.type()) {
      case Json::value_t::object: {
        if (v.empty()) return add_plain(size, 2);
        add_plain(size, 1);
        add_break(size);
        for (auto it = v.begin(); it != v.end(); ++it) {
          add_plain(size, indent + 2);
          add_string(size, it.key());
          add_plain(size, 2);
          value(it.value(), indent + 2, row);
          if (std::next(it) != v.end()) add_plain(size, 1);
          add_break(size);
        }
        return add_plain(size, indent + 1);
      }
      case Json::value_t::array: {
        if (v.empty()) return add_plain(size, 2);
        add_plain(size, 1);
        add_break(size);
        const bool rows = &v == list_;
        for (std::size_t i = 0; i < v.size(); ++i) {
          const Size start = size;
          add_plain(size, indent + 2);
          value(v[i], indent + 2, rows ? i : row);
          if (i + 1 < v.size()) add_plain(size, 1);
          add_break(size);
          if (rows && row_costs_ != nullptr) row_costs_->push_back(size.both() - start.both());
        }
        return add_plain(size, indent + 1);
      }
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        const Size before = size;
        add_string(size, s);
        if (texts_ != nullptr && s.size() > kNeverCut) {
          Text text;
          text.value = const_cast<std::string*>(&s);
          text.row = row;
          text.kept = s.size();
          text.whole = size.both() - before.both() - 6;
          text.cost = text.whole;
          // The count comes from what was cut, never from the text: a
          // tracker's text may end like a note.
          if (const auto left = cut_before_ == nullptr ? std::nullopt : cut_before_->left_out(s)) {
            const std::size_t note = note_size(*left);
            text.kept = s.size() - note;
            text.before = *left;
            text.cost -= 2 * note;
          }
          texts_->push_back(text);
        }
        return;
      }
      case Json::value_t::boolean:
        return add_plain(size, v.get<bool>() ? 4 : 5);
      case Json::value_t::null:
        return add_plain(size, 4);
      case Json::value_t::number_integer: {
        const auto n = v.get<std::int64_t>();
        return add_plain(size, n < 0 ? 1 + decimal_size(0 - static_cast<std::uint64_t>(n))
                                     : decimal_size(static_cast<std::uint64_t>(n)));
      }
      case Json::value_t::number_unsigned:
        return add_plain(size, decimal_size(v.get<std::uint64_t>()));
      case Json::value_t::number_float:
      case Json::value_t::binary:
      case Json::value_t::discarded:
        return add_written(size, v);
    }
  }

  Size size;

 private:
  const Json* list_;
  std::vector<Text>* texts_;
  std::vector<std::size_t>* row_costs_;
  const CutTexts* cut_before_;
};

// What a text cut to `level` bytes is reckoned to cost: its bytes in
// proportion, and its note.
std::size_t reckoned(const Text& text, std::size_t level) {
  const std::size_t part = text.kept == 0 ? 0 : text.cost * level / text.kept + 1;
  return part + 2 * note_size(text.kept - level + text.before);
}

// What cutting every text longer than `level` saves, reckoned.
std::size_t saved(const std::vector<Text>& texts, std::size_t rows_kept, std::size_t level) {
  std::size_t total = 0;
  for (const auto& text : texts) {
    if (text.row != kNoRow && text.row >= rows_kept) continue;
    if (text.kept <= level) continue;
    const std::size_t after = reckoned(text, level);
    if (after < text.whole) total += text.whole - after;
  }
  return total;
}

}  // namespace

const Json* list_of(const Json& value, const Rows& rows) {
  if (rows.member.empty()) return value.is_array() ? &value : nullptr;
  if (!value.is_object()) return nullptr;
  const auto it = value.find(rows.member);
  return it != value.end() && it->is_array() ? &*it : nullptr;
}

Size measure(const Json& value) {
  Walk walk(nullptr, nullptr, nullptr, nullptr);
  walk.value(value, 0, kNoRow);
  return walk.size;
}

bool shows_cut(const Json& value, const CutTexts& cut_texts) {
  switch (value.type()) {
    case Json::value_t::object:
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (shows_cut(it.value(), cut_texts)) return true;
      }
      return false;
    case Json::value_t::array:
      for (const auto& element : value) {
        if (shows_cut(element, cut_texts)) return true;
      }
      return false;
    case Json::value_t::string:
      return cut_texts.left_out(value.get_ref<const std::string&>()).has_value();
    default:
      return false;
  }
}

Cut fit(Json& value, std::size_t budget, std::size_t shortest, const std::optional<Rows>& rows,
        CutTexts* cut_texts) {
  Cut cut;
  // The texts cut before, and those each round cuts: a text cut again
  // counts what it lost before too.
  CutTexts own;
  CutTexts& record = cut_texts != nullptr ? *cut_texts : own;
  // The list is the value's own: it may change.
  Json* list = rows ? const_cast<Json*>(list_of(std::as_const(value), *rows)) : nullptr;
  if (list != nullptr) cut.rows_kept = cut.rows_before = list->size();
  // The reckoning of a cut is near the truth, not exact (texts escape
  // unevenly): each round measures what it made, and the next aims lower
  // by what the last one missed.
  std::size_t aim = budget;
  for (int round = 0; round < 8; ++round) {
    std::vector<Text> texts;
    std::vector<std::size_t> row_costs;
    Size size;
    {
      const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_result);
      Walk walk(list, &texts, &row_costs, &record);
      walk.value(value, 0, kNoRow);
      size = walk.size;
    }
    if (size.both() <= budget) break;
    if (round > 0) aim -= std::min(aim, size.both() - budget + (budget >> 8U));

    // Rows go from the end while the rest does not fit with every text at
    // its shortest.
    std::size_t rows_kept = row_costs.size();
    std::size_t floor_total = size.both() - saved(texts, rows_kept, shortest);
    if (floor_total > aim && rows_kept > 0) {
      std::vector<std::size_t> row_saved(row_costs.size(), 0);
      for (const auto& text : texts) {
        if (text.row == kNoRow || text.kept <= shortest) continue;
        const std::size_t after = reckoned(text, shortest);
        if (after < text.whole) row_saved[text.row] += text.whole - after;
      }
      while (floor_total > aim && rows_kept > 0) {
        --rows_kept;
        floor_total -= row_costs[rows_kept] - row_saved[rows_kept];
      }
    }

    // The longest level every text may keep, by halving.
    std::size_t longest = 0;
    for (const auto& text : texts) {
      if (text.row == kNoRow || text.row < rows_kept) longest = std::max(longest, text.kept);
    }
    std::size_t dropped_rows_cost = 0;
    for (std::size_t r = rows_kept; r < row_costs.size(); ++r) dropped_rows_cost += row_costs[r];
    const std::size_t kept_total = size.both() - dropped_rows_cost;
    auto fits = [&](std::size_t level) { return kept_total - saved(texts, rows_kept, level) <= aim; };
    std::size_t low = floor_total <= aim ? shortest : 0;
    if (!fits(low)) break;  // nothing makes it fit
    std::size_t high = std::max(longest, low);
    while (low < high) {
      const std::size_t mid = low + (high - low + 1) / 2;
      if (fits(mid)) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    const std::size_t level = low;

    for (const auto& text : texts) {
      if ((text.row != kNoRow && text.row >= rows_kept) || text.kept <= level) continue;
      std::string& s = *text.value;
      const std::string_view start =
          velmora::text::utf8_prefix(std::string_view(s).substr(0, text.kept), level);
      std::string shorter;
      {
        const velmora::memory::MayRefuse refusable(velmora::memory::Place::tool_result);
        const std::size_t left = text.kept - start.size() + text.before;
        std::string note = velmora::text::left_out(left);
        shorter.reserve(start.size() + note.size());
        shorter += start;
        shorter += note;
        record.add(shorter, left);
      }
      s.swap(shorter);
      ++cut.texts;
    }
    if (list != nullptr && rows_kept < list->size()) {
      // A tree's destructor allocates: never where a refusal may come.
      const velmora::memory::NoRefusal unfailing;
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(rows_kept), list->end());
      cut.rows_kept = rows_kept;
    }
  }
  return cut;
}

}  // namespace velmora_mcp::tools::cut
