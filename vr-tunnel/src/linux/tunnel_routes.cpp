/*
 * Records a device's addresses and main-table routes by running `ip` and parsing its text output,
 * and puts them back later. snapshot stores the current addresses plus both families' routes,
 * parsed from `ip route show ... dev`. restore compares the link against such a snapshot: it sets
 * the link up, re-adds missing addresses, then re-adds missing routes through add_all, which skips
 * any route whose place another device holds. holds checks the same routes against a
 * host_routing::State without running any command.
 */
#include "linux/tunnel_routes.hpp"

#include "linux/net.hpp"
#include "log.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace vr_tunnel::linux::tunnel_routes {
namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::openvpn";
namespace asio = boost::asio;
using vr_core::profile::Cidr;

std::optional<Cidr> destination_of(std::string_view family, std::string_view word) {
  if (word == "default") word = family == "-4" ? "0.0.0.0/0" : "::/0";
  auto cidr = Cidr::from_str(word);
  if (!cidr || cidr->addr.is_v4() != (family == "-4")) return std::nullopt;
  return *cidr;
}

// Whether `show`, the output of `ip FAMILY route show table main`, holds a route by another
// device than `dev` in the place of `route` (the same destination and metric): the kernel refuses
// a second one there, and the host's own must not be replaced.
bool held_elsewhere(const Route& route, std::string_view show, std::string_view dev) {
  for (const auto line : vr_core::text::lines(show)) {
    const auto words = vr_core::text::words(line);
    // The device's own lines are skipped, so only other devices can hold the place.
    if (words.empty() || vr_core::text::word_after(words, "dev") == dev) continue;
    const auto destination = destination_of(route.family, words.front());
    if (destination == route.destination && vr_core::text::word_after(words, "metric") == route.metric) return true;
  }
  return false;
}

asio::awaitable<vr_core::Result<void>> add_all(std::string dev, Routes routes) {
  // Routes on the link first: a gateway is accepted only once the network it lies in is.
  std::stable_partition(routes.begin(), routes.end(), [](const Route& r) { return r.via.empty(); });
  for (const auto& route : routes) {
    std::vector<std::string> show{route.family, "route", "show", "table", "main"};
    const auto main = co_await net::ip(std::move(show));
    // When the show itself fails, the route is added anyway, and `ip`'s own answer decides.
    if (main && held_elsewhere(route, *main, dev)) continue;
    auto args = route.add_args(dev);
    auto done = co_await net::ip(std::move(args));
    // The first refused route ends the pass, and routes after it are not tried. restore's second
    // round picks them up again.
    if (!done) co_return std::move(done).error();
  }
  co_return vr_core::Result<void>();
}

asio::awaitable<vr_core::Result<void>> add_addresses(std::string dev, std::vector<Cidr> addresses) {
  for (const auto& address : addresses) VR_CO_TRY_VOID(co_await net::add_link_address(dev, address));
  co_return vr_core::Result<void>();
}

asio::awaitable<Routes> routes_through(std::string dev) {
  static constexpr std::array<std::string_view, 2> kFamilies{"-4", "-6"};
  Routes out;
  for (const auto family : kFamilies) {
    // The "dev" filter limits the output to routes through this device, which parse then reads.
    std::vector<std::string> show{std::string(family), "route", "show", "table", "main", "dev", dev};
    const auto shown = co_await net::ip(std::move(show));
    if (!shown) continue;
    for (auto& route : parse(family, *shown)) out.push_back(std::move(route));
  }
  co_return out;
}

std::string listed(const Routes& routes) {
  std::vector<std::string> shown;
  for (const auto& r : routes) shown.push_back(r.destination.to_string());
  return vr_core::text::join(shown, ", ");
}

std::string listed(const std::vector<Cidr>& addresses) {
  std::vector<std::string> shown;
  for (const auto& a : addresses) shown.push_back(a.to_string());
  return vr_core::text::join(shown, ", ");
}

}  // namespace

std::vector<std::string> Route::add_args(std::string_view dev) const {
  std::vector<std::string> args{family, "route", "add", destination.to_string()};
  if (!via.empty()) args.insert(args.end(), {"via", via});
  args.insert(args.end(), {"dev", std::string(dev)});
  if (!metric.empty()) args.insert(args.end(), {"metric", metric});
  return args;
}

