#pragma once
// A JSON object built from a list of its members, with room for all of
// them taken first. A member added past an object's room copies the others
// and destroys the originals, which allocates: where an allocation may be
// refused, that would throw from the middle of a copy, and the destruction
// may not throw. Counting the members by hand beside the lines that fill
// them drifts; the list is both.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace velmora::codec {

// One member of an object; one without a value is left out.
struct Member {
  std::string_view name;
  std::optional<nlohmann::ordered_json> value;
};

// The object of `members` that have a value, in their order. The values
// are moved in, never copied.
template <std::size_t N>
nlohmann::ordered_json object_of(Member (&&members)[N]) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  auto& fields = object.get_ref<nlohmann::ordered_json::object_t&>();
  fields.reserve(static_cast<std::size_t>(std::count_if(
      std::begin(members), std::end(members), [](const Member& m) { return m.value.has_value(); })));
  for (Member& member : members) {
    if (member.value) fields.emplace(std::string(member.name), std::move(*member.value));
  }
  return object;
}

// A member's value when `value` holds one.
template <class T>
std::optional<nlohmann::ordered_json> if_set(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return nlohmann::ordered_json(*value);
}

// A member's value when `value` is not empty; moved in.
template <class T>
std::optional<nlohmann::ordered_json> if_not_empty(T&& value) {
  if (value.empty()) return std::nullopt;
  return nlohmann::ordered_json(std::forward<T>(value));
}

}  // namespace velmora::codec
