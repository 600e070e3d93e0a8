#include "support/fake_tracker.hpp"
#include "support/fake_tracker_areas.hpp"
namespace velmora::testing {
void register_vcs_routes(FakeTracker& /*tracker*/) {}
}  // namespace velmora::testing
