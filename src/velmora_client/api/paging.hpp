#pragma once
// Paged reads of list requests: `$top` rows at a time, each next page
// starting after the rows already read. One walk serves every read that
// pages: the collections read whole, the issue searches that read every
// match, the activity log, and the lookups that read a list to find one
// row in it as the rows arrive (`find_row`). Whole reads and lookups end
// by the same rules (`detail::ListWalk`), so they send the same requests
// and end at the same page (but for a whole read whose rows are cut for a
// tool call's answer, which ends at the page that lost rows).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/codec.hpp"
#include "common/json_text.hpp"
#include "common/keyed_hash.hpp"
#include "common/memory_account.hpp"
#include "velmora_client/api/errors.hpp"
#include "velmora_client/client.hpp"

namespace velmora_client::api {

// Rows per page of every list request.
inline constexpr std::size_t kPageSize = 100;

// The most rows any read of a list is given without reaching its end. No
// list the program reads comes near it (docs/architecture.md says why): one
// that does is a tracker that never ends its list, and the read fails
// rather than read on, and grow, for ever.
inline constexpr std::size_t kListRows = 1'000'000;

// How a paged read walks the list.
struct PagePlan {
  std::size_t page_size = kPageSize;
  std::size_t first = 0;  // `$skip` of the first page
  // The read ends once it holds this many rows, and keeps no more.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  // The list's name in the error of a list that did not end: the last
  // segment of its path (`list_name`).
  std::string_view list = {};
  // The rows the read may be given without reaching the list's end.
  std::size_t bound = kListRows;
};

// What the step after each page learns of it.
struct PageRead {
  std::size_t skip;      // the page's `$skip`
  std::size_t received;  // rows the tracker answered
  std::size_t added;     // rows not read before, now at the end of the result
};

// The name of the list a path reads: its last segment ("customFields" for
// /api/admin/projects/0-1/customFields?fields=...).
inline std::string_view list_name(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  return path.substr(path.rfind('/') + 1);
}

namespace detail {

inline ApiError list_did_not_end(std::string_view list, std::size_t rows) {
  return ApiError::invalid(fmt::format(
      "the tracker's list '{}' did not end: {} rows were read without reaching its end", list, rows));
}

// A row's id, where it carries one: its `idReadable`, else its `id`, when
// not empty.
template <class T>
std::optional<std::string_view> row_id(const T& row) {
  if constexpr (std::same_as<T, nlohmann::ordered_json> || std::same_as<T, nlohmann::json>) {
    if (row.is_object()) {
      for (const char* name : {"idReadable", "id"}) {
        auto it = row.find(name);
        if (it != row.end() && it->is_string() && !it->template get_ref<const std::string&>().empty())
          return std::string_view(it->template get_ref<const std::string&>());
      }
    }
  } else {
    if constexpr (requires {
                    { row.id_readable } -> std::convertible_to<std::string_view>;
                  }) {
      if (!row.id_readable.empty()) return std::string_view(row.id_readable);
    }
    if constexpr (requires {
                    { row.id } -> std::convertible_to<std::string_view>;
                  }) {
      if (!row.id.empty()) return std::string_view(row.id);
    }
  }
  return std::nullopt;
}

// What `f` makes of the tree the codec writes of `row`. The tree, and what
// `f` makes, are made where they may be refused, and the tree destroyed
// where it may not (a tree's destructor allocates), whatever place the
// caller is in.
template <class T, class F>
auto with_written_tree(const T& row, F&& f) {
  std::optional<nlohmann::ordered_json> tree;
  std::optional<std::invoke_result_t<F&, const nlohmann::ordered_json&>> made;
  {
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::paged_rows);
    tree.emplace(velmora::codec::encode(row));
    made.emplace(f(std::as_const(*tree)));
  }
  const velmora::memory::NoRefusal unfailing;
  tree.reset();
  return std::move(*made);
}

// The digest of a JSON value's compact text, which is written for it and
// dropped (as large as the value, taken where it may be refused).
template <class J>
std::uint64_t text_digest_of(const J& value) {
  const velmora::memory::MayRefuse refusable(velmora::memory::Place::paged_rows);
  return velmora::hash::text_digest(value.dump(-1, ' ', false, J::error_handler_t::replace));
}

// How a walk tells rows apart: by id where the row carries one (a keyed
// hash of it), so that a row read again is known whatever else changed in
// it (a field updated between two answers). A row without an id is known
// by a keyed digest of what was read of it, written compactly: the same
// for a whole read and a lookup, whichever text the tracker sent it in.
// 8 bytes, whatever the row's size.
template <class T>
std::uint64_t row_digest(const T& row) {
  if (const auto id = row_id(row)) return velmora::hash::keyed_hash(*id);
  if constexpr (std::same_as<T, nlohmann::ordered_json> || std::same_as<T, nlohmann::json>) {
    return text_digest_of(row);
  } else if constexpr (requires { velmora::codec::Codec<T>::write(row); }) {
    return with_written_tree(row, [](const nlohmann::ordered_json& tree) { return text_digest_of(tree); });
  } else {
    static_assert(
        requires { row.id; } || requires { row.id_readable; },
        "a paged record needs an id or a writer to be told apart");
    return 0;  // the tracker left the id out: such rows are all alike
  }
}

// What a walk keeps of a page to tell whether the next one brings a row
// the page before did not hold: the key of each row (`row_digest`), of its
// first `kKeptKeys` rows, and a digest of all of them (their count and two
// sums of their keys) that tells the same rows again.
//
// A page of up to `kKeptKeys` rows is thus judged exactly. A longer one
// comes only from a tracker that ignores `$top`, and such a tracker sends
// a page again only by answering the same rows again (it ignores `$skip`
// too), which the digest tells (two pages of other rows agree by chance
// once in 2^64: the keys are keyed, no tracker can aim at them). A page
// that brings a new row never passes for the page before, so no walk ends
// before its list does; one that holds only some of the rows before (the
// list lost rows between two answers) is read as new, and the next, the
// same again, ends the walk: one request more, never a row missed. The
// keys kept take 512 KiB a page at most, whatever the list's length.
class PageKeys {
 public:
  static constexpr std::size_t kKeptKeys = 64 * 1024;

