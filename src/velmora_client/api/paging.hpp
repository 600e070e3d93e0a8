#pragma once
// Paged reads of list requests: `$top` rows at a time, `$skip` moving on.
// One loop serves every read that pages: the collections read whole, the
// issue searches that read every match and the activity log. The lookups
// that read a list to find one row in it walk it row by row as the rows
// arrive (`find_row`), to the same ends.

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

// How a paged read walks the list.
struct PagePlan {
  std::size_t page_size = kPageSize;
  std::size_t first = 0;  // `$skip` of the first page
  // The read ends once it holds this many rows, and keeps no more.
  std::size_t limit = std::numeric_limits<std::size_t>::max();
};

// What the step after each page learns of it.
struct PageRead {
  std::size_t skip;      // the page's `$skip`
  std::size_t received;  // rows the tracker answered
  std::size_t added;     // rows not read before, now at the end of the result
};

namespace detail {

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

// How the loop tells rows apart: by id where the row carries one, so that
// a row read twice (the list moved while it was read, or the tracker
// ignores `$skip`) is kept once. A row without an id is known by a keyed
// digest of its whole content (8 bytes, whatever its size) and kept even
// when repeated (two work items may well be alike); its key serves only to
// see that a page brought nothing new.
struct RowKey {
  std::string id;  // empty for a row without one
  std::uint64_t digest = 0;
};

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

template <class T>
RowKey row_key(const T& row) {
  if (const auto id = row_id(row)) return {std::string(*id), 0};
  if constexpr (std::same_as<T, nlohmann::ordered_json> || std::same_as<T, nlohmann::json>) {
    return {{}, text_digest_of(row)};
  } else if constexpr (requires { velmora::codec::Codec<T>::write(row); }) {
    return {{},
            with_written_tree(row, [](const nlohmann::ordered_json& tree) { return text_digest_of(tree); })};
  } else {
    static_assert(
        requires { row.id; } || requires { row.id_readable; },
        "a paged record needs an id or a writer to be told apart");
    return {};  // the tracker left the id out: such rows are all alike
  }
}

}  // namespace detail

namespace detail {

// The loop of `read_pages`, which keeps nothing itself: each page's rows
// not read before go to `take(std::vector<T>& rows, const PageRead&)`, the
// page's other rows taken out, and are the page's to drop after.
template <class T, class FetchPage, class Take>
void walk_pages(FetchPage&& fetch_page, const PagePlan& plan, Take&& take) {
  if (plan.page_size == 0) throw ApiError::invalid("page size must be at least 1");
  std::unordered_set<std::string> seen_ids;
  std::unordered_set<std::uint64_t> seen_rows;  // rows without an id
  auto seen = [&](const RowKey& key) {
    return key.id.empty() ? seen_rows.contains(key.digest) : seen_ids.contains(key.id);
  };
  std::size_t taken = 0;
  http::AnswerClip* const clip = client::ClippedAnswers::current();
  for (std::size_t skip = plan.first;; skip += plan.page_size) {
    // Work that answers within a bound has the rows past it left out as
    // they arrive (`client::ClippedAnswers`): a page that lost rows is
    // where the list ends.
    const std::size_t lists_cut = clip == nullptr ? 0 : clip->lists_cut;
    std::vector<T> page = fetch_page(plan.page_size, skip);
    const bool page_cut = clip != nullptr && clip->lists_cut > lists_cut;
    if (page_cut) clip->paged_list_ended(clip->answer_name, taken);
    const std::size_t received = page.size();
    const bool full = received >= plan.page_size;
    std::vector<RowKey> keys;
    keys.reserve(received);
    bool adds_something = false;
    for (const auto& row : page) {
      keys.push_back(row_key(row));
      adds_something = adds_something || !seen(keys.back());
    }
    std::size_t added = 0;
    if (!full || adds_something) {
      for (std::size_t i = 0; i < received; ++i) {
        const bool is_id = !keys[i].id.empty();
        const bool fresh =
            is_id ? seen_ids.insert(std::move(keys[i].id)).second : seen_rows.insert(keys[i].digest).second;
        if (!fresh && is_id) continue;
        if (added != i) page[added] = std::move(page[i]);
        ++added;
      }
    }
    page.erase(page.begin() + static_cast<std::ptrdiff_t>(added), page.end());
    taken += added;
    take(page, PageRead{skip, received, added});
    if (page_cut || !full || !adds_something || taken >= plan.limit ||
        skip > std::numeric_limits<std::size_t>::max() - plan.page_size) {
      break;
    }
  }
}

}  // namespace detail

