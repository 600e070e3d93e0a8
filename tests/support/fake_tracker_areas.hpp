#pragma once
// The areas of the fake tracker's REST API. Each lives in its own file
// (fake_tracker_<area>.cpp), declares its registration function here and is
// called from `register_tracker_areas` in fake_tracker.cpp. Keep the data an
// area needs in TrackerState and read or change it only inside `with_state`.

namespace velmora::testing {

class FakeTracker;

// Registers the routes of every area (fake_tracker.cpp).
void register_tracker_areas(FakeTracker& tracker);

}  // namespace velmora::testing
