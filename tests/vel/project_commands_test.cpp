// Display helpers of `vel project`.

#include <gtest/gtest.h>

#include "vel/commands/project/project.hpp"

namespace {

namespace project = vel::commands::project;

// With both the second and third user fields set, the third leads and the second follows in
// parentheses; either one alone is shown bare, and no user or both empty give an empty string.
TEST(ProjectCommands, LeaderDisplay) {
  using velmora_client::models::User;
  EXPECT_EQ(project::leader_display(std::nullopt), "");
  EXPECT_EQ(project::leader_display(User{"1", "jdoe", "", "", false}), "jdoe");
  EXPECT_EQ(project::leader_display(User{"1", "", "Jane Doe", "", false}), "Jane Doe");
  EXPECT_EQ(project::leader_display(User{"1", "jdoe", "Jane Doe", "", false}), "Jane Doe (jdoe)");
  EXPECT_EQ(project::leader_display(User{"1", "", "", "", false}), "");
}

// Each row pins one input and its short form: a leading vendor word is kept whole, even with inner
// capitals. A bare word, a lower-case name and an empty string come back unchanged.
TEST(ProjectCommands, ShortProcessorType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GiteaChangesProcessor", "Gitea"},
      {"GitHubProjectVcsChangesProcessor", "GitHub"},
      {"ProjectVcsChangesProcessor", "Project"},
      {"ChangesProcessor", "Changes"},
      {"Processor", "Processor"},
      {"gitea", "gitea"},
      {"", ""},
  };
  for (const auto& [type, short_type] : cases)
    EXPECT_EQ(project::short_processor_type(type), short_type) << type;
}

}  // namespace
