#pragma once
// The fenced blocks of the project's documents that tests run as written.
// Each follows a marker line, `<!-- name: what the test does with it -->`,
// so that a block can move or grow without the test losing it.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

// A document of the source tree, such as "docs/deployment.md".
inline std::filesystem::path project_doc(std::string_view relative) {
  return velmora::testing::source_dir() / relative;
}

// The text between the fences of the block right after the marker line
// `<!-- marker...`; fails the test (and returns "") when there is none.
inline std::string marked_block(const std::filesystem::path& doc, std::string_view marker) {
  std::istringstream in(read_file(doc));
  const std::string opening = "<!-- " + std::string(marker);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(opening, 0) != 0 ||
        (line.size() > opening.size() && line[opening.size()] != ':' && line[opening.size()] != ' ')) {
      continue;
    }
    if (!std::getline(in, line) || line.rfind("```", 0) != 0) break;
    std::string block;
    while (std::getline(in, line)) {
      if (line == "```") return block;
      block += line + "\n";
    }
    break;
  }
  ADD_FAILURE() << doc << " has no fenced block right after a line starting with " << opening;
  return "";
}

}  // namespace velmora::testing