  void clear() {
    keys_.clear();
    rows_ = 0;
    sum_ = 0;
    mixed_sum_ = 0;
    sorted_ = true;
  }
  void add(std::uint64_t key) {
    ++rows_;
    sum_ += key;
    mixed_sum_ += mix(key);
    if (keys_.size() < kKeptKeys) {
      keys_.push_back(key);
      sorted_ = false;
    }
  }
  // Whether a row of the page, among those whose keys are kept, has `key`.
  bool holds(std::uint64_t key) {
    if (!sorted_) std::sort(keys_.begin(), keys_.end());
    sorted_ = true;
    return std::binary_search(keys_.begin(), keys_.end(), key);
  }
  std::size_t rows() const { return rows_; }
  // Every row's key is kept.
  bool whole() const { return rows_ == keys_.size(); }
  bool same_rows(const PageKeys& other) const {
    return rows_ == other.rows_ && sum_ == other.sum_ && mixed_sum_ == other.mixed_sum_;
  }

 private:
  // A second sum that no choice of keys with an equal first sum matches
  // too (SplitMix64's finalizer).
  static std::uint64_t mix(std::uint64_t key) {
    key = (key ^ (key >> 30)) * 0xbf58476d1ce4e5b9ULL;
    key = (key ^ (key >> 27)) * 0x94d049bb133111ebULL;
    return key ^ (key >> 31);
  }

  std::vector<std::uint64_t> keys_;
  std::size_t rows_ = 0;
  std::uint64_t sum_ = 0;
  std::uint64_t mixed_sum_ = 0;
  bool sorted_ = true;
};

// Where every walk of a list goes and ends, whole read or lookup alike.
// Each next page starts after the rows the tracker has given so far: the
// step is the page size whenever the tracker gives the rows `$top` asked
// for, and a tracker that gives more (it ignores `$top`) is read once, to
// its end. The walk ends at
// - a page shorter than `$top` asked (an empty one included): the list's
//   documented end;
// - a page that brings no row the page before did not hold, whatever its
//   length: a tracker that ignores `$skip` answers the same page again,
//   and asking on would never end (`PageKeys` says how it is told);
// - the plan's limit of rows kept;
// and it fails with ApiError::Invalid once it has been given `plan.bound`
// rows without reaching one of these: the list did not end.
class ListWalk {
 public:
  // A page as the walk saw it.
  struct Page {
    std::size_t skip;
    std::size_t received;
    bool full;      // as long as `$top` asked for, or longer
    bool repeated;  // no row the page before did not hold
  };

