// One health look at the host's routing (the rtnetlink dumps and the judgement of both
// families) in a private network namespace: on an empty host (a LAN link, a tunnel link and
// WireGuard's policy routes) and on one that also holds 30,000 IPv4 and 10,000 IPv6 routes by
// the LAN, as a router or a host with a full table does. Needs root; the namespace is the
// benchmark's own, so the host's routing is never touched.
#include "linux/host_routing.hpp"
#include "linux/routing_dump.hpp"

#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace vr_tunnel::linux;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// `ip -batch` of `lines` with the family flag `family`.
bool batch(const char* family, const std::string& lines) {
  const std::string path = "/tmp/vr-host-routing-bench.batch";
  std::ofstream(path) << lines;
  const bool ok = run(std::string("ip ") + family + " -batch " + path);
  std::remove(path.c_str());
  return ok;
}

std::string routes4(int n, std::mt19937& rng) {
  std::string out;
  char line[96];
  for (int i = 0; i < n; ++i) {
    const unsigned length = 8 + rng() % 17;
    unsigned addr = (unsigned(1 + rng() % 222) << 24 | (rng() & 0xffffff)) & ~((1u << (32 - length)) - 1);
    if ((addr >> 24) == 127 || (addr >> 24) == 192) addr += 1u << 24;  // not loopback, not the LAN
    std::snprintf(line, sizeof line, "route replace %u.%u.%u.%u/%u via 192.168.1.1 dev vrlan0 proto bgp\n",
                  addr >> 24, addr >> 16 & 0xff, addr >> 8 & 0xff, addr & 0xff, length);
    out += line;
  }
  return out;
}

std::string routes6(int n, std::mt19937& rng) {
  std::string out;
  char line[128];
  for (int i = 0; i < n; ++i) {
    const unsigned length = 32 + rng() % 33;
    unsigned groups[4] = {0x2000u | (rng() & 0x1fff), rng() & 0xffff, rng() & 0xffff, rng() & 0xffff};
    for (unsigned g = 0; g < 4; ++g) {
      const int keep = int(length) - int(16 * g);
      groups[g] &= keep >= 16 ? 0xffffu : keep <= 0 ? 0u : (0xffffu << (16 - keep)) & 0xffff;
    }
    std::snprintf(line, sizeof line, "route replace %x:%x:%x:%x::/%u via 2001:db8:1::1 dev vrlan0 proto bgp\n",
                  groups[0], groups[1], groups[2], groups[3], length);
    out += line;
  }
  return out;
}

// A fresh namespace for this thread and the commands it starts, with the host set up in it.
bool host(int routes4_count, int routes6_count, std::vector<host_routing::Route>& before) {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  if (!batch("-4", "link set dev lo up\nlink add vrlan0 type veth peer name vrlan1\nlink set dev vrlan0 up\n"
                   "link set dev vrlan1 up\ntuntap add dev vrwg0 mode tun\nlink set dev vrwg0 up\n"
                   "addr add 192.168.1.5/24 dev vrlan0\nroute add default via 192.168.1.1 dev vrlan0\n") ||
      !batch("-6", "addr add 2001:db8:1::5/64 dev vrlan0 nodad\nroute add default via 2001:db8:1::1 dev vrlan0\n")) {
    return false;
  }
  std::mt19937 rng(42);
  if (!batch("-4", routes4(routes4_count, rng)) || !batch("-6", routes6(routes6_count, rng))) return false;
  auto read = routing_dump::read(true);
  if (!read) return false;
  before = std::move(read->routes);
  for (const char* family : {"-4", "-6"}) {
    const std::string rules = "route add default dev vrwg0 table 51820\n"
                              "rule add not fwmark 51820 table 51820 priority 31801\n"
                              "rule add table main suppress_prefixlength 0 priority 31800\n";
    if (!batch(family, rules)) return false;
  }
  return true;
}

void BM_Look(benchmark::State& state) {
  std::vector<host_routing::Route> before;
  if (!host(int(state.range(0)), int(state.range(1)), before)) {
    state.SkipWithError("needs root and a network namespace of its own");
    return;
  }
  const host_routing::Context context{.tunnel_devices = {"vrwg0"}, .before = before};
  std::size_t routes = 0, leaks = 0;
  std::chrono::steady_clock::duration reading{}, judging{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto now = routing_dump::read(true);
    if (!now) {
      state.SkipWithError(now.error().chain().c_str());
      return;
    }
    const auto read = std::chrono::steady_clock::now();
    const auto found = host_routing::leaks(*now, context);
    reading += read - start;
    judging += std::chrono::steady_clock::now() - read;
    routes = now->routes.size();
    leaks = found.ipv4.size() + found.ipv6.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["routes"] = double(routes);
  state.counters["leaks"] = double(leaks);
  // The look's two parts, in milliseconds a look.
  const auto per_look = [&](auto d) { return std::chrono::duration<double, std::milli>(d).count() / double(state.iterations()); };
  state.counters["read_ms"] = per_look(reading);
  state.counters["judge_ms"] = per_look(judging);
}

BENCHMARK(BM_Look)->Args({0, 0})->Args({30000, 10000})->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
