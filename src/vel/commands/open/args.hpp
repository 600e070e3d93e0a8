#pragma once
// Argument record of `vel open`.

#include <string>

namespace vel::commands::open {

struct OpenArgs {
  std::string issue_id;
  bool browser = false;
};

}  // namespace vel::commands::open
