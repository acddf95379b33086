// Resolvers for DNS leak tests, inside the sandbox: dnsmasq in a far end answering every name
// under one domain with an address of its own, so that the answer tells which resolver was
// asked, and the host's own lookups through /etc/resolv.conf.
//
//   auto lan = vr_test::resolver::dnsmasq(far, {"10.99.0.53"}, "dns.test", "198.18.0.99", "/run/dnsmasq-lan.pid");
//   EXPECT_EQ(vr_test::resolver::looked_up("a.dns.test"), "198.18.0.99");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "sandbox.hpp"

namespace vr_test::resolver {

// dnsmasq in `far` on `addresses` (port 53, UDP and TCP), answering every name under `name`
// with `answer`; it runs until the result goes. Waits until it listens on the first address.
inline Running dnsmasq(const FarEnd& far, const std::vector<std::string>& addresses, const std::string& name,
                       const std::string& answer, const std::string& pid_file) {
  using namespace std::chrono_literals;
  std::vector<std::string> argv{"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                "--bind-interfaces", "--user=root", "--pid-file=" + pid_file,
                                "--address=/" + name + "/" + answer};
  for (const auto& address : addresses) argv.push_back("--listen-address=" + address);
  auto running = start_program(far.command(argv));
  EXPECT_TRUE(eventually(
      [&] { return run_program(far.command({"ss", "-uln"})).out.find(addresses.front() + ":53") != std::string::npos; },
      15s))
      << running.err_so_far();
  return running;
}

// The first IPv4 address the host's resolver gives for `name`; empty when none.
inline std::string looked_up(const std::string& name) {
  const auto found = run_program({"getent", "ahostsv4", name});
  return found.exit_code == 0 ? found.out.substr(0, found.out.find(' ')) : "";
}

// The "nameserver" lines' addresses of resolv.conf text, in order.
inline std::vector<std::string> nameservers(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("nameserver ")) out.push_back(line.substr(11));
  return out;
}

}  // namespace vr_test::resolver
