#pragma once
// Argument records of the `article` command group. Texts are kept as typed;
// an absent option is nothing and the runners decide what that means.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace vel::commands::article {

struct ArticleListArgs {
  std::optional<std::string> project;
  std::optional<std::string> query;
  std::optional<std::uint32_t> top;
  bool json = false;
};

struct ArticleInspectArgs {
  std::string article_id;
  bool full = false;
  bool json = false;
};

struct ArticlePullArgs {
  std::string article_id;
  std::optional<std::filesystem::path> out;
  bool overwrite = false;
};

struct ArticlePushArgs {
  std::filesystem::path file;
  bool ignore_stale = false;
  bool json = false;
};

struct ArticleCreateArgs {
  std::filesystem::path file;
  std::optional<std::string> project;
  std::optional<std::string> parent;
  std::optional<std::string> summary;
  bool json = false;
};

struct ArticleDeleteArgs {
  std::string article_id;
  bool yes = false;
};

// One article subcommand: list, inspect, pull, push, create, delete.
using ArticleCommand = std::variant<ArticleListArgs, ArticleInspectArgs, ArticlePullArgs, ArticlePushArgs,
                                    ArticleCreateArgs, ArticleDeleteArgs>;

}  // namespace vel::commands::article
