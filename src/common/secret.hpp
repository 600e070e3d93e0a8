#pragma once
// A string holding a secret (an API token): its bytes are overwritten when
// the value is dropped or replaced, so a token does not linger in freed memory.

#include <string>
#include <string_view>

namespace velmora {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret& other) : value_(other.value_) {}
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  Secret& operator=(const Secret& other) {
    if (this != &other) assign(other.value_);
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe();
      value_ = std::move(other.value_);
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  // Replaces the value, wiping the old one first.
  void assign(std::string_view value) {
    wipe();
    value_.assign(value);
  }

  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }

 private:
  void wipe() noexcept;

  std::string value_;
};

}  // namespace velmora
