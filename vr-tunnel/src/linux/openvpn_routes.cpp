/*
 * Tracks the gateway routes openvpn adds or replaces outside its own device, so they can be undone
 * after a crash, and restores the route to the server when the outside network changes. `snapshot`
 * reads the main table for both families through `parse`. `added` and `replaced` compare a
 * snapshot from before the bring-up with one from after. `record` stores the result under the
 * daemon state folder, tagged with the boot id, and `recorded` and `undo` later read it back and
 * revert it. `renew_server_routes` re-adds a host route to each server whose traffic would
 * otherwise go through the tunnel or nowhere.
 */
#include "linux/openvpn_routes.hpp"

#include "async/blocking.hpp"
#include "linux/atomic_file.hpp"
#include "linux/dns_choice.hpp"
#include "linux/net.hpp"
#include "linux/openvpn.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace vr_tunnel::linux::openvpn_routes {
namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::openvpn";
namespace asio = boost::asio;

// "DEST via GW dev DEV ..." with a host or default destination, read as a route of `family`.
std::optional<Route> route_of(std::string_view family, const std::vector<std::string_view>& w) {
  if (w.empty()) return std::nullopt;
  std::string destination(w.front());
  const auto slash = destination.find('/');
  if (slash != std::string::npos) {
    const auto length = destination.substr(slash + 1);
    if (length != (family == "-4" ? "32" : "128")) return std::nullopt;
    destination.resize(slash);
  }
  if (destination != "default" && !vr_core::profile::IpAddr::parse(destination)) return std::nullopt;
  using vr_core::text::word_after;
  Route route{std::string(family), destination, std::string(word_after(w, "via")), std::string(word_after(w, "dev")),
              std::string(word_after(w, "metric"))};
  if (route.via.empty() || route.dev.empty()) return std::nullopt;
  return route;
}

std::vector<std::string> route_args(const Route& r, std::string_view action) {
  std::vector<std::string> args{r.family, "route", std::string(action), r.destination, "via", r.via, "dev", r.dev};
  // The metric is added only when one was read, so the add or delete names the route exactly as it
  // was shown.
  if (!r.metric.empty()) args.insert(args.end(), {"metric", r.metric});
  return args;
}

// The folder with its missing parents; one it makes gets mode 0700, as the daemon's start sets.
vr_core::Result<void> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder that already exists is left alone, whatever its mode.
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return vr_core::Error(ec.message());
  // EEXIST counts as success.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return vr_core::Error(std::generic_category().message(errno));
  return {};
}

bool contains(const Routes& routes, const Route& route) {
  return std::find(routes.begin(), routes.end(), route) != routes.end();
}

}  // namespace

std::vector<std::string> Route::delete_args() const { return route_args(*this, "del"); }

std::vector<std::string> Route::add_args() const { return route_args(*this, "add"); }

Routes parse(std::string_view family, std::string_view show, std::string_view tunnel) {
  Routes out;
  for (const auto line : vr_core::text::lines(show)) {
    auto route = route_of(family, vr_core::text::words(line));
    // Routes on the tunnel device are left out.
    if (route && route->dev != tunnel) out.push_back(std::move(*route));
  }
  return out;
}

Routes added(const Routes& before, const Routes& after) {
  Routes out;
  for (const auto& route : after) {
    // A route counts as added only when it is not a default route and no route in `before`
    // compares equal to it.
    if (!route.is_default() && !contains(before, route)) out.push_back(route);
  }
  return out;
}

Routes replaced(const Routes& before, const Routes& after) {
  Routes out;
  for (const auto& route : before) {
    if (route.is_default() && !contains(after, route)) out.push_back(route);
  }
  return out;
}

std::string to_text(const Routes& routes) {
  std::string out;
  for (const auto& r : routes) {
    out += fmt::format("{} {} via {} dev {}", r.family, r.destination, r.via, r.dev);
    if (!r.metric.empty()) out += " metric " + r.metric;
    out += '\n';
  }
  return out;
}

Routes from_text(std::string_view text) {
  Routes out;
  for (const auto line : vr_core::text::lines(text)) {
    auto w = vr_core::text::words(line);
    // The leading family word is removed before `route_of`, so recorded lines must meet the same
    // host-or-default rules as `ip` output.
    if (w.empty() || (w.front() != "-4" && w.front() != "-6")) continue;
    const std::string family(w.front());
    w.erase(w.begin());
    if (auto route = route_of(family, w)) out.push_back(std::move(*route));
  }
  return out;
}

std::string to_record(const Routes& routes, std::string_view boot) {
  return fmt::format("boot {}\n", boot) + to_text(routes);
}

Routes from_record(std::string_view text, std::string_view boot) {
  const auto end = text.find('\n');
  // A record from another boot yields nothing, because the kernel routes it lists did not survive
  // the reboot.
  if (end == std::string_view::npos || text.substr(0, end) != fmt::format("boot {}", boot)) return {};
  return from_text(text.substr(end + 1));
}

std::string this_boot() {
  const auto text = atomic_file::read_bytes("/proc/sys/kernel/random/boot_id");
  // If the boot id cannot be read, the result is an empty string.
  return text ? std::string(vr_core::text::trim(*text)) : std::string();
}

asio::awaitable<Routes> snapshot(std::string tunnel) {
  static constexpr std::array<std::string_view, 2> kFamilies{"-4", "-6"};
  Routes out;
  for (const auto family : kFamilies) {
    std::vector<std::string> show{std::string(family), "route", "show", "table", "main"};
    const auto shown = co_await net::ip(std::move(show));
    // If `ip` fails for one family, that family is skipped and the snapshot holds only the other.
    if (!shown) continue;
    for (auto& route : parse(family, *shown, tunnel)) out.push_back(std::move(route));
  }
  co_return out;
}

