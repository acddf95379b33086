// Nameserver lists from resolv.conf-format text. Pure; touches no file.
#pragma once

#include "profile.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace vr_tunnel::resolv {

using vr_core::profile::IpAddr;

// The addresses of "nameserver" lines in order of first appearance, without repeats.
std::vector<IpAddr> parse_nameservers(std::string_view text);

// The public resolvers a tunnel falls back on: 1.1.1.1 and 8.8.8.8.
std::vector<IpAddr> public_resolvers();

// The IPv4 entries of `list`; when none is left, the public resolvers and true.
std::pair<std::vector<IpAddr>, bool> ipv4_or_fallback(std::vector<IpAddr> list);

}  // namespace vr_tunnel::resolv