// Reads a list page by page: `fetch_page(top, skip)` returns one page, from
// `plan.first` on, until a page shorter than the page size, or a full page
// that adds no row not read before (a tracker that ignores `$skip` would
// otherwise be asked forever), or `plan.limit` rows, or, within a
// `client::ClippedAnswers` scope, a page that lost rows as it arrived (the
// clip then counts the list's earlier rows as kept too). A row already
// read is not added again (see detail::RowKey); the cost grows with the
// rows read, not with their square. After every page `on_page(added_rows, PageRead)`
// runs on the rows that page added (a page that stops the read adds none).
// A page size of 0 is refused with ApiError::Invalid before anything is
// fetched.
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
  return read_pages<T>(tracker_pages<T>(client, path), PagePlan{page_size});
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

// The most rows a lookup reads of a list without reaching its end. No
// list a lookup reads comes near it (docs/architecture.md says why): one
// that does is a tracker that never ends its list, and the lookup fails
// rather than read on for ever.
inline constexpr std::size_t kLookupRows = 1'000'000;

namespace detail {

// The name of the list a path reads: its last segment ("customFields" for
// /api/admin/projects/0-1/customFields?fields=...).
inline std::string_view list_name(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  return path.substr(path.rfind('/') + 1);
}

inline ApiError list_did_not_end(std::string_view list, std::size_t rows) {
  return ApiError::invalid(fmt::format(
      "the tracker's list '{}' did not end: {} rows were read without reaching its end", list, rows));
}

// What a lookup keeps of a page to tell whether the next one brought
// anything new: the key of each row (a keyed hash of its id, or a keyed
// digest of the text of a row without one: 8 bytes, whatever the row), of
// its first `kKeptKeys` rows; past them (a tracker that ignores `$top`),
// the sum of every row's key, which tells the same rows again.
class PageKeys {
 public:
  static constexpr std::size_t kKeptKeys = 10 * kPageSize;

  void clear() {
    keys_.clear();
    rows_ = 0;
    sum_ = 0;
    sorted_ = true;
  }
  void add(std::uint64_t key) {
    ++rows_;
    sum_ += key;
    if (keys_.size() < kKeptKeys) {
      keys_.push_back(key);
      sorted_ = false;
    }
  }
  bool holds(std::uint64_t key) {
    if (!sorted_) std::sort(keys_.begin(), keys_.end());
    sorted_ = true;
    return std::binary_search(keys_.begin(), keys_.end(), key);
  }
  std::size_t rows() const { return rows_; }
  // Every row's key is kept.
  bool whole() const { return rows_ == keys_.size(); }
  bool same_rows(const PageKeys& other) const { return rows_ == other.rows_ && sum_ == other.sum_; }

 private:
  std::vector<std::uint64_t> keys_;
  std::size_t rows_ = 0;
  std::uint64_t sum_ = 0;
  bool sorted_ = true;
};

// The rows of a lookup's list, weighed one by one as they arrive: each is
// read into a `T` from its text, ranked, and kept only while it is the best
// row so far; of the others nothing stays but their keys on the page before.
template <class T, class Rank>
class RowLookup final : public http::ElementSink {
 public:
  RowLookup(Rank& rank, std::string_view list, std::size_t bound) : rank_(rank), list_(list), bound_(bound) {}

  // A page's answer starts, again when its request is sent again: what the
  // page brought so far is forgotten.
  void begin() override {
    rows_ -= page_.rows();
    page_.clear();
    fresh_ = 0;
  }

