#pragma once
// The verbs a "link type '…' not found" error names: the distinct verbs
// of a list of link types or link slots, gathered as the rows arrive,
// without holding the list.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_client::api {

// The distinct verbs added, in byte order: the first ones are kept to be
// named, together at most `kNamedVerbBytes` (", " between them included);
// the others are only counted, each known again by a keyed digest.
//
// The count stays exact, so it costs what an exact count of distinct
// texts must: 8 bytes for each distinct verb not named, in one sorted
// run (and a batch of at most 1/16 of it waiting to be merged in),
// however long the verbs. A list's walk ends at `kListRows` rows, each a
// link type or slot of two verbs: at most 2,000,000 verbs, 16 MiB.
class VerbList {
 public:
  static constexpr std::size_t kNamedVerbBytes = 64 * 1024;

  // An empty verb is not one.
  void add(std::string_view verb);

  // "a, b, c", then ", and N more" for the verbs not named; "(none)".
  std::string listed() const;

 private:
  // Keyed digests of texts, each kept once.
  class Digests {
   public:
    void insert(std::uint64_t digest);
    std::size_t size() const;

   private:
    void merge() const;

    mutable std::deque<std::uint64_t> sorted_;  // distinct, in order
    mutable std::vector<std::uint64_t> batch_;  // none of them in `sorted_`
  };

  std::set<std::string, std::less<>> named_;
  std::size_t named_bytes_ = 0;
  std::optional<std::string> first_unnamed_;
  Digests others_;
};

}  // namespace velmora_client::api
