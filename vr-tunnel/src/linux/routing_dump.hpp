// The host's links, policy rules and routes of both families, read by rtnetlink dumps into
// host_routing's model: no process runs, and the cost grows with the number of routes alone.
#pragma once

#include "linux/host_routing.hpp"
#include "result.hpp"

namespace vr_tunnel::linux::routing_dump {

// The links, then each family's rules and routes (IPv6 only when `ipv6`), each dump asked again
// when the kernel says it changed while being read. Blocks the calling thread.
vr_core::Result<host_routing::State> read(bool ipv6);

}  // namespace vr_tunnel::linux::routing_dump
