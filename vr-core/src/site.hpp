// The addresses of the service's web site that user texts and the installed service unit point
// to. They are build-time values: a deployment builds with its own site, for example
// -DVR_WEBSITE_URL='"https://vpn.example.org"'; the pages lie below it. The macros exist so
// that texts can embed an address as a string literal.
#pragma once

#include <string_view>

#ifndef VR_WEBSITE_URL
#define VR_WEBSITE_URL "https://verrinvpn.example"
#endif
// The service's own domain name, asked for by the DNS query that stirs a new WireGuard tunnel into
// its handshake (-DVR_SERVICE_DOMAIN='"vpn.example.org"').
#ifndef VR_SERVICE_DOMAIN
#define VR_SERVICE_DOMAIN "verrinvpn.example"
#endif
#define VR_DEVICES_URL VR_WEBSITE_URL "/devices"
#define VR_APPS_URL VR_WEBSITE_URL "/download"

namespace vr_core::site {

inline constexpr std::string_view kWebsite = VR_WEBSITE_URL;
// Where a user signs devices out.
inline constexpr std::string_view kDevicesPage = VR_DEVICES_URL;
// Where the apps and packages are downloaded by hand.
inline constexpr std::string_view kAppsPage = VR_APPS_URL;
// The question name of the WireGuard handshake poke.
inline constexpr std::string_view kServiceDomain = VR_SERVICE_DOMAIN;

}  // namespace vr_core::site
