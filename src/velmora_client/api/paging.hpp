#pragma once
// Paged reads of list requests: `$top` rows at a time, `$skip` moving on.
// One loop serves every read that pages: the collections read whole, the
// issue searches that read every match, the activity log, and the lookups
// that read a list to find one row in it.

#include <algorithm>
#include <concepts>
#include <cstddef>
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

// How the loop tells rows apart: by id where the row carries one, so that
// a row read twice (the list moved while it was read, or the tracker
// ignores `$skip`) is kept once. A row without an id is known by its whole
// content and kept even when repeated (two work items may well be alike);
// its key serves only to see that a page brought nothing new.
struct RowKey {
  std::string text;
  bool is_id = false;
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

template <class T>
RowKey row_key(const T& row) {
  if constexpr (std::same_as<T, nlohmann::ordered_json> || std::same_as<T, nlohmann::json>) {
    if (row.is_object()) {
      for (const char* name : {"idReadable", "id"}) {
        auto it = row.find(name);
        if (it != row.end() && it->is_string() && !it->template get_ref<const std::string&>().empty())
          return {it->template get<std::string>(), true};
      }
    }
    const velmora::memory::MayRefuse refusable(velmora::memory::Place::paged_rows);
    return {row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), false};
  } else {
    constexpr bool has_readable_id = requires {
      { row.id_readable } -> std::convertible_to<std::string_view>;
    };
    constexpr bool has_id = requires {
      { row.id } -> std::convertible_to<std::string_view>;
    };
    if constexpr (has_readable_id) {
      if (!row.id_readable.empty()) return {row.id_readable, true};
    }
    if constexpr (has_id) {
      if (!row.id.empty()) return {row.id, true};
    }
    if constexpr (requires { velmora::codec::Codec<T>::write(row); }) {
      // The row's text is as large as the row.
      return {with_written_tree(row,
                                [](const nlohmann::ordered_json& tree) {
                                  return tree.dump(-1, ' ', false,
                                                   nlohmann::ordered_json::error_handler_t::replace);
                                }),
              false};
    } else {
      static_assert(has_readable_id || has_id, "a paged record needs an id or a writer to be told apart");
      return {};  // the tracker left the id out: such rows are all alike
    }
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
  std::unordered_set<std::string> seen;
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
      adds_something = adds_something || !seen.contains(keys.back().text);
    }
    std::size_t added = 0;
    if (!full || adds_something) {
      for (std::size_t i = 0; i < received; ++i) {
        const bool fresh = seen.insert(std::move(keys[i].text)).second;
        if (!fresh && keys[i].is_id) continue;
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

// The row a lookup looks for (a project by its short name, a board or a
// sprint by its name) in a list request, read with the requests
// `fetch_all_pages` sends and to the same end, so the lookup never says
// "not found" of a row its list holds. Each page is held only while its
// rows are weighed: `rank(row)` says whether a row is one looked for
// (`bool`), or how good a match it is (`std::optional<std::size_t>`, lower
// is better, none is no match); the first row of the best rank is kept.
// The answers are taken whole (`client::WholeAnswers`): a call's cut, made
// for what it shows, never ends the list. Of the call's totals the row
// found counts, the rest of the list nothing once it is read.
template <class T, class Rank>
std::optional<T> find_row(const client::Client& client, std::string_view path, Rank&& rank) {
  client::DroppedOnceUsed lookup;
  std::optional<T> found;
  std::size_t found_rank = std::numeric_limits<std::size_t>::max();
  {
    const client::WholeAnswers whole;
    auto weigh = [&](std::vector<T>& rows, const PageRead&) {
      for (auto& row : rows) {
        std::optional<std::size_t> row_rank;
        if constexpr (std::same_as<std::invoke_result_t<Rank&, const T&>, bool>) {
          if (rank(std::as_const(row))) row_rank = 0;
        } else {
          row_rank = rank(std::as_const(row));
        }
        if (row_rank && *row_rank < found_rank) {
          found = std::move(row);
          found_rank = *row_rank;
        }
      }
    };
    detail::walk_pages<T>(tracker_pages<T>(client, path), PagePlan{}, weigh);
  }
  if (found) keep_row(lookup, *found);
  return found;
}

}  // namespace velmora_client::api
