// Fake tracker: knowledge-base articles. A listing filters by the
// "project: {P}" prefix of its query; the rest of the query is not searched.

#include <algorithm>

#include "support/fake_tracker.hpp"
#include "support/fake_tracker_areas.hpp"

namespace velmora::testing {

using Json = nlohmann::ordered_json;

namespace {

// Looks an article up by its internal id or its readable id and returns a pointer into
// state.articles, or null when neither matches; the first match wins.
Json* find_article(TrackerState& state, const std::string& id) {
  for (auto& article : state.articles) {
    if (article["id"] == id || article["idReadable"] == id) return &article;
  }
  return nullptr;
}

HttpResponse not_found(const std::string& id) {
  return tracker_error(404, "Not Found", "Entity with id " + id + " not found");
}

}  // namespace

// Stores a new article and returns its internal id. The readable number is the count of the
// project's stored articles plus one: with two already stored, the next is "<short>-A-3". An
// unknown project id still stores the article, with short name "X" and an empty project name.
std::string TrackerState::add_article(const std::string& project_id, const std::string& summary,
                                      const std::string& content) {
  const FakeProject* project = project_by_id(project_id);
  const std::string id = new_id("226");
  const std::string short_name = project ? project->short_name : "X";
  const auto number = std::count_if(articles.begin(), articles.end(),
                                    [&](const Json& a) { return a["project"]["id"] == project_id; }) +
                      1;
  // Both timestamps start at the same fixed value; an edit later raises "updated" by one.
  articles.push_back(
      {{"id", id},
       {"idReadable", short_name + "-A-" + std::to_string(number)},
       {"summary", summary},
       {"content", content},
       {"updated", 1700000000000},
       {"created", 1700000000000},
       {"hasChildren", false},
       {"parentArticle", nullptr},
       {"project", {{"id", project_id}, {"shortName", short_name}, {"name", project ? project->name : ""}}},
       {"tags", Json::array()},
       {"visibility", {{"$type", "UnlimitedVisibility"}}},
       {"reporter", {{"login", "fake.user"}, {"fullName", "Fake User"}}}});
  return id;
}

void register_article_routes(FakeTracker& tracker) {
  tracker.route("GET", "/api/articles", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const std::string query = request.query_param("query").value_or("");
      std::string project;
      // Only a leading "project: {" is read: "project: {DEMO} text" yields "DEMO" and the rest is
      // ignored. Without a closing brace, find gives npos and the short name runs to the end of
      // the query.
      if (query.rfind("project: {", 0) == 0) project = query.substr(10, query.find('}') - 10);
      Json rows = Json::array();
      for (const auto& article : state.articles) {
        // An empty short name, from a missing or different query, lists every article.
        if (project.empty() || article["project"]["shortName"] == project) rows.push_back(article);
      }
      return HttpResponse::json(200, page_of(rows, request, state.paging));
    });
  });

  tracker.route("POST", "/api/articles", [&tracker](const HttpRequest& request) {
    // The body is checked before the lock is taken, and both keys are required.
    const auto body = json_body(request);
    if (!body || !body->contains("project") || !body->contains("summary"))
      return tracker_error(400, "bad_request", "project and summary are required");
    return tracker.with_state([&](TrackerState& state) {
      const std::string project_id = (*body)["project"].value("id", "");
      // The project must exist here, although add_article itself would accept an unknown one.
      if (!state.project_by_id(project_id)) return not_found(project_id);
      const std::string id = state.add_article(project_id, (*body)["summary"], body->value("content", ""));
      // The article is found again by id so the reference points at the stored row.
      Json& article = *find_article(state, id);
      if (body->contains("parentArticle")) {
        Json* parent = find_article(state, (*body)["parentArticle"].value("id", ""));
        if (!parent) return not_found((*body)["parentArticle"].value("id", ""));
        (*parent)["hasChildren"] = true;
        article["parentArticle"] = {{"id", (*parent)["id"]},
                                    {"idReadable", (*parent)["idReadable"]},
                                    {"summary", (*parent)["summary"]}};
      }
      return HttpResponse::json(200, article);
    });
  });

  tracker.route("GET", "/api/articles/{id}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      const Json* article = find_article(state, request.params.at("id"));
      return article ? HttpResponse::json(200, *article) : not_found(request.params.at("id"));
    });
  });

  tracker.route("POST", "/api/articles/{id}", [&tracker](const HttpRequest& request) {
    const auto body = json_body(request);
    if (!body || !body->is_object()) return tracker_error(400, "bad_request", "expected a JSON object");
    return tracker.with_state([&](TrackerState& state) {
      Json* article = find_article(state, request.params.at("id"));
      if (!article) return not_found(request.params.at("id"));
      // Only summary and content are copied from the body; other keys are ignored.
      for (const char* key : {"summary", "content"}) {
        if (body->contains(key)) (*article)[key] = (*body)[key];
      }
      (*article)["updated"] = (*article)["updated"].get<std::int64_t>() + 1;
      return HttpResponse::json(200, *article);
    });
  });

  tracker.route("DELETE", "/api/articles/{id}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      // Matches either id form, like find_article, and erases only the first match.
      const auto it = std::find_if(state.articles.begin(), state.articles.end(), [&](const Json& a) {
        return a["id"] == request.params.at("id") || a["idReadable"] == request.params.at("id");
      });
      if (it == state.articles.end()) return not_found(request.params.at("id"));
      state.articles.erase(it);
      // Success answers an empty JSON object.
      return HttpResponse::json(200, Json::object());
    });
  });
}

}  // namespace velmora::testing
