#include "ipc_server/connection_limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vr_daemon::ipc_server {
namespace {

using Slot = ConnectionLimits::Slot;

TEST(ConnectionLimits, RefusedPeersAreBoundedApart) {
  ConnectionLimits limits({.refused = 2, .total = 1, .others = 1, .per_user = 1});
  std::vector<Slot> held;
  for (int i = 0; i < 2; ++i) {
    auto slot = limits.refused();
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(limits.refused());
  EXPECT_TRUE(limits.admitted(1000, false)) << "refused peers take no admitted place";
  held.pop_back();
  EXPECT_TRUE(limits.refused());
}

// One user's apps cannot take every place: other users keep theirs, and root keeps the rest.
TEST(ConnectionLimits, EachUserAndAllOthersHaveTheirShareAndRootTheRest) {
  ConnectionLimits limits({.refused = 1, .total = 5, .others = 3, .per_user = 2});
  struct Step {
    std::uint32_t uid;
    bool privileged;
    bool given;
  };
  const Step steps[] = {
      {1000, false, true}, {1000, false, true}, {1000, false, false},  // its own share
      {1001, false, true}, {1002, false, false},                       // all others' share
      {0, true, true},     {0, true, true},     {0, true, false},      // the total
  };
  std::vector<Slot> held;
  for (const auto& step : steps) {
    auto slot = limits.admitted(step.uid, step.privileged);
    EXPECT_EQ(slot.has_value(), step.given) << "uid " << step.uid << " after " << held.size();
    if (slot) held.push_back(std::move(*slot));
  }
  held.erase(held.begin());  // one of uid 1000's goes
  EXPECT_TRUE(limits.admitted(1002, false));
}

// The accept loop's table goes at the stop while the connections it admitted go on.
TEST(ConnectionLimits, ASlotOutlivingItsTableStillGivesItsPlaceBack) {
  std::optional<Slot> slot;
  {
    ConnectionLimits limits({.refused = 1, .total = 1, .others = 1, .per_user = 1});
    slot = limits.admitted(1000, false);
    ASSERT_TRUE(slot);
  }
  slot.reset();
}

}  // namespace
}  // namespace vr_daemon::ipc_server