  void element(std::string_view text) override {
    if (rows_ >= bound_) {
      const velmora::memory::NoRefusal unfailing;
      throw list_did_not_end(list_, bound_);
    }
    ++rows_;
    std::optional<T> row;
    {
      const velmora::memory::MayRefuse refusable(velmora::memory::Place::tracker_record);
      row.emplace(velmora::codec::decode<T>(text));
    }
    const std::optional<std::string_view> id = row_id(*row);
    const std::uint64_t key = id ? velmora::hash::keyed_hash(*id) : velmora::hash::text_digest(text);
    page_.add(key);
    const bool known = before_.holds(key);
    if (!known) ++fresh_;
    // A row of the page before (by its id) was weighed there.
    if (!known || !id) weigh(row);
    // A row goes where nothing may be refused (a tree's destructor
    // allocates).
    const velmora::memory::NoRefusal unfailing;
    row.reset();
  }

  // After a page: whether the list goes on past it, a full page that
  // brought a row the page before did not hold.
  bool goes_on(std::size_t page_size) {
    const bool full = page_.rows() >= page_size;
    const bool nothing_new = before_.whole() ? fresh_ == 0 : page_.same_rows(before_);
    std::swap(before_, page_);
    page_.clear();
    fresh_ = 0;
    return full && !nothing_new;
  }

  // Rows read, every answer's among them.
  std::size_t rows() const { return rows_; }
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
  std::string_view list_;
  std::size_t bound_;
  std::size_t rows_ = 0;
  PageKeys page_;
  PageKeys before_;
  std::size_t fresh_ = 0;  // rows of the page whose key the page before lacks
  std::optional<T> found_;
  std::size_t found_rank_ = std::numeric_limits<std::size_t>::max();
};

// The walk of `find_row` over `fetch_rows(top, skip, rows)`, which hands
// the rows of one page to `rows` (`http::ElementSink`) as they arrive
// (where an allocation may be refused: `rank` runs there too):
// pages of `kPageSize` until a short page, or a full page that brings no
// row the page before did not hold (a tracker that ignores `$skip`), or
// `bound` rows, past which it fails: the list, named `list`, did not end.
template <class T, class FetchRows, class Rank>
std::optional<T> look_up(FetchRows&& fetch_rows, std::string_view list, Rank& rank,
                         std::size_t bound = kLookupRows) {
  RowLookup<T, Rank> lookup(rank, list, bound);
  for (std::size_t skip = 0;; skip += kPageSize) {
    lookup.begin();
    fetch_rows(kPageSize, skip, static_cast<http::ElementSink&>(lookup));
    if (!lookup.goes_on(kPageSize) || skip > std::numeric_limits<std::size_t>::max() - kPageSize) break;
    if (lookup.rows() >= bound) throw list_did_not_end(list, bound);
  }
  return lookup.take_found();
}

}  // namespace detail

// The row a lookup looks for (a project by its short name, a board or a
// sprint by its name) in a list request, read with the requests
// `fetch_all_pages` sends, so the lookup never says "not found" of a row
// its list holds. Each row is weighed as it arrives (`Client::get_rows`),
// and the lookup holds at most that row, its text, and the best row so
// far: `rank(row)` says whether a row is one looked for (`bool`), or how
// good a match it is (`std::optional<std::size_t>`, lower is better, none
// is no match); the first row of the best rank is kept. A row whose id was
// on the page before is not weighed again. The pages end as `read_pages`'
// do (a short page, or a full one that brings nothing new next to the page
// before), or the lookup fails with ApiError::Invalid once it has read
// `kLookupRows` rows: the tracker's list did not end. A call's cut, made
// for what it shows, never ends the list: of the call's totals the row
// found counts, the rest of the list nothing.
template <class T, class Rank>
std::optional<T> find_row(const client::Client& client, std::string_view path, Rank&& rank) {
  client::DroppedOnceUsed lookup;
  auto fetch_rows = [&client, path](std::size_t top, std::size_t skip, http::ElementSink& rows) {
    const std::string page = fmt::format("{}&$top={}&$skip={}", path, top, skip);
    client_call([&] { client.get_rows(page, rows); });
  };
  std::optional<T> found = detail::look_up<T>(fetch_rows, detail::list_name(path), rank);
  if (found) keep_row(lookup, *found);
  return found;
}

}  // namespace velmora_client::api
