// The traffic selectors charon lists for a child SA ("10.0.0.0/24", "10.0.0.1..10.0.0.9",
// "0.0.0.0/0[udp/53]", "::/0") judged as a whole: does the child carry every IPv4 destination?
// A server may narrow what the client asked for (0.0.0.0/0) to a part of it, and charon then
// routes only that part through the SA: the rest of IPv4 would leave in plain.
#pragma once

#include <string>
#include <vector>

namespace vr_tunnel::linux::ikev2 {

// Whether the union of `selectors` holds all of IPv4, 0.0.0.0 to 255.255.255.255. A selector
// limited to a protocol or port ("[...]") carries only part of the traffic to its addresses and
// adds nothing; IPv6 selectors and texts that are not selectors add nothing either.
bool covers_all_ipv4(const std::vector<std::string>& selectors);

}  // namespace vr_tunnel::linux::ikev2
