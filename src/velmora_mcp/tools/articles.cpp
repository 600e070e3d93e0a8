#include "velmora_mcp/tools/articles.hpp"

namespace velmora_mcp::tools::articles {

std::string list_articles(const ToolContext&, ListArticlesArgs) {
  not_available_yet("list_articles");
}
std::string get_article(const ToolContext&, ArticleIdArgs) {
  not_available_yet("get_article");
}
std::string create_article(const ToolContext&, CreateArticleArgs) {
  not_available_yet("create_article");
}
std::string update_article(const ToolContext&, UpdateArticleArgs) {
  not_available_yet("update_article");
}
std::string delete_article(const ToolContext&, ArticleIdArgs) {
  not_available_yet("delete_article");
}

std::vector<Tool> tools() {
  return {
      make_tool<ListArticlesArgs>(
          "list_articles",
          "List knowledge base articles, optionally filtered by project short name and/or a search query.",
          &list_articles),
      make_tool<ArticleIdArgs>(
          "get_article", "Get a single knowledge base article by ID, including its content.", &get_article),
      make_tool<CreateArticleArgs>(
          "create_article",
          "Create a new knowledge base article. Requires the project short name and a "
          "summary; content and a parent article ID are optional.",
          &create_article),
      make_tool<UpdateArticleArgs>("update_article", "Update an existing article's summary and/or content.",
                                   &update_article),
      make_tool<ArticleIdArgs>("delete_article", "Delete a knowledge base article by ID.", &delete_article),
  };
}

}  // namespace velmora_mcp::tools::articles
