// vr-dns-bench IFACE ROUNDS
//
// Times ROUNDS rounds of `dns::set(IFACE, {10.0.0.1, 2001:db8::53})` followed by
// `dns::revert(IFACE)` and prints the mode and the wall times in milliseconds. It changes
// /etc/resolv.conf or the resolver's link settings, so it runs only where /etc is an overlay
// (scripts/dns-bench.sh makes one in namespaces of its own) and refuses otherwise.
#include "linux/dns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace dns = vr_tunnel::linux::dns;
using Clock = std::chrono::steady_clock;

namespace {

// /etc is an overlay (the script's private layer), so nothing reaches the host's files.
bool etc_overlaid() {
  std::ifstream mounts("/proc/self/mountinfo");
  bool overlaid = false;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    if (point != "/etc") continue;
    const auto dash = line.find(" - ");
    overlaid = dash != std::string::npos && line.compare(dash + 3, 8, "overlay ") == 0;
  }
  return overlaid;
}

asio::awaitable<std::vector<double>> rounds(std::string iface, int count) {
  const dns::Servers servers = {*vr_core::profile::IpAddr::parse("10.0.0.1"),
                                *vr_core::profile::IpAddr::parse("2001:db8::53")};
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto done = co_await dns::set(iface, servers);
    co_await dns::revert(iface);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!done) {
      fmt::print(stderr, "vr-dns-bench: set: {}\n", done.error().chain());
      std::exit(1);
    }
  }
  co_return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fmt::print(stderr, "usage: vr-dns-bench IFACE ROUNDS\n");
    return 2;
  }
  if (!etc_overlaid()) {
    fmt::print(stderr, "vr-dns-bench: refusing to touch the host's DNS; run scripts/dns-bench.sh\n");
    return 2;
  }
  asio::io_context io;
  auto available = asio::co_spawn(io, dns::resolved_available(), asio::use_future);
  auto times = asio::co_spawn(io, rounds(argv[1], std::atoi(argv[2])), asio::use_future);
  io.run();
  std::vector<double> ms = times.get();
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * double(ms.size() - 1))]; };
  fmt::print("{} mode, set + revert, {} rounds: min {:.2f} ms, median {:.2f} ms, p90 {:.2f} ms, max {:.2f} ms\n",
             available.get() ? "systemd-resolved" : "file", ms.size(), ms.front(), at(0.5), at(0.9),
             ms.back());
}
