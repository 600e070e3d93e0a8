/*
 * Chooses which sprint of a board is the current one. It tries a chain of rules: the tracker's
 * current flag, then a start–finish window around now, then the highest trailing number in the
 * name. `trailing_number` supplies that ordering and `epoch_millis` turns a clock reading into the
 * `now_ms` the date rule compares with. `determine_current_sprint_now` is the same rule fed with
 * the system clock.
 */
#include "velmora_client/sprint_resolution.hpp"

#include <algorithm>
#include <limits>

namespace velmora_client::sprint_resolution {

std::int64_t trailing_number(std::string_view name) {
  std::size_t begin = name.size();
  while (begin > 0 && name[begin - 1] >= '0' && name[begin - 1] <= '9') --begin;
  // Names without a trailing number get -1, which ranks them below every numbered name in the
  // ordering below.
  if (begin == name.size()) return -1;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : name.substr(begin)) {
    const int digit = c - '0';
    // This guard runs before the multiply-add so it cannot overflow: a run of twenty 9s returns -1
    // instead of wrapping.
    if (n > (kMax - digit) / 10) return -1;
    n = n * 10 + digit;
  }
  return n;
}

std::int64_t epoch_millis(std::chrono::system_clock::time_point t) {
  // `floor` rounds a reading before the epoch down rather than towards zero, and any negative
  // result is clamped to 0.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : std::int64_t{ms};
}

const models::Sprint* determine_current_sprint(std::span<const models::Sprint> sprints, std::int64_t now_ms) {
  if (sprints.empty()) return nullptr;

  for (const auto& s : sprints) {
    // A flagged sprint wins even when its dates do not enclose now.
    if (s.is_current) return &s;
  }

  for (const auto& s : sprints) {
    // A date of 0 or below counts as unset. Both ends are inclusive, so now equal to the finish
    // still matches.
    if (s.start && s.finish && *s.start > 0 && *s.finish > 0 && *s.start <= now_ms && now_ms <= *s.finish) {
      return &s;
    }
  }

  // The first element under the ordering is the minimum; min_element keeps
  // the earliest of equal elements, which is what a stable sort would put first.
  auto before = [](const models::Sprint& a, const models::Sprint& b) {
    const std::int64_t na = trailing_number(a.name);
    const std::int64_t nb = trailing_number(b.name);
    // A larger number sorts first: "S 10" comes before "S 9".
    if (na != nb) return na > nb;
    // When the numbers are equal, a sprint with a finish sorts before one without. Two finishes
    // sort later first, and full equality returns false, keeping list order.
    if (a.finish.has_value() != b.finish.has_value()) return a.finish.has_value();
    return a.finish.has_value() && *a.finish > *b.finish;
  };
  // The list is non-empty here, so `min_element` never returns `end()` and the dereference is
  // valid.
  return &*std::min_element(sprints.begin(), sprints.end(), before);
}

const models::Sprint* determine_current_sprint_now(std::span<const models::Sprint> sprints) {
  return determine_current_sprint(sprints, epoch_millis(std::chrono::system_clock::now()));
}

}  // namespace velmora_client::sprint_resolution
