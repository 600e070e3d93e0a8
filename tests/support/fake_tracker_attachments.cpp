// Fake tracker: issue attachments. Uploads are multipart forms whose parts
// named "file" are stored with their bytes; every attachment has a download
// link below /api/files/attachments/.

#include <algorithm>
#include <optional>

#include "support/fake_tracker.hpp"
#include "support/fake_tracker_areas.hpp"

namespace velmora::testing {

using Json = nlohmann::ordered_json;

namespace {

// One part of a multipart body. file_name is optional so that a part with no filename parameter
// differs from one with filename=""; only parts that have one become attachments.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string bytes;
};

// The value of `key="..."` in a Content-Disposition header.
std::optional<std::string> disposition_value(const std::string& header, const std::string& key) {
  const std::string marker = key + "=\"";
  for (auto at = header.find(marker); at != std::string::npos; at = header.find(marker, at + 1)) {
    // The match must start the header or follow a space or semicolon, so looking up "name" skips
    // the name=" inside filename="x", whose preceding character is 'e'.
    if (at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') continue;
    const auto start = at + marker.size();
    const auto end = header.find('"', start);
    // An unclosed quote gives no value rather than the rest of the header.
    if (end == std::string::npos) return std::nullopt;
    return header.substr(start, end - start);
  }
  return std::nullopt;
}

// The parts of a multipart/form-data body, or nothing when it is not one.
std::optional<std::vector<FormPart>> parse_form(const HttpRequest& request) {
  const auto type = request.header("Content-Type").value_or("");
  const auto b = type.find("boundary=");
  // rfind at position 0 is a starts-with test; both the media type and a boundary parameter are
  // required.
  if (type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return std::nullopt;
  // The boundary is everything after "boundary=" to the end of the header; a quoted one is cut to
  // its quotes, so boundary="ab" gives ab.
  std::string boundary = type.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;
  const std::string& body = request.body;
  std::vector<FormPart> parts;
  // Anything before the first delimiter is skipped.
  auto at = body.find(delimiter);
  if (at == std::string::npos) return std::nullopt;
  for (;;) {
    at += delimiter.size();
    // A delimiter followed by "--" closes the body, and the parts read so far are the answer,
    // possibly none.
    if (body.compare(at, 2, "--") == 0) return parts;
    // Any other delimiter must end its line with CRLF, or the whole body is refused.
    if (body.compare(at, 2, "\r\n") != 0) return std::nullopt;
    at += 2;
    const auto head_end = body.find("\r\n\r\n", at);
    if (head_end == std::string::npos) return std::nullopt;
    FormPart part;
    // Header lines run up to the blank line; names are matched in exactly two spellings, so other
    // casings are ignored.
    for (auto line = at; line < head_end;) {
      auto eol = body.find("\r\n", line);
      if (eol == std::string::npos || eol > head_end) eol = head_end;
      const std::string header = body.substr(line, eol - line);
      const auto colon = header.find(':');
      const std::string name = header.substr(0, colon);
      // A line without a colon gives the whole line as the name and an empty value.
      std::string value = colon == std::string::npos ? "" : header.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "Content-Disposition" || name == "content-disposition") {
        part.name = disposition_value(value, "name").value_or("");
        part.file_name = disposition_value(value, "filename");
      } else if (name == "Content-Type" || name == "content-type") {
        part.content_type = value;
      }
      line = eol + 2;
    }
    const auto content = head_end + 4;
    // A part's bytes end at the CRLF before the next delimiter; that CRLF belongs to the
    // delimiter, not to the content.
    const auto next = body.find("\r\n" + delimiter, content);
    if (next == std::string::npos) return std::nullopt;
    part.bytes = body.substr(content, next - content);
    parts.push_back(std::move(part));
    // Stepping past the CRLF only leaves the position on the delimiter itself, which the loop's
    // first step then skips.
    at = next + 2;
  }
}

// The download url is built from the id; size is the stored byte count, and an empty MIME type
// answers null.
Json attachment_json(const FakeAttachment& a) {
  return {{"id", a.id},
          {"name", a.name},
          {"url", "/api/files/attachments/" + a.id + "?sign=fake"},
          {"size", a.bytes.size()},
          {"mimeType", a.mime_type.empty() ? Json(nullptr) : Json(a.mime_type)},
          {"created", a.created},
          {"author", a.author},
          {"$type", "IssueAttachment"}};
}

}  // namespace

void register_attachment_routes(FakeTracker& tracker) {
  tracker.route("GET", "/api/issues/{issue}/attachments", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      Json rows = Json::array();
      for (const auto& a : state.attachments) {
        if (a.issue_id == request.params.at("issue")) rows.push_back(attachment_json(a));
      }
      return HttpResponse::json(200, page_of(rows, request, state.paging));
    });
  });

  tracker.route("POST", "/api/issues/{issue}/attachments", [&tracker](const HttpRequest& request) {
    const auto parts = parse_form(request);
    if (!parts) return tracker_error(400, "bad_request", "expected a multipart/form-data body");
    return tracker.with_state([&](TrackerState& state) {
      Json created = Json::array();
      for (const auto& part : *parts) {
        // Parts with another name or without a filename are skipped, so a valid form with no file
        // part answers 200 with an empty list.
        if (part.name != "file" || !part.file_name) continue;
        FakeAttachment a;
        a.issue_id = request.params.at("issue");
        a.id = state.new_id("72");
        a.name = *part.file_name;
        // A part without its own Content-Type is stored as a generic byte stream.
        a.mime_type = part.content_type.empty() ? "application/octet-stream" : part.content_type;
        a.bytes = part.bytes;
        // The creation time is a fixed base plus the number of stored attachments: with two
        // stored, the new one gets base + 2.
        a.created = 1700000000000 + static_cast<std::int64_t>(state.attachments.size());
        state.attachments.push_back(a);
        created.push_back(attachment_json(a));
      }
      return HttpResponse::json(200, created);
    });
  });

  tracker.route("DELETE", "/api/issues/{issue}/attachments/{id}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      auto& all = state.attachments;
      const auto it = std::find_if(all.begin(), all.end(), [&](const FakeAttachment& a) {
        // An attachment is deleted only under the issue it belongs to; the same id under another
        // issue answers 404.
        return a.issue_id == request.params.at("issue") && a.id == request.params.at("id");
      });
      if (it == all.end())
        return tracker_error(404, "Not Found", "Entity with id " + request.params.at("id") + " not found");
      all.erase(it);
      return HttpResponse::json(200, Json::object());
    });
  });

  tracker.route("GET", "/api/files/attachments/{id}", [&tracker](const HttpRequest& request) {
    return tracker.with_state([&](TrackerState& state) {
      // With attachments_serve_html set, every download answers the same HTML page whatever the
      // id.
      if (state.attachments_serve_html)
        return HttpResponse::html(200, "<!DOCTYPE html>\n<html><head><title>YouTrack</title></head></html>");
      // Files are found by id alone; neither the issue nor the sign parameter of the url plays a
      // part.
      for (const auto& a : state.attachments) {
        if (a.id == request.params.at("id"))
          return HttpResponse::bytes(200, a.bytes,
                                     a.mime_type.empty() ? "application/octet-stream" : a.mime_type);
      }
      return tracker_error(404, "Not Found", "no such file");
    });
  });
}

}  // namespace velmora::testing
