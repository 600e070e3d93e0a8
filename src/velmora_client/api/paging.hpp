#pragma once
// Paged reads of list requests: `$top` rows at a time, `$skip` moving on.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "velmora_client/api/errors.hpp"
#include "velmora_client/client.hpp"

namespace velmora_client::api {

// Rows per page of every list request.
inline constexpr std::size_t kPageSize = 100;

// Every row of a list request, read page by page in the tracker's order.
// `path` already holds its query ("...?fields=..."); each page appends
// "&$top=<page_size>&$skip=<skip>". The read ends at the first page with
// fewer rows than the page size, or at a full page whose rows were all read
// before (a tracker that ignores `$skip` would otherwise be asked forever).
// A failed page fails the whole read with ApiError::Client; a page size of 0
// is refused with ApiError::Invalid before anything is sent.
template <class T>
std::vector<T> fetch_pages(const client::Client& client, std::string_view path, std::size_t page_size) {
  if (page_size == 0) throw ApiError::invalid("page size must be at least 1");
  std::vector<T> rows;
  for (std::size_t skip = 0;; skip += page_size) {
    auto page = client_call([&] {
      return client.get_json<std::vector<T>>(fmt::format("{}&$top={}&$skip={}", path, page_size, skip));
    });
    const bool full = page.size() >= page_size;
    // A new row usually comes first, so this scan ends early on a real page.
    const bool adds_nothing = std::all_of(page.begin(), page.end(), [&](const T& row) {
      return std::find(rows.begin(), rows.end(), row) != rows.end();
    });
    if (full && adds_nothing) return rows;
    rows.insert(rows.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    if (!full) return rows;
  }
}

// `fetch_pages` with pages of 100.
template <class T>
std::vector<T> fetch_all_pages(const client::Client& client, std::string_view path) {
  return fetch_pages<T>(client, path, kPageSize);
}

}  // namespace velmora_client::api
