// What a tunnel may change on the host, read at once to compare before and after: both families'
// rules and every route table, the links, /etc/resolv.conf. The veth's link-local routes are
// left out: they appear whenever the kernel gets round to them. Inside the sandbox only.
#pragma once

#include <ostream>
#include <string>

#include "child_process.hpp"

namespace vr_test {

struct HostState {
  std::string rules4, rules6, routes4, routes6, links, resolv;

  static HostState now() {
    const auto sh = [](const std::string& command) { return run_program({"sh", "-c", command + " 2>&1"}).out; };
    return {sh("/sbin/ip -4 rule show"),         sh("/sbin/ip -6 rule show"),
            sh("/sbin/ip -4 route show table all"), sh("/sbin/ip -6 route show table all | grep -v fe80:"),
            sh("/sbin/ip -o link show | cut -d: -f2"), read_file("/etc/resolv.conf")};
  }
  friend bool operator==(const HostState&, const HostState&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const HostState& s) {
  return out << s.rules4 << s.rules6 << s.routes4 << s.routes6 << s.links << s.resolv;
}

}  // namespace vr_test
