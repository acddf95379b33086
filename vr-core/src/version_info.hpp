// The app version this build presents and compares with the service's versions.
#pragma once

#include <string_view>

namespace vr_core {

#ifdef VR_FAKE_VERSION
inline constexpr std::string_view kAppVersion = VR_FAKE_VERSION;
#else
inline constexpr std::string_view kAppVersion = "0.1.6";
#endif
// The real version of this program, whatever the build pretends.
inline constexpr std::string_view kRealVersion = "0.1.6";

}  // namespace vr_core