  // A page size of 0 is refused with ApiError::Invalid.
  explicit ListWalk(const PagePlan& plan) : plan_(plan) {
    if (plan.page_size == 0) throw ApiError::invalid("page size must be at least 1");
  }

  std::size_t top() const { return plan_.page_size; }
  // The `$skip` of the page under way, or of the next one.
  std::size_t skip() const { return plan_.first + (given_ - page_rows_); }

  // A page's answer starts, again when its request is sent again: what
  // the page brought so far is forgotten.
  void begin_page() {
    given_ -= page_rows_;
    page_rows_ = 0;
    page_.clear();
    fresh_ = 0;
  }
  // A row arrives; past the bound the walk fails: the list did not end.
  void count_row() {
    if (given_ >= plan_.bound) {
      const velmora::memory::NoRefusal unfailing;
      throw list_did_not_end(plan_.list, plan_.bound);
    }
    ++given_;
    ++page_rows_;
  }
  // The row just counted is known by `key` (`row_digest`): whether the
  // page before held it, as far as its keys are kept.
  bool note_key(std::uint64_t key) {
    page_.add(key);
    const bool held = before_.holds(key);
    if (!held) ++fresh_;
    return held;
  }
  // The page is over: it becomes the page before.
  Page end_page() {
    const Page page{skip(), page_rows_, page_rows_ >= plan_.page_size,
                    before_.whole() ? fresh_ == 0 : page_.same_rows(before_)};
    std::swap(before_, page_);
    page_.clear();
    page_rows_ = 0;
    fresh_ = 0;
    return page;
  }
  // Whether the walk goes on past `page`, with `kept` rows kept toward the
  // plan's limit.
  bool goes_on(const Page& page, std::size_t kept) const {
    if (!page.full || page.repeated || kept >= plan_.limit) return false;
    // No `$skip` past the largest can be asked for.
    if (given_ > std::numeric_limits<std::size_t>::max() - plan_.first) return false;
    if (given_ >= plan_.bound) {
      const velmora::memory::NoRefusal unfailing;
      throw list_did_not_end(plan_.list, plan_.bound);
    }
    return true;
  }

 private:
  PagePlan plan_;
  std::size_t given_ = 0;      // rows the tracker gave, the page under way's among them
  std::size_t page_rows_ = 0;  // rows of the page under way
  PageKeys page_;
  PageKeys before_;
  std::size_t fresh_ = 0;  // rows of the page whose key the page before lacks
};

// The walk of `read_pages`, which keeps nothing itself: each page's rows
// not read before go to `take(std::vector<T>& rows, const PageRead&)`, the
// page's other rows taken out, and are the page's to drop after. A row
// with an id read before is left out; rows without one are kept as often
// as the tracker sends them (two work items may well be alike), except on
// a full page that repeats the page before, which is the tracker sending
// it again and adds nothing.
template <class T, class FetchPage, class Take>
void walk_pages(FetchPage&& fetch_page, const PagePlan& plan, Take&& take) {
  ListWalk walk(plan);
  std::unordered_set<std::string> seen_ids;
  std::size_t taken = 0;
  http::AnswerClip* const clip = client::ClippedAnswers::current();
  for (;;) {
    walk.begin_page();
    // Work that answers within a bound has the rows past it left out as
    // they arrive (`client::ClippedAnswers`): a page that lost rows is
    // where the list ends.
    const std::size_t lists_cut = clip == nullptr ? 0 : clip->lists_cut;
    std::vector<T> page = fetch_page(walk.top(), walk.skip());
    const bool page_cut = clip != nullptr && clip->lists_cut > lists_cut;
    if (page_cut) clip->paged_list_ended(clip->answer_name, taken);
    for (const auto& row : page) {
      walk.count_row();
      walk.note_key(row_digest(row));
    }
    const ListWalk::Page seen = walk.end_page();
    std::size_t added = 0;
    if (!(seen.full && seen.repeated)) {
      for (std::size_t i = 0; i < page.size(); ++i) {
        if (const auto id = row_id(page[i]); id && !seen_ids.emplace(*id).second) continue;
        if (added != i) page[added] = std::move(page[i]);
        ++added;
      }
    }
    page.erase(page.begin() + static_cast<std::ptrdiff_t>(added), page.end());
    taken += added;
    // Judged before the step after the page, which a read that fails at
    // its bound need not take.
    const bool goes_on = !page_cut && walk.goes_on(seen, taken);
    take(page, PageRead{seen.skip, seen.received, added});
    if (!goes_on) break;
  }
}

}  // namespace detail