Routes parse(std::string_view family, std::string_view show) {
  // Only this exact prefix is dropped; any other link-local route is kept.
  static const auto link_local = *Cidr::from_str("fe80::/64");
  Routes out;
  for (const auto line : vr_core::text::lines(show)) {
    const auto words = vr_core::text::words(line);
    if (words.empty()) continue;
    auto destination = destination_of(family, words.front());
    if (!destination || *destination == link_local) continue;
    // via and metric stay empty when their keyword is absent from the line.
    out.push_back({std::string(family), *destination, std::string(vr_core::text::word_after(words, "via")),
                   std::string(vr_core::text::word_after(words, "metric"))});
  }
  return out;
}

bool holds(const host_routing::State& now, std::string_view dev, const Routes& wanted, std::string_view family) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const Route& want) {
    // Routes of the other family are not judged here and pass.
    if (want.family != family) return true;
    // An empty metric compares as "0", the same text the numeric metric of a route printed without
    // one gives through to_string.
    const std::string metric = want.metric.empty() ? "0" : want.metric;
    // A gateway `ip` printed in a form of its own reads as none, and so matches no route.
    const auto via = want.via.empty() ? std::nullopt : vr_core::profile::IpAddr::parse(want.via);
    if (!want.via.empty() && !via) return false;
    return std::any_of(now.routes.begin(), now.routes.end(), [&](const host_routing::Route& route) {
      // A route matches only with exactly one hop through dev, no source selector, tos 0, and an
      // equal gateway. Multipath or policy variants of the same destination do not count.
      return route.table == host_routing::kMainTable && route.type == host_routing::Route::Type::Unicast &&
             route.destination == want.destination && route.tos == 0 && !route.from_source &&
             route.hops.size() == 1 && route.hops.front().dev == dev && route.hops.front().via == via &&
             std::to_string(route.metric) == metric;
    });
  });
}

Routes missing(const Routes& wanted, const Routes& now) {
  Routes out;
  for (const auto& route : wanted) {
    // Equality covers via and metric as text, so a route whose metric changed counts as missing
    // even when its destination is present.
    if (std::find(now.begin(), now.end(), route) == now.end()) out.push_back(route);
  }
  return out;
}

asio::awaitable<Link> snapshot(std::string dev) {
  // The addresses are read synchronously before the routes are awaited.
  Link link{net::link_addresses(dev), {}};
  link.routes = co_await routes_through(dev);
  co_return link;
}

asio::awaitable<vr_core::Result<void>> restore(std::string dev, Link wanted) {
  vr_core::Result<void> outcome;
  bool told = false;
  // The warning is logged once per restore call, naming the first thing found missing.
  const auto tell = [&](std::string_view what) {
    if (!std::exchange(told, true)) VR_WARN("{} was changed by the system; putting back {}", dev, what);
  };
  // Twice: the link may be set down again while its routes go back in.
  for (int round = 0; round < 2; ++round) {
    // This is checked every round: a device deleted after the first round ends the call with this
    // error, not a command failure.
    if (!net::link_exists(dev)) co_return vr_core::Error(fmt::format("{} is gone", dev));
    if (!net::link_is_up(dev)) {
      tell("the link and its routes");
      std::vector<std::string> set_up{"link", "set", "dev", dev, "up"};
      if (auto up = co_await net::ip(std::move(set_up)); !up) {
        outcome = std::move(up).error();
        // A failed up moves to the second round, and a second failure is what the call returns.
        continue;
      }
    }
    // The kernel drops a link's IPv6 addresses when it goes down; IPv6 through it would carry the
    // host's own address as its source without them. Their subnet routes come back with them.
    const auto present = net::link_addresses(dev);
    std::vector<Cidr> absent;
    for (const auto& address : wanted.addresses) {
      if (std::find(present.begin(), present.end(), address) == present.end()) absent.push_back(address);
    }
    if (!absent.empty()) {
      tell(listed(absent));
      // A refused address skips the route step for this round and is tried again in the next.
      if (outcome = co_await add_addresses(dev, std::move(absent)); !outcome) continue;
    }
    const auto now = co_await routes_through(dev);
    auto lacking = missing(wanted.routes, now);
    // Once nothing is lacking, the call succeeds, even when an earlier round had failed.
    if (lacking.empty()) co_return vr_core::Result<void>();
    tell(listed(lacking));
    outcome = co_await add_all(dev, std::move(lacking));
    // On failure the loop runs once more, since the link may have been set down while the routes
    // went in.
    if (outcome) co_return outcome;
  }
  // After two failed rounds, this holds the last round's error.
  co_return outcome;
}

}  // namespace vr_tunnel::linux::tunnel_routes
