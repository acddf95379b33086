// The traffic selectors charon lists for a child SA ("10.0.0.0/24", "10.0.0.1..10.0.0.9",
// "0.0.0.0/0[udp/53]", "::/0") judged as a whole: does the child carry every IPv4 destination?
// A server may narrow what the client asked for (0.0.0.0/0) to a part of it, and charon then
// routes only that part through the SA: the rest of IPv4 would leave in plain. It may narrow
// the client's own side as well ("dynamic[tcp]"), and then everything else the client sends has
// no way through.
#pragma once

#include "profile.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vr_tunnel::linux::ikev2 {

// Whether the union of `selectors` holds all of IPv4, 0.0.0.0 to 255.255.255.255. A selector
// limited to a protocol or port ("[...]") carries only part of the traffic to its addresses and
// adds nothing; IPv6 selectors and texts that are not selectors add nothing either.
bool covers_all_ipv4(const std::vector<std::string>& selectors);

// Whether one of `selectors` carries every protocol and port of `address` (an IPv4 or IPv6
// address as charon lists a virtual IP): the client's own selectors, which a server may narrow
// to "10.123.0.1/32[tcp]" and so leave the rest of its traffic without a way through. Selectors
// limited to a protocol or port, of the other family or unreadable count for nothing; an
// address that is not one is covered by nothing.
bool covers_address(const std::vector<std::string>& selectors, const std::string& address);

// Why the host's lookups sent to `server` would leave outside the IPsec policies of children
// whose server-side selectors are `remote_ts` (in kernel IPsec the routes of table 220 name the
// outside link, and the policies alone take traffic in), as a phrase after "DNS server ADDR":
// it is one of the IKE server's own addresses (`ike_server`), or no selector carries every
// protocol and port of it (see covers_address). None when the policies carry it.
std::optional<std::string> outside_policies(const vr_core::profile::IpAddr& server,
                                            const std::vector<vr_core::profile::IpAddr>& ike_server,
                                            const std::vector<std::string>& remote_ts);

}  // namespace vr_tunnel::linux::ikev2