// Reads a list page by page: `fetch_page(top, skip)` returns one page, from
// `plan.first` on, each next page's `skip` after the rows given so far,
// until the walk ends (detail::ListWalk: a page shorter than the page
// size, a page that brings no row the page before did not hold, or
// `plan.limit` rows), or, within a `client::ClippedAnswers` scope, a page
// that lost rows as it arrived (the clip then counts the list's earlier
// rows as kept too). A row with an id read before is not added again; the
// cost grows with the rows read, not with their square. After every page
// `on_page(added_rows, PageRead)` runs on the rows that page added (a
// page that repeats the one before adds none). A list that gives
// `plan.bound` rows without an end fails with ApiError::Invalid naming
// `plan.list`; a page size of 0 is refused with ApiError::Invalid before
// anything is fetched.
template <class T, class FetchPage, class OnPage>
std::vector<T> read_pages(FetchPage&& fetch_page, const PagePlan& plan, OnPage&& on_page) {
  std::vector<T> rows;
  auto keep = [&](std::vector<T>& added, const PageRead& read) {
    const std::size_t before = rows.size();
    if (rows.capacity() < before + added.size()) {
      // The list of every row read is as large as the read: grown where it
      // may be refused.
      const velmora::memory::MayRefuse refusable(velmora::memory::Place::paged_rows);
      rows.reserve(std::max(before + added.size(), 2 * rows.capacity()));
    }
    for (auto& row : added) rows.push_back(std::move(row));
    on_page(std::span<T>(rows.data() + before, added.size()), read);
  };
  detail::walk_pages<T>(std::forward<FetchPage>(fetch_page), plan, keep);
  if (rows.size() > plan.limit)
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(plan.limit), rows.end());
  return rows;
}

// `read_pages` with nothing to do after a page.
template <class T, class FetchPage>
std::vector<T> read_pages(FetchPage&& fetch_page, const PagePlan& plan) {
  return read_pages<T>(std::forward<FetchPage>(fetch_page), plan, [](std::span<T>, const PageRead&) {});
}

// The page source of a list request: `path` already holds its query
// ("...?fields=..."), and each page appends "&$top=<top>&$skip=<skip>". A
// failed page fails with ApiError::Client. `path` must outlive the source.
template <class T>
auto tracker_pages(const client::Client& client, std::string_view path) {
  return [&client, path](std::size_t top, std::size_t skip) {
    return client_call(
        [&] { return client.get_json<std::vector<T>>(fmt::format("{}&$top={}&$skip={}", path, top, skip)); });
  };
}

// Every row of a list request, read page by page in the tracker's order.
template <class T>
std::vector<T> fetch_pages(const client::Client& client, std::string_view path, std::size_t page_size) {
  return read_pages<T>(tracker_pages<T>(client, path),
                       PagePlan{.page_size = page_size, .list = list_name(path)});
}

// `fetch_pages` with pages of 100.
template <class T>
std::vector<T> fetch_all_pages(const client::Client& client, std::string_view path) {
  return fetch_pages<T>(client, path, kPageSize);
}

// What a row kept by work within a `client::ClippedAnswers` scope counts
// toward its totals: the bytes of its compact JSON text, in so many values.
struct Held {
  std::size_t bytes = 0;
  std::size_t values = 0;
};

namespace detail {

inline void count_values(const nlohmann::ordered_json& value, std::size_t& values) {
  ++values;
  if (value.is_structured()) {
    for (const auto& member : value) count_values(member, values);
  }
}

}  // namespace detail

// The `Held` of a record the codec writes, or of a JSON value; nothing
// for a record the codec only reads (none is read within a tool call).
template <class T>
Held held_by(const T& row) {
  Held held;
  if constexpr (std::same_as<T, nlohmann::ordered_json>) {
    held.bytes = velmora::codec::json_text_size(row, -1);
    detail::count_values(row, held.values);
  } else if constexpr (requires { velmora::codec::Codec<T>::write(row); }) {
    held = detail::with_written_tree(row, [](const nlohmann::ordered_json& tree) {
      Held of;
      of.bytes = velmora::codec::json_text_size(tree, -1);
      detail::count_values(tree, of.values);
      return of;
    });
  }
  return held;
}

// Tells `read` that its work keeps `row` of what it read.
template <class T>
void keep_row(client::DroppedOnceUsed& read, const T& row) {
  if (!read.counts()) return;
  const Held held = held_by(row);
  read.keep(held.bytes, held.values);
}

