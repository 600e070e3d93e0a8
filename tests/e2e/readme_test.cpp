// The README as a user follows it: each line of its first-use block runs in
// bash with the built `vel` on the PATH, against fake trackers standing in
// for the example hosts; the tools it names are the server's tools; and
// every link to a section, from it or within the documents, finds its
// heading. So the README cannot promise a command, an option or a tool that
// vel lacks, nor send a reader to a section that is not there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "e2e/doc_blocks.hpp"
#include "e2e/vel_home.hpp"
#include "support/build_paths.hpp"
#include "velmora_mcp/tools/catalogue.hpp"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> readme_lines() {
  std::istringstream in(read_file(velmora::testing::source_dir() / "README.md"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the line that starts with `marker`; fails the test when none does.
std::size_t line_of(const std::vector<std::string>& lines, std::string_view marker) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(marker, 0) == 0) return i;
  }
  ADD_FAILURE() << "README.md has no line starting with " << marker;
  return lines.size();
}

// The commands of the fenced block right after the first-use marker: every
// line but blank ones and comments.
std::vector<std::string> first_use_commands() {
  std::istringstream block(marked_block(project_doc("README.md"), "readme-first-use"));
  std::vector<std::string> commands;
  for (std::string line; std::getline(block, line);) {
    if (!line.empty() && line[0] != '#') commands.push_back(line);
  }
  return commands;
}

// A fake tracker for one example host, with a user and a project the
// README's examples use.
struct Host {
  FakeTracker tracker;
  Host() {
    tracker.with_state([](TrackerState& s) {
      s.add_user("alice", "Alice Liddell", "alice@example.com");
      s.add_project("DEMO", "Demo");
    });
  }
};

std::size_t changes_on_all(const std::map<std::string, std::unique_ptr<Host>>& hosts) {
  std::size_t n = 0;
  for (const auto& [url, host] : hosts) n += changes_on(host->tracker).size();
  return n;
}

// The anchor GitHub gives a heading: its text as shown (no backticks),
// lower case, without punctuation, blanks made hyphens.
std::string heading_anchor(std::string_view text) {
  std::string anchor;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || u >= 0x80) {
      anchor += static_cast<char>(std::tolower(u));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

struct DocLinks {
  std::set<std::string> anchors;                                // of its headings
  std::vector<std::pair<std::string, std::string>> to_anchors;  // (document or "", anchor) of its links
};

// The links `](document#anchor)` of a line, as (document or "", anchor).
std::vector<std::pair<std::string, std::string>> section_links(std::string_view line) {
  std::vector<std::pair<std::string, std::string>> links;
  for (auto at = line.find("]("); at != std::string_view::npos; at = line.find("](", at + 2)) {
    const auto end = line.find(')', at + 2);
    if (end == std::string_view::npos) break;
    const std::string_view inside = line.substr(at + 2, end - at - 2);
    const auto hash = inside.find('#');
    if (hash == std::string_view::npos || hash + 1 == inside.size()) continue;
    if (inside.find_first_of(" \t") != std::string_view::npos) continue;
    links.emplace_back(inside.substr(0, hash), inside.substr(hash + 1));
  }
  return links;
}

// The headings and section links of a Markdown document, outside its code blocks.
DocLinks doc_links(const fs::path& doc) {
  DocLinks found;
  std::map<std::string, int> seen;
  std::istringstream in(read_file(doc));
  bool in_code = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("```", 0) == 0) in_code = !in_code;
    if (in_code) continue;
    if (line.rfind('#', 0) == 0 && line.find("# ") != std::string::npos) {
      const std::string anchor = heading_anchor(line.substr(line.find("# ") + 2));
      const int n = seen[anchor]++;
      found.anchors.insert(n == 0 ? anchor : anchor + "-" + std::to_string(n));
    }
    for (auto& [target, anchor] : section_links(line)) {
      if (target.find("://") == std::string::npos) found.to_anchors.emplace_back(target, anchor);
    }
  }
  return found;
}

