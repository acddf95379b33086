// Ordering of app version texts ("v1.2.3", "0.1.6-beta"). Never fails: what cannot be read
// counts as zero.
#pragma once

#include <compare>
#include <string_view>

namespace vr_core::version {

// less: `a` is older than `b`; greater: `a` is newer. Leading lower-case "v"s and anything
// from the first "-" on are ignored; missing trailing parts count as 0 (1.2 == 1.2.0).
std::strong_ordering compare(std::string_view a, std::string_view b);

}  // namespace vr_core::version