namespace detail {

// The rows of a lookup's list, weighed one by one as they arrive on the
// walk's pages: each is read into a `T` from its text, ranked, and kept
// only while it is the best row so far; of the others nothing stays but
// what the walk keeps of the page before.
template <class T, class Rank>
class RowLookup final : public http::ElementSink {
 public:
  RowLookup(Rank& rank, ListWalk& walk) : rank_(rank), walk_(walk) {}

  void begin() override { walk_.begin_page(); }

  void element(std::string_view text) override {
    walk_.count_row();
    std::optional<T> row;
    {
      const velmora::memory::MayRefuse refusable(velmora::memory::Place::tracker_record);
      row.emplace(velmora::codec::decode<T>(text));
    }
    const bool has_id = row_id(*row).has_value();
    const bool known = walk_.note_key(row_digest(*row));
    // A row of the page before (by its id) was weighed there.
    if (!known || !has_id) weigh(row);
    // A row goes where nothing may be refused (a tree's destructor
    // allocates).
    const velmora::memory::NoRefusal unfailing;
    row.reset();
  }

  std::optional<T> take_found() { return std::move(found_); }

 private:
  void weigh(std::optional<T>& row) {
    std::optional<std::size_t> row_rank;
    if constexpr (std::same_as<std::invoke_result_t<Rank&, const T&>, bool>) {
      if (rank_(std::as_const(*row))) row_rank = 0;
    } else {
      row_rank = rank_(std::as_const(*row));
    }
    if (row_rank && *row_rank < found_rank_) {
      const velmora::memory::NoRefusal unfailing;
      found_ = std::move(row);
      found_rank_ = *row_rank;
    }
  }

  Rank& rank_;
  ListWalk& walk_;
  std::optional<T> found_;
  std::size_t found_rank_ = std::numeric_limits<std::size_t>::max();
};

// The walk of `find_row` over `fetch_rows(top, skip, rows)`, which hands
// the rows of one page to `rows` (`http::ElementSink`) as they arrive
// (where an allocation may be refused: `rank` runs there too): the pages
// `read_pages` asks for, to the page where its walk ends (`ListWalk`);
// past `bound` rows it fails: the list, named `list`, did not end.
template <class T, class FetchRows, class Rank>
std::optional<T> look_up(FetchRows&& fetch_rows, std::string_view list, Rank& rank,
                         std::size_t bound = kListRows) {
  ListWalk walk(PagePlan{.list = list, .bound = bound});
  RowLookup<T, Rank> lookup(rank, walk);
  // A lookup keeps no rows toward a limit.
  constexpr std::size_t kept = 0;
  do {
    walk.begin_page();
    fetch_rows(walk.top(), walk.skip(), static_cast<http::ElementSink&>(lookup));
  } while (walk.goes_on(walk.end_page(), kept));
  return lookup.take_found();
}

}  // namespace detail

// The row a lookup looks for (a project by its short name, a board or a
// sprint by its name) in a list request, read with the requests
// `fetch_all_pages` sends, to the page where its read ends
// (detail::ListWalk), so the lookup never says "not found" of a row its
// list holds. Each row is weighed as it arrives (`Client::get_rows`), and
// the lookup holds at most that row, its text, and the best row so far:
// `rank(row)` says whether a row is one looked for (`bool`), or how good a
// match it is (`std::optional<std::size_t>`, lower is better, none is no
// match); the first row of the best rank is kept. A row whose id was on
// the page before is not weighed again. Of the rows passed it keeps only
// their 8-byte keys on the page before (detail::PageKeys). Once the list
// has given `kListRows` rows without an end, the lookup fails with
// ApiError::Invalid: the tracker's list did not end. A call's cut, made
// for what it shows, never ends the list: of the call's totals the row
// found counts, the rest of the list nothing.
template <class T, class Rank>
std::optional<T> find_row(const client::Client& client, std::string_view path, Rank&& rank) {
  client::DroppedOnceUsed lookup;
  auto fetch_rows = [&client, path](std::size_t top, std::size_t skip, http::ElementSink& rows) {
    const std::string page = fmt::format("{}&$top={}&$skip={}", path, top, skip);
    client_call([&] { client.get_rows(page, rows); });
  };
  std::optional<T> found = detail::look_up<T>(fetch_rows, list_name(path), rank);
  if (found) keep_row(lookup, *found);
  return found;
}

}  // namespace velmora_client::api