TEST(Readme, EverySectionLinkLeadsToAHeading) {
  std::vector<fs::path> docs = {project_doc("README.md")};
  for (const auto& entry : fs::directory_iterator(project_doc("docs"))) {
    if (entry.path().extension() == ".md") docs.push_back(entry.path());
  }
  std::size_t links = 0;
  for (const auto& doc : docs) {
    for (const auto& [target, anchor] : doc_links(doc).to_anchors) {
      ++links;
      const fs::path target_doc = target.empty() ? doc : doc.parent_path() / target;
      ASSERT_TRUE(fs::exists(target_doc)) << doc << " links to " << target;
      EXPECT_TRUE(doc_links(target_doc).anchors.contains(anchor))
          << doc.filename() << " links to " << target << "#" << anchor << ", which is no heading there";
    }
  }
  EXPECT_GE(links, 5u) << "the README and the guide link to sections";
}

TEST(Readme, FirstUseCommandsRunAsShown) {
  const auto commands = first_use_commands();
  ASSERT_GE(commands.size(), 5u);

  // Each example host the block names gets a fake of its own, so that
  // switching instances is seen to switch trackers.
  std::map<std::string, std::unique_ptr<Host>> hosts;
  for (const auto& command : commands) {
    for (auto at = command.find("https://"); at != std::string::npos; at = command.find("https://", at + 1)) {
      const auto end = command.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-", at + 8);
      if (end == at + 8) continue;
      auto& host = hosts[command.substr(at, end == std::string::npos ? std::string::npos : end - at)];
      if (!host) host = std::make_unique<Host>();
    }
  }
  ASSERT_GE(hosts.size(), 2u) << "the first use shows two instances";

  TempDir home;
  const std::string bin_dir = fs::path(velmora::testing::vel_binary()).parent_path().string();
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    std::string line = command;
    for (const auto& [url, host] : hosts) {
      for (auto at = line.find(url); at != std::string::npos; at = line.find(url, at))
        line.replace(at, url.size(), host->tracker.base_url());
    }
    auto options = vel_options(home.path(), {});
    options.argv = {"/bin/bash", "-c", line};
    options.env["PATH"] = bin_dir + ":/usr/bin:/bin";
    options.cwd = home.path();
    options.stdin_bytes = "test-token\n";  // what `vel auth login` reads as the token

    const std::size_t changes_before = changes_on_all(hosts);
    auto r = run_process(options);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (command.find("--dry-run") != std::string::npos) {
      EXPECT_EQ(changes_on_all(hosts), changes_before) << "a dry run sent a change";
    }
    if (command.find("--json") != std::string::npos) {
      EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
    }
  }
  for (const auto& [url, host] : hosts) {
    EXPECT_THAT(host->tracker.requests("GET", "/api/users/me"), ::testing::Not(::testing::IsEmpty()))
        << url << " was never logged in to";
  }
}

TEST(Readme, NamesExactlyTheServersTools) {
  const auto lines = readme_lines();
  const std::size_t begin = line_of(lines, "<!-- readme-tools");
  const std::size_t end = line_of(lines, "<!-- /readme-tools");
  ASSERT_LT(begin, end);
  std::set<std::string> named;
  // Names in backticks made of lower-case words joined by '_'.
  const auto is_tool_name = [](const std::string& s) {
    return s.find('_') != std::string::npos && s.front() != '_' && s.back() != '_' &&
           s.find("__") == std::string::npos &&
           s.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
  };
  for (std::size_t i = begin + 1; i < end; ++i) {
    const std::string& line = lines[i];
    for (auto open = line.find('`'); open != std::string::npos; open = line.find('`', open + 1)) {
      const auto close = line.find('`', open + 1);
      if (close == std::string::npos) break;
      const std::string name = line.substr(open + 1, close - open - 1);
      if (name.empty() || !is_tool_name(name)) continue;
      named.insert(name);
      open = close;
    }
  }
  std::set<std::string> offered;
  for (const auto& tool : velmora_mcp::tools::catalogue()) offered.insert(std::string(tool.name));
  EXPECT_EQ(named, offered);
  // And the count before the list.
  const std::string& intro = lines[begin - 1];
  EXPECT_NE(intro.find("Its " + std::to_string(offered.size()) + " tools"), std::string::npos) << intro;
}

}  // namespace
}  // namespace velmora::testing