asio::awaitable<void> record(Routes routes) {
  const auto path = record_path();
  // An empty list removes the record instead of writing an empty file, so `recorded` then finds
  // nothing.
  if (routes.empty()) {
    co_await vr_core::async::run_blocking([&] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    });
    co_return;
  }
  const auto made = co_await vr_core::async::run_blocking([&] { return make_private_folder(path.parent_path()); });
  // Recording is best effort: a failure only logs a warning, and the bring-up carries on.
  if (!made) {
    VR_WARN("openvpn: cannot record its routes: {}", made.error().message());
    co_return;
  }
  auto written = co_await openvpn::write_private(path, to_record(routes, this_boot()));
  if (!written) VR_WARN("openvpn: cannot record its routes: {}", written.error().message());
}

asio::awaitable<Routes> recorded() {
  const auto path = record_path();
  const auto text = co_await vr_core::async::run_blocking([&] { return atomic_file::read_bytes(path); });
  co_return text ? from_record(*text, this_boot()) : Routes{};
}

asio::awaitable<void> undo(Routes routes) {
  if (!routes.empty()) {
    // With an empty tunnel name, `parse` excludes nothing, because every parsed route has a
    // non-empty dev.
    const auto standing = co_await snapshot(std::string());
    for (const auto& route : routes) {
      // openvpn took back what it added, or put back what it replaced, as it ended.
      const bool stands = contains(standing, route);
      // A replaced default is re-added only when it is missing, and an added route is deleted only
      // when it still stands.
      if (route.is_default() ? stands : !stands) continue;
      // A named local: GCC 12 destroys a conditional's temporary twice across the co_await.
      auto args = route.is_default() ? route.add_args() : route.delete_args();
      auto done = co_await net::ip(std::move(args));
      if (!done) {
        VR_WARN("openvpn: {}", done.error().message());
      } else if (route.is_default()) {
        VR_INFO("put back the default route via {} dev {} that openvpn replaced", route.via, route.dev);
      } else {
        VR_INFO("removed openvpn's route to {} via {}", route.destination, route.via);
      }
    }
  }
  // The record is cleared even when some commands failed, so they are not retried on a later
  // start.
  co_await record({});
}

namespace {

// The link `ip route get` names for `address` now; none when there is no route.
asio::awaitable<std::optional<std::string>> link_towards(const std::string& family, const std::string& address) {
  std::vector<std::string> get{family, "route", "get", address};
  const auto route = co_await net::ip(std::move(get));
  if (!route) co_return std::nullopt;
  co_return dns_choice::route_link(*route);
}

// The outside gateway for `family`: of the defaults now standing off the tunnel, lowest metric
// first, then of those openvpn replaced, the first whose gateway its own link reaches now.
asio::awaitable<std::optional<Route>> outside_gateway(const std::string& family, const Routes& standing,
                                                      const Routes& replaced) {
  Routes candidates;
  for (const auto& route : standing)
    if (route.is_default() && route.family == family) candidates.push_back(route);
  // A missing or unparsable metric counts as 0 and sorts first: with metrics "100" and none, the
  // route without a metric is tried first.
  const auto metric = [](const Route& r) {
    return vr_core::text::parse_decimal(r.metric, std::numeric_limits<std::uint32_t>::max()).value_or(0);
  };
  // A stable sort keeps the order routes were read in when their metrics are equal.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Route& a, const Route& b) { return metric(a) < metric(b); });
  // Defaults that openvpn replaced come after all standing ones and serve only as fallbacks.
  for (const auto& route : replaced)
    if (route.is_default() && route.family == family) candidates.push_back(route);
  for (const auto& candidate : candidates) {
    // A candidate is accepted only when `ip route get` for its gateway names the candidate's own
    // device, so a gateway the host can no longer reach that way is skipped.
    if (co_await link_towards(family, candidate.via) == candidate.dev) co_return candidate;
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<Renewed> renew_server_routes(std::vector<vr_core::profile::IpAddr> servers, std::string tunnel,
                                             Routes replaced) {
  Renewed out;
  // The routing table is read at most once, and only when some server's route goes through the
  // tunnel or is missing.
  std::optional<Routes> standing;  // read once, when a server needs it
  for (const auto& server : servers) {
    const std::string family = server.is_v4() ? "-4" : "-6";
    const std::string address = server.to_string();
    const auto link = co_await link_towards(family, address);
    // A server already routed outside the tunnel needs nothing; a missing route, or one through
    // the tunnel, falls through to the gateway search.
    if (link && *link != tunnel) continue;
    if (!standing) standing = co_await snapshot(tunnel);
    const auto gateway = co_await outside_gateway(family, *standing, replaced);
    if (!gateway) {
      // A server is reported as stranded when there is no outside gateway to reach it.
      out.stranded.push_back(server);
      continue;
    }
    Route route{family, address, gateway->via, gateway->dev, ""};
    // Replaced: a host route to the server by a gateway the host has left may still stand.
    std::vector<std::string> args{family, "route", "replace", address, "via", route.via, "dev", route.dev};
    if (auto done = co_await net::ip(std::move(args)); !done) {
      VR_WARN("openvpn: cannot put back the way to the server: {}", done.error().message());
      out.stranded.push_back(server);
      continue;
    }
    VR_INFO("openvpn: the way to the server {} goes by {} dev {} again", address, route.via, route.dev);
    // The host routes put back are returned so the caller can add them to the routes that down
    // removes.
    out.added.push_back(std::move(route));
  }
  co_return out;
}

std::filesystem::path record_path() { return vr_core::settings::daemon_state_dir() / "openvpn-routes"; }

}  // namespace vr_tunnel::linux::openvpn_routes
