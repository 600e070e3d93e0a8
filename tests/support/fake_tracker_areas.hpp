#pragma once
// The areas of the fake tracker's REST API. Each lives in its own file
// (fake_tracker_<area>.cpp), declares its registration function here and is
// called from `register_tracker_areas` in fake_tracker.cpp. Keep the data an
// area needs in TrackerState and read or change it only inside `with_state`.

namespace velmora::testing {

class FakeTracker;

// Projects with their custom-field settings, and users.
void register_project_routes(FakeTracker& tracker);
// Issues: search, create, update (custom fields checked against the project's
// field types), delete, sprints; the commands endpoint.
void register_issue_routes(FakeTracker& tracker);
// Agile boards and their sprints.
void register_agile_routes(FakeTracker& tracker);
// An issue's comments, work items and activities.
void register_comment_routes(FakeTracker& tracker);
// Link types and issue links.
void register_link_routes(FakeTracker& tracker);

// Registers the routes of every area (fake_tracker.cpp).
void register_tracker_areas(FakeTracker& tracker);

void register_attachment_routes(FakeTracker& tracker);
void register_article_routes(FakeTracker& tracker);
void register_vcs_routes(FakeTracker& tracker);

}  // namespace velmora::testing
