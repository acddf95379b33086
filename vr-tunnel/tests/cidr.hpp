// Prefixes written as text in the tests' tables: valid by construction.
#pragma once

#include "profile.hpp"

namespace vr_test {

inline vr_core::profile::Cidr cidr(const char* text) { return *vr_core::profile::Cidr::from_str(text); }

}  // namespace vr_test
