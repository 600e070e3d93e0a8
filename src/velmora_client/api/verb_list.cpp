#include "velmora_client/api/verb_list.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/keyed_hash.hpp"

namespace velmora_client::api {

namespace {

// A batch is merged into the sorted run once it holds this many digests,
// or 1/16 of the run: merges cost a pass over the run each, so few, and
// the batch stays small beside it.
constexpr std::size_t kBatchDigests = 4096;

}  // namespace

void VerbList::add(std::string_view verb) {
  if (verb.empty()) return;
  // Every verb named comes before every verb not named.
  if (first_unnamed_ && verb >= *first_unnamed_) {
    others_.insert(velmora::hash::text_digest(verb));
    return;
  }
  if (named_.find(verb) != named_.end()) return;
  named_.emplace(verb);
  named_bytes_ += verb.size() + (named_.size() > 1 ? 2 : 0);
  while (named_bytes_ > kNamedVerbBytes) {
    const auto last = std::prev(named_.end());
    others_.insert(velmora::hash::text_digest(*last));
    named_bytes_ -= last->size() + (named_.size() > 1 ? 2 : 0);
    first_unnamed_ = std::move(named_.extract(last).value());
  }
}

std::string VerbList::listed() const {
  const std::size_t others = others_.size();
  if (named_.empty() && others == 0) return "(none)";
  std::string out = fmt::format("{}", fmt::join(named_, ", "));
  if (others > 0) out += fmt::format("{}and {} more", named_.empty() ? "" : ", ", others);
  return out;
}

void VerbList::Digests::insert(std::uint64_t digest) {
  if (std::binary_search(sorted_.begin(), sorted_.end(), digest)) return;
  batch_.push_back(digest);
  if (batch_.size() >= std::max(kBatchDigests, sorted_.size() / 16)) merge();
}

std::size_t VerbList::Digests::size() const {
  merge();
  return sorted_.size();
}

void VerbList::Digests::merge() const {
  if (batch_.empty()) return;
  std::sort(batch_.begin(), batch_.end());
  batch_.erase(std::unique(batch_.begin(), batch_.end()), batch_.end());
  const auto before = static_cast<std::ptrdiff_t>(sorted_.size());
  sorted_.insert(sorted_.end(), batch_.begin(), batch_.end());
  std::inplace_merge(sorted_.begin(), sorted_.begin() + before, sorted_.end());
  batch_.clear();
}

}  // namespace velmora_client::api
