// Fake tracker: link types and issue links. An issue's link slots are
// computed from the links: per directed type an outward slot ("<type>s") and
// an inward slot ("<type>t"), per undirected type one "BOTH" slot ("<type>"),
// each listing the issues linked through it (possibly none), as the tracker
// does. Links are added and removed through a slot's issues, or by the
// commands "<verb> <issue>" and "remove <verb> <issue>".

#include <algorithm>
#include <optional>
#include <string>

#include "common/text.hpp"

#include "support/fake_tracker.hpp"
#include "support/fake_tracker_areas.hpp"

namespace velmora::testing {

using Json = nlohmann::ordered_json;

namespace {

// One link slot of an issue. `type` points into `TrackerState::link_types`, so a slot is only
// usable while no link type is added or removed.
struct Slot {
  const Json* type;
  std::string direction;  // "OUTWARD", "INWARD" or "BOTH"
  std::string id;
};

// Builds the slots in `link_types` order: a directed type gives two slots whose ids end in "s"
// (OUTWARD) and "t" (INWARD), an undirected one gives a single BOTH slot under the bare id. For
// example, a directed type "114-3" gives "114-3s" and "114-3t".
std::vector<Slot> slots_of(const TrackerState& state) {
  std::vector<Slot> out;
  for (const auto& type : state.link_types) {
    const std::string id = type["id"].get<std::string>();
    if (type.value("directed", false)) {
      out.push_back({&type, "OUTWARD", id + "s"});
      out.push_back({&type, "INWARD", id + "t"});
    } else {
      out.push_back({&type, "BOTH", id});
    }
  }
  return out;
}

// Collects the other ends of the links of the slot's type, in `links` order. An OUTWARD slot takes
// the targets of links whose source is `issue`, an INWARD slot the sources of links whose target
// is `issue`, and a BOTH slot both. A link stored twice is listed twice.
std::vector<std::string> linked(const TrackerState& state, const Slot& slot, const std::string& issue) {
  std::vector<std::string> out;
  const std::string type_id = (*slot.type)["id"].get<std::string>();
  for (const auto& link : state.links) {
    if (link.type_id != type_id) continue;
    const bool outward = link.source == issue && slot.direction != "INWARD";
    const bool inward = link.target == issue && slot.direction != "OUTWARD";
    if (outward) out.push_back(link.target);
    if (inward) out.push_back(link.source);
  }
  return out;
}

// Linear search that returns the first slot with that id. The pointer aims into `slots`, so the
// caller keeps that vector alive while it uses the result.
const Slot* find_slot(const std::vector<Slot>& slots, const std::string& id) {
  for (const auto& slot : slots) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

// The tracker's 404 body, naming the id that was not found.
HttpResponse not_found(const std::string& id) {
  return tracker_error(404, "Not Found", "Entity with id " + id + " not found");
}

}  // namespace

// Ids share the state counter under prefix "114". An empty verb leaves its key out, so
// `link_command` reads it back as "" through `value`.
std::string TrackerState::add_link_type(const std::string& name, const std::string& source_to_target,
                                        const std::string& target_to_source, bool directed) {
  const std::string id = new_id("114");
  Json type = {{"id", id}, {"name", name}, {"localizedName", nullptr}};
  if (!source_to_target.empty()) type["sourceToTarget"] = source_to_target;
  if (!target_to_source.empty()) type["targetToSource"] = target_to_source;
  type["directed"] = directed;
  link_types.push_back(std::move(type));
  return id;
}

// Lists every slot, including ones with no linked issues. A type listed in `null_link_types` still
// gets its slots, with `linkType` set to null.
Json TrackerState::link_slots_json(const std::string& issue) const {
  Json out = Json::array();
  for (const auto& slot : slots_of(*this)) {
    Json issues = Json::array();
    for (const auto& other : linked(*this, slot, issue)) {
      Json row = {{"idReadable", other}};
      // No break here, so the last issue with a matching readable id supplies the summary. An id
      // that matches no issue keeps only `idReadable`.
      for (const auto& known : this->issues) {
        if (known.id_readable == other) row["summary"] = known.summary;
      }
      issues.push_back(std::move(row));
    }
    const std::string type_id = (*slot.type)["id"].get<std::string>();
    const bool null_type =
        std::find(null_link_types.begin(), null_link_types.end(), type_id) != null_link_types.end();
    out.push_back({{"id", slot.id},
                   {"direction", slot.direction},
                   {"linkType", null_type ? Json(nullptr) : *slot.type},
                   {"issues", issues}});
  }
  return out;
}

// Returns nullopt both on success and when no link type owns the verb, so the caller must read
// `handled` to tell them apart.
std::optional<std::string> TrackerState::link_command(const std::string& command, const std::string& issue,
                                                      bool& handled) {
  handled = false;
  // `rfind` at position 0 is a prefix test. `substr(7)` then drops the seven characters of "remove
  // ".
  const bool remove = command.rfind("remove ", 0) == 0;
  const std::string rest = remove ? command.substr(7) : command;
  // Splits at the last blank, so the verb may contain spaces: "is required for ABC-2" gives the
  // verb "is required for" and the other issue "ABC-2".
  const auto blank = rest.rfind(' ');
  // A command with no blank is not a link command, and `handled` stays false.
  if (blank == std::string::npos) return std::nullopt;
  const std::string verb = velmora::text::ascii_lower(rest.substr(0, blank));
  const std::string other = rest.substr(blank + 1);
  // The first type in `link_types` order whose verb matches is the one used.
  for (const auto& type : link_types) {
    const bool outward = velmora::text::ascii_lower(type.value("sourceToTarget", "")) == verb;
    const bool inward = velmora::text::ascii_lower(type.value("targetToSource", "")) == verb;
    if (!outward && !inward) continue;
    handled = true;
    // Only the other issue is checked for existence; `issue` is taken as given.
    if (this->issue(other) == nullptr) return "Issue not found: " + other;
    const std::string type_id = type["id"].get<std::string>();
    // The link is flipped only for the inward verb of a directed type. With "depends on"/"is
    // required for", the command "is required for X-2" on X-1 stores X-2→X-1.
    const bool reversed = inward && !outward && type.value("directed", false);
    FakeLink link{type_id, reversed ? other : issue, reversed ? issue : other};
    if (!remove) {
      links.push_back(std::move(link));
      return std::nullopt;
    }
    // `erase_if` drops every identical link, duplicates included. Nothing erased is answered as a
    // refusal.
    const auto before = links.size();
    std::erase_if(links, [&](const FakeLink& l) {
      return l.type_id == link.type_id && l.source == link.source && l.target == link.target;
    });
    if (links.size() == before) return "No such link: " + command;
    return std::nullopt;
  }
  return std::nullopt;
}

// The handlers capture `tracker` by reference, so the tracker must outlive its routes. They touch
// state only inside `with_state`.
void register_link_routes(FakeTracker& tracker) {
  // Leaves out the types in `null_link_types`, then pages the rest under the paging fault.
  tracker.route("GET", "/api/issueLinkTypes", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      Json listed = Json::array();
      for (const auto& type : state.link_types) {
        const std::string id = type["id"].get<std::string>();
        if (std::find(state.null_link_types.begin(), state.null_link_types.end(), id) ==
            state.null_link_types.end())
          listed.push_back(type);
      }
      return HttpResponse::json(200, page_of(listed, request, state.paging));
    });
  });

  tracker.route("GET", "/api/issues/{id}/links", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      return HttpResponse::json(
          200, page_of(state.link_slots_json(request.params.at("id")), request, state.paging));
    });
  });

  tracker.route("POST", "/api/issues/{id}/links/{slot}/issues", [&tracker](const HttpRequest& request) {
    // The body is checked before the state is taken, so a bad request never locks the state.
    auto body = json_body(request);
    if (!body || !body->is_object() || !(*body)["idReadable"].is_string())
      return tracker_error(400, "Bad Request", "idReadable is required");
    const std::string other = (*body)["idReadable"].get<std::string>();
    return tracker.with_state([&](TrackerState& state) {
      const auto slots = slots_of(state);
      const Slot* slot = find_slot(slots, request.params.at("slot"));
      if (slot == nullptr) return not_found(request.params.at("slot"));
      const std::string issue = request.params.at("id");
      const std::string type_id = (*slot->type)["id"].get<std::string>();
      // An INWARD slot makes the other issue the source; OUTWARD and BOTH slots make `issue` the
      // source. Neither issue is checked for existence, and a repeated request appends a duplicate
      // link.
      if (slot->direction == "INWARD") {
        state.links.push_back({type_id, other, issue});
      } else {
        state.links.push_back({type_id, issue, other});
      }
      return HttpResponse::json(200, {{"idReadable", other}});
    });
  });

  tracker.route(
      "DELETE", "/api/issues/{id}/links/{slot}/issues/{other}", [&tracker](const HttpRequest& request) {
        return tracker.with_state([&](TrackerState& state) {
          const auto slots = slots_of(state);
          const Slot* slot = find_slot(slots, request.params.at("slot"));
          if (slot == nullptr) return not_found(request.params.at("slot"));
          const std::string issue = request.params.at("id");
          const std::string other = request.params.at("other");
          const std::string type_id = (*slot->type)["id"].get<std::string>();
          const auto before = state.links.size();
          // A BOTH slot matches a link in either orientation. Every match is removed, and a 404
          // naming `other` is answered when none were.
          std::erase_if(state.links, [&](const FakeLink& link) {
            if (link.type_id != type_id) return false;
            const bool outward = slot->direction != "INWARD" && link.source == issue && link.target == other;
            const bool inward = slot->direction != "OUTWARD" && link.target == issue && link.source == other;
            return outward || inward;
          });
          if (state.links.size() == before) return not_found(other);
          return HttpResponse::empty(200);
        });
      });
}

}  // namespace velmora::testing
