/*
 * Keeps only the DNS servers whose lookups the kernel would send into the tunnel's link, by asking
 * `ip route get` for each address and reading the link after "dev". `routed_by` wraps that check
 * in a Judge that owns the link name; `through_tunnel` asks the judge for each distinct server in
 * order, warns about each one it leaves out, and falls back to the public resolvers when nothing
 * remains.
 */
#include "linux/dns_choice.hpp"

#include "linux/net.hpp"
#include "log.hpp"
#include "resolv.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vr_tunnel::linux::dns_choice {
namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::dns";

// Why the kernel would not send a lookup to `server` through `tunnel_link`; none when it would.
boost::asio::awaitable<std::optional<std::string>> routed_elsewhere(std::string tunnel_link,
                                                                    vr_core::profile::IpAddr server) {
  std::vector<std::string> get{"route", "get", server.to_string()};
  auto route = co_await net::ip(std::move(get));
  // A failed `ip route get` counts as off the tunnel, so that server is left out rather than
  // trusted.
  if (!route) co_return fmt::format("has no route ({})", route.error().message());
  const auto link = route_link(*route);
  // An exact name match is needed; output naming no link is reported below as "no link".
  if (link == tunnel_link) co_return std::nullopt;
  co_return fmt::format("is reached by {}, not the tunnel", link.value_or("no link"));
}

}  // namespace

std::optional<std::string> route_link(std::string_view output) {
  const auto link = vr_core::text::word_after(vr_core::text::words(output), "dev");
  // An empty word from word_after, when "dev" is missing, is taken as no link.
  if (link.empty()) return std::nullopt;
  return std::string(link);
}

Judge routed_by(std::string tunnel_link) {
  // The link name is captured by value, so the judge stays usable after the caller's string is
  // gone.
  return [tunnel_link = std::move(tunnel_link)](const vr_core::profile::IpAddr& server) {
    return routed_elsewhere(tunnel_link, server);
  };
}

boost::asio::awaitable<dns::Servers> through_tunnel(std::string backend, Judge off_tunnel, dns::Servers given) {
  dns::Servers kept;
  for (const auto& server : given) {
    // Repeats are checked against the kept list, so the first occurrence keeps its place.
    if (std::find(kept.begin(), kept.end(), server) != kept.end()) continue;
    if (auto why = co_await off_tunnel(server)) {
      VR_WARN("{}: DNS server {} {}; left out", backend, server.to_string(), *why);
      continue;
    }
    kept.push_back(server);
  }
  if (!kept.empty()) co_return kept;
  VR_WARN("{}: {}; using public resolvers through the tunnel", backend,
          given.empty() ? "no DNS server given" : "no DNS server left");
  co_return resolv::public_resolvers();
}

boost::asio::awaitable<dns::Servers> through_tunnel(std::string backend, std::string tunnel_link, dns::Servers given) {
  co_return co_await through_tunnel(std::move(backend), routed_by(std::move(tunnel_link)), std::move(given));
}

}  // namespace vr_tunnel::linux::dns_choice
