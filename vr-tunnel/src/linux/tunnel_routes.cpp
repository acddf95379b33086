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

// An IPv6 range as its first and last address, each as two 64-bit halves, so that ranges
// compare and follow one another as numbers do.
using Address = std::pair<std::uint64_t, std::uint64_t>;
struct Range {
  Address first, last;
};

// An IPv6 prefix as its range.
Range range_of(const Cidr& cidr) {
  std::array<std::uint64_t, 2> first{}, last{};
  const auto bytes = cidr.addr.bytes();
  for (std::size_t i = 0; i < 16; ++i) first[i / 8] = first[i / 8] << 8 | bytes[i];
  for (std::size_t i = 0; i < 2; ++i) {
    const int kept = std::clamp(int(cidr.prefix) - int(i) * 64, 0, 64);
    const std::uint64_t host = kept == 64 ? 0 : ~std::uint64_t(0) >> kept;
    first[i] &= ~host;
    last[i] = first[i] | host;
  }
  return {{first[0], first[1]}, {last[0], last[1]}};
}

// The address after `a`, which is not the last of all.
Address following(Address a) {
  return a.second == UINT64_MAX ? Address{a.first + 1, 0} : Address{a.first, a.second + 1};
}

// Whether `ranges` leave no address of `whole` out. Prefixes either nest or do not meet, so a
// range that meets `whole` holds it or lies within it.
bool cover(const Range& whole, std::vector<Range> ranges) {
  std::erase_if(ranges, [&](const Range& r) { return r.last < whole.first || whole.last < r.first; });
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  Address next = whole.first;  // the first address not yet covered
  for (const auto& r : ranges) {
    if (next < r.first) return false;
    if (!(r.last < whole.last)) return true;
    if (next <= r.last) next = following(r.last);
  }
  return false;
}

asio::awaitable<vr_core::Result<void>> replace_all(std::string dev, Routes routes) {
  // Routes on the link first: a gateway is accepted only once the network it lies in is.
  std::stable_partition(routes.begin(), routes.end(), [](const Route& r) { return r.via.empty(); });
  for (const auto& route : routes) {
    auto args = route.replace_args(dev);
    auto done = co_await net::ip(std::move(args));
    if (!done) co_return std::move(done).error();
  }
  co_return vr_core::Result<void>();
}

std::string listed(const Routes& routes) {
  std::vector<std::string> shown;
  for (const auto& r : routes) shown.push_back(r.destination.to_string());
  return vr_core::text::join(shown, ", ");
}

}  // namespace

std::vector<std::string> Route::replace_args(std::string_view dev) const {
  std::vector<std::string> args{family, "route", "replace", destination.to_string()};
  if (!via.empty()) args.insert(args.end(), {"via", via});
  args.insert(args.end(), {"dev", std::string(dev)});
  if (!metric.empty()) args.insert(args.end(), {"metric", metric});
  return args;
}

Routes parse(std::string_view family, std::string_view show) {
  static const auto link_local = *Cidr::from_str("fe80::/64");
  Routes out;
  for (const auto line : vr_core::text::lines(show)) {
    const auto words = vr_core::text::words(line);
    if (words.empty()) continue;
    auto destination = destination_of(family, words.front());
    if (!destination || *destination == link_local) continue;
    out.push_back({std::string(family), *destination, std::string(vr_core::text::word_after(words, "via")),
                   std::string(vr_core::text::word_after(words, "metric"))});
  }
  return out;
}

bool take_ipv6_default(const Routes& routes) {
  std::vector<Range> ranges;
  for (const auto& route : routes) {
    if (route.family == "-6") ranges.push_back(range_of(route.destination));
  }
  return cover(range_of(*Cidr::from_str("2000::/3")), std::move(ranges));
}

Routes missing(const Routes& wanted, const Routes& now) {
  Routes out;
  for (const auto& route : wanted) {
    if (std::find(now.begin(), now.end(), route) == now.end()) out.push_back(route);
  }
  return out;
}

asio::awaitable<Routes> snapshot(std::string dev) {
  static constexpr std::array<std::string_view, 2> kFamilies{"-4", "-6"};
  Routes out;
  for (const auto family : kFamilies) {
    std::vector<std::string> show{std::string(family), "route", "show", "table", "main", "dev", dev};
    const auto shown = co_await net::ip(std::move(show));
    if (!shown) continue;
    for (auto& route : parse(family, *shown)) out.push_back(std::move(route));
  }
  co_return out;
}

asio::awaitable<vr_core::Result<void>> restore(std::string dev, Routes wanted) {
  vr_core::Result<void> outcome;
  bool told = false;
  const auto tell = [&](std::string_view what) {
    if (!std::exchange(told, true)) VR_WARN("{} was changed by the system; putting back {}", dev, what);
  };
  // Twice: the link may be set down again while its routes go back in.
  for (int round = 0; round < 2; ++round) {
    if (!net::link_exists(dev)) co_return vr_core::Error(fmt::format("{} is gone", dev));
    if (!net::link_is_up(dev)) {
      tell("the link and its routes");
      std::vector<std::string> set_up{"link", "set", "dev", dev, "up"};
      if (auto up = co_await net::ip(std::move(set_up)); !up) {
        outcome = std::move(up).error();
        continue;
      }
    }
    const auto now = co_await snapshot(dev);
    auto lacking = missing(wanted, now);
    if (lacking.empty()) co_return vr_core::Result<void>();
    tell(listed(lacking));
    outcome = co_await replace_all(dev, std::move(lacking));
    if (outcome) co_return outcome;
  }
  co_return outcome;
}

}  // namespace vr_tunnel::linux::tunnel_routes
