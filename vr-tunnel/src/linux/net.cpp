/*
 * Drives the host's network setup by running the `ip` program as a child process and by reading
 * sysfs, procfs and getifaddrs. The program lookup (search_folders, ip_program) feeds `ip`, and
 * every route, rule and link step goes through `ip` or ip_step. Policy routing is modelled as
 * RoutePiece values: policy_route_pieces lists them in order, piece_command turns each into an
 * `ip` argument list, and piece_present or policy_routes_missing decide which are absent from show
 * output or from a host_routing::State. The IPv6 block reuses the same pieces through kIpv6Block,
 * with its own form of rule 31801. sysctl writes /proc/sys files off the coroutine, and poke_dns
 * sends a single DNS query whose answer is never read.
 */
#include "linux/net.hpp"

#include "async/blocking.hpp"
#include "linux/atomic_file.hpp"
#include "linux/child.hpp"
#include "linux/host_routing.hpp"
#include "log.hpp"
#include "site.hpp"
#include "text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vr_tunnel::linux::net {

namespace asio = boost::asio;
using vr_core::Error;
using vr_core::Result;

namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::net";
// PATH used when the environment has none; search_folders still appends /usr/sbin and /sbin after
// it, so those two folders then appear twice, which only repeats a lookup.
constexpr std::string_view kDefaultPath = "/usr/sbin:/usr/bin:/sbin:/bin";
// The table number appears twice: as text for `ip` arguments and as a number for comparing with
// host_routing::Route::table in policy_routes_missing. The two must stay equal.
constexpr std::string_view kTable = "51820";
constexpr std::uint32_t kTableNumber = 51820;
// The fwmark that rule 31801 excludes through its `not fwmark` condition.
constexpr std::string_view kMark = "51820";
// Caps the repeated `rule del` per priority in policy_routes_down, so that the loop ends after 8
// deletions even while deletions keep succeeding.
constexpr int kMaxRuleDeletions = 8;
// The order matters: policy_route_pieces stops at "-6" when IPv6 is None, so "-4" must come first.
constexpr std::array<std::string_view, 2> kFamilies{"-4", "-6"};
// Deleted in this order in each family by policy_routes_down: rule 31801 first, then 31800.
constexpr std::array<std::string_view, 2> kPriorities{"31801", "31800"};

// An argument list built outside the coroutines: g++ 12 miscompiles a braced list of strings
// inside a co_await expression ("array used as initializer").
template <class... Args>
std::vector<std::string> argv(const Args&... args) {
  // Each argument becomes a std::string, so string_view, const char* and std::string arguments can
  // be mixed in one call.
  return {std::string(args)...};
}

// Any family other than "-4" gets the IPv6 default, so callers pass only "-4" or "-6".
std::string default_route(std::string_view family) { return family == "-4" ? "0.0.0.0/0" : "::/0"; }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a link to a regular file counts, while a dangling link or a
  // directory does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folders searched for a program: PATH's absolute components in their order (PATH unset:
// the system default), then /usr/sbin and /sbin. Empty and relative components are left out:
// they would resolve against the working folder, and root must never run an ./ip or ./openvpn
// planted in a user's folder.
std::vector<std::string> search_folders() {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? std::string_view(env) : kDefaultPath;
  std::vector<std::string> folders;
  // Splits on ':'. When no colon is left, substr takes the rest and npos ends the loop after that
  // last component. For "/usr/bin::bin:/sbin" this keeps "/usr/bin" and "/sbin".
  while (true) {
    const auto colon = path.find(':');
    const auto folder = path.substr(0, colon);
    if (folder.starts_with('/')) folders.emplace_back(folder);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  folders.emplace_back("/usr/sbin");
  folders.emplace_back("/sbin");
  // A trailing slash is added so that callers can append a file name directly; "/" stays "/".
  for (auto& folder : folders) {
    if (!folder.ends_with('/')) folder += '/';
  }
  return folders;
}

// The `ip` that runs: the first candidate this process may execute, as the system's own
// lookup picks it, so that a stray non-executable `ip` early on PATH is passed over. The error
// is EACCES when only files that cannot be executed were found, ENOENT when none.
Result<std::string> ip_program() {
  // Starts as ENOENT and becomes EACCES once any regular file named ip fails the access check; a
  // later candidate that is executable still wins.
  int error = ENOENT;
  for (const auto& folder : search_folders()) {
    std::string candidate = folder + "ip";
    if (!is_regular_file(candidate)) continue;
    // AT_EACCESS checks with the effective user and group IDs, which are the ones execution uses,
    // instead of the real IDs.
    if (::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      return Result<std::string>(boost::system::in_place_value, std::move(candidate));
    }
    error = EACCES;
  }
  return Error(std::system_category().message(error));
}

// Truncates the file, then writes all of value, retrying on EINTR and continuing after short
// writes. A write that returns 0 is reported as EIO, so the loop cannot spin.
Result<void> write_whole(const std::string& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(std::system_category().message(errno));
  while (!value.empty()) {
    const auto wrote = ::write(fd, value.data(), value.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // errno is captured before close, which may overwrite it.
      const int code = wrote < 0 ? errno : EIO;
      ::close(fd);
      return Error(std::system_category().message(code));
    }
    value.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // An error from close is reported as well, since a write to a /proc/sys file can fail there.
  if (::close(fd) != 0) return Error(std::system_category().message(errno));
  return {};
}

// Runs `ip ARGS`, keeping only whether it worked.
asio::awaitable<Result<void>> ip_step(std::vector<std::string> args) {
  // Standard output is dropped; only the error, with its context, is passed on.
  auto out = co_await ip(std::move(args));
  if (!out) co_return std::move(out).error();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::string>> ip(std::vector<std::string> args) {
  // The lookup is repeated on each call, so a change to PATH or to the installed files applies
  // from the next command on.
  auto program = ip_program();
  if (!program) co_return std::move(program).error().context("running ip");
  // Joined before args is moved into the command, so that the failure message can show the
  // arguments.
  const std::string shown = vr_core::text::join(args, " ");
  child::Command command{*program, std::move(args), child::WhenDropped::Kill};
  auto output = co_await child::run(std::move(command));
  if (!output) co_return std::move(output).error().context("running ip");
  // A nonzero exit becomes an error carrying the trimmed stderr; on success stdout is returned
  // untrimmed.
  if (!output->exit.success()) {
    co_return Error(fmt::format("ip {}: {}", shown,
                                vr_core::text::trim(vr_core::text::lossy_utf8(output->err))));
  }
  co_return Result<std::string>(boost::system::in_place_value, vr_core::text::lossy_utf8(output->out));
}

std::optional<std::string> have_binary(std::string_view name) {
  // Unlike ip_program, this takes the first regular file even when it cannot be executed, so the
  // two can pick different files for "ip".
  for (const auto& folder : search_folders()) {
    std::string candidate = folder + std::string(name);
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool link_exists(std::string_view name) {
  struct stat st {};
  // Any stat failure, not only ENOENT, reads as absent.
  return ::stat(fmt::format("/sys/class/net/{}", name).c_str(), &st) == 0;
}

std::optional<std::uint32_t> ifindex(std::string_view name) {
  // Not through a stream: libstdc++'s file buffer throws on a read error, which sysfs gives for
  // a link removed after the open (openvpn re-creating its device, say).
  const auto text = atomic_file::read_bytes(fmt::format("/sys/class/net/{}/ifindex", name));
  if (!text) return std::nullopt;
  // The text is trimmed first, because the sysfs file ends in a newline. UINT32_MAX is passed as
  // the bound, so the cast below keeps the value whole.
  const auto number = vr_core::text::parse_decimal(vr_core::text::trim(*text), UINT32_MAX);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

namespace {

// The length of the prefix a netmask of `size` bytes sets.
std::uint8_t prefix_length(const unsigned char* mask, std::size_t size) {
  std::uint8_t bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += std::uint8_t(__builtin_popcount(mask[i]));
  return bits;
}

std::optional<vr_core::profile::Cidr> interface_address(const ifaddrs& entry) {
  // Entries without an address or a netmask are skipped.
  if (entry.ifa_addr == nullptr || entry.ifa_netmask == nullptr) return std::nullopt;
  const int family = entry.ifa_addr->sa_family;
  const void* address = nullptr;
  std::uint8_t prefix = 0;
  if (family == AF_INET) {
    address = &reinterpret_cast<const sockaddr_in*>(entry.ifa_addr)->sin_addr;
    prefix = prefix_length(
        reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(entry.ifa_netmask)->sin_addr), 4);
  } else if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry.ifa_addr);
    // Link-local IPv6 addresses are left out, as the header describes.
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) return std::nullopt;
    address = &in6->sin6_addr;
    prefix = prefix_length(reinterpret_cast<const sockaddr_in6*>(entry.ifa_netmask)->sin6_addr.s6_addr, 16);
  } else {
    return std::nullopt;
  }
  // INET6_ADDRSTRLEN fits the text form of either family; the text is then parsed back into an
  // IpAddr.
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, address, text, sizeof text) == nullptr) return std::nullopt;
  auto ip = vr_core::profile::IpAddr::parse(text);
  if (!ip) return std::nullopt;
  return vr_core::profile::Cidr{*ip, prefix};
}

}  // namespace

std::vector<vr_core::profile::Cidr> link_addresses(std::string_view name) {
  std::vector<vr_core::profile::Cidr> out;
  ifaddrs* list = nullptr;
  // A getifaddrs failure gives an empty result, the same as no addresses; freeifaddrs runs only on
  // a list that was allocated.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Names must match exactly. A link has one entry per address, and they are kept in list order.
    if (entry->ifa_name == nullptr || name != entry->ifa_name) continue;
    if (auto cidr = interface_address(*entry)) out.push_back(*cidr);
  }
  ::freeifaddrs(list);
  return out;
}

asio::awaitable<Result<void>> add_link_address(std::string name, vr_core::profile::Cidr cidr) {
  auto args = argv("addr", "add", cidr.to_string(), "dev", name);
  // IPv6 addresses get nodad so that they are usable at once.
  if (!cidr.addr.is_v4()) args.emplace_back("nodad");
  co_return co_await ip_step(std::move(args));
}

namespace {

// The first line of a small /proc file, trimmed; none when it cannot be read.
std::optional<std::string> read_setting(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  // A missing file, a read error or an empty file all give none.
  if (!in || !std::getline(in, line)) return std::nullopt;
  return std::string(vr_core::text::trim(line));
}

bool switched_off(const std::filesystem::path& conf) {
  // A missing file or any content other than "1" counts as switched on.
  return read_setting(conf / "disable_ipv6") == "1";
}

}  // namespace

bool host_has_ipv6() {
  const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Only EAFNOSUPPORT means the kernel has no IPv6; any other socket failure answers true.
  if (probe < 0) return errno != EAFNOSUPPORT;
  ::close(probe);
  const std::filesystem::path conf = "/proc/sys/net/ipv6/conf";
  // When "all" is not 1, or cannot be read, IPv6 counts as available.
  if (!switched_off(conf / "all")) return true;
  // Writing 1 to "all" switches every link off, yet a link can be switched on again afterwards;
  // the loopback (often switched on again for ::1) carries nothing off the host.
  std::error_code ec;
  // An iteration error leaves ec set, and the final return turns it into true. A folder read to
  // its end with every link switched off returns false.
  for (std::filesystem::directory_iterator it(conf, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename();
    // "default" holds the values for links created later and is not a link itself.
    if (name == "all" || name == "default" || name == "lo") continue;
    if (!switched_off(it->path())) return true;
  }
  return static_cast<bool>(ec);
}

asio::awaitable<void> delete_link(std::string name) {
  if (!link_exists(name)) co_return;
  const auto deleted = co_await ip(argv("link", "del", "dev", name));
  // Checked again after the command, so a failed `ip` whose link is gone anyway stays silent.
  if (deleted || !link_exists(name)) co_return;
  VR_WARN("cannot delete {}: {}", name, deleted.error().message());
}

asio::awaitable<Result<void>> create_dummy(std::string name) {
  // A leftover link of the same name is deleted first, so that `link add` does not fail because
  // the name exists.
  co_await delete_link(name);
  VR_CO_TRY_VOID(co_await ip_step(argv("link", "add", name, "type", "dummy")));
  co_return co_await ip_step(argv("link", "set", "dev", name, "up"));
}

namespace {

using Piece = RoutePiece::Kind;

// The lines of `shown` whose first words are `first`.
bool has_line(std::string_view shown, const std::vector<std::string_view>& first) {
  // Returns true at the first line whose leading words equal `first`, word by word. For example,
  // "31800:\tfrom all lookup main suppress_prefixlength 0" matches {"31800:"}.
  while (!shown.empty()) {
    const auto end = std::min(shown.find('\n'), shown.size());
    const auto line = vr_core::text::words(shown.substr(0, end));
    // end + 1 is clamped, so a last line without '\n' empties shown and ends the loop.
    shown.remove_prefix(std::min(end + 1, shown.size()));
    if (line.size() >= first.size() && std::equal(first.begin(), first.end(), line.begin())) return true;
  }
  return false;
}

bool blocked(const PolicyRoutes& routes, std::string_view family) {
  // Only IPv6 can be blocked; IPv4 always routes through the tunnel.
  return family == "-6" && routes.ipv6 == Ipv6Route::Blocked;
}

std::vector<std::string> piece_command(const PolicyRoutes& routes, const RoutePiece& piece) {
  switch (piece.kind) {
    case Piece::TableRoute:
      // The blocked route names no device, so routes.iface is not used here.
      if (blocked(routes, piece.family)) return argv("-6", "route", "replace", "unreachable", "::/0", "table", kTable);
      // `replace` lets a repeat succeed over an existing default, while the `rule add` commands
      // below stack a duplicate at the same priority. For that reason policy_routes_down deletes
      // each priority repeatedly.
      return argv(piece.family, "route", "replace", default_route(piece.family), "dev", routes.iface, "table", kTable);
    case Piece::TunnelRule:
      return argv(piece.family, "rule", "add", "not", "fwmark", kMark, "table", kTable, "priority", "31801");
    case Piece::MainRule:
      break;
  }
  // MainRule breaks out of the switch and ends here. With suppress_prefixlength 0, the main
  // table's lookup is ignored when it matches only its default route, so only more specific main
  // routes win.
  return argv(piece.family, "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "31800");
}

// Whether `piece` shows in its family's `ip rule show` and `ip route show table 51820`.
bool piece_present(const PolicyRoutes& routes, const RoutePiece& piece, const Result<std::string>& rules,
                   const Result<std::string>& table) {
  switch (piece.kind) {
    case Piece::TableRoute:
      if (!table) return false;
      // `ip route show` prints a /0 route as "default". The tunnel's route shows as "default dev
      // IFACE ...", and a line with a gateway ("default via ...") does not match.
      if (blocked(routes, piece.family)) return has_line(*table, {"unreachable", "default"});
      return has_line(*table, {"default", "dev", routes.iface});
    case Piece::TunnelRule:
      // Rules are matched only by their priority prefix, whatever their conditions are.
      return rules && has_line(*rules, {"31801:"});
    case Piece::MainRule:
      break;
  }
  return rules && has_line(*rules, {"31800:"});
}

// The pieces of `pieces` that `ip rule show` and `ip route show table 51820` of their family
// lack, in order. A failed show counts every piece it should have shown as missing.
asio::awaitable<std::vector<RoutePiece>> pieces_missing(PolicyRoutes routes, std::vector<RoutePiece> pieces) {
  std::vector<RoutePiece> missing;
  // Starting empty forces a fetch for the first piece. Pieces arrive grouped by family, so each
  // family is shown once; a failed show stays an error, and piece_present reads it as absent.
  std::string family_shown;
  Result<std::string> rules(boost::system::in_place_value), table(boost::system::in_place_value);
  for (const auto& piece : pieces) {
    if (piece.family != family_shown) {
      family_shown = piece.family;
      rules = co_await ip(argv(piece.family, "rule", "show"));
      table = co_await ip(argv(piece.family, "route", "show", "table", kTable));
    }
    const bool present = piece_present(routes, piece, rules, table);
    if (!present) missing.push_back(piece);
  }
  co_return missing;
}

// IKEv2's and OpenVPN's IPv6 block: table 51820's unreachable default, and its two rules. Rule
// 31801 sends every IPv6 packet there: neither tunnel has marked packets of its own.
const PolicyRoutes kIpv6Block{.iface = {}, .ipv6 = Ipv6Route::Blocked};
const RoutePiece kBlockRoute{"-6", Piece::TableRoute};
const RoutePiece kBlockTunnelRule{"-6", Piece::TunnelRule};
const RoutePiece kBlockMainRule{"-6", Piece::MainRule};
const std::vector<RoutePiece> kIpv6BlockPieces{kBlockRoute, kBlockTunnelRule, kBlockMainRule};

std::vector<std::string> block_piece_command(const RoutePiece& piece) {
  // Only rule 31801 differs from piece_command. The route and rule 31800 come from piece_command
  // through kIpv6Block, whose Blocked setting selects `unreachable ::/0`.
  if (piece.kind == Piece::TunnelRule) return argv("-6", "rule", "add", "table", kTable, "priority", "31801");
  return piece_command(kIpv6Block, piece);
}

}  // namespace

std::vector<RoutePiece> policy_route_pieces(const PolicyRoutes& routes) {
  std::vector<RoutePiece> out;
  // Gives 3 pieces when IPv6 is None and 6 otherwise. In each family the order is route, 31801,
  // 31800.
  for (const auto family : kFamilies) {
    if (family == "-6" && routes.ipv6 == Ipv6Route::None) break;
    for (const auto kind : {Piece::TableRoute, Piece::TunnelRule, Piece::MainRule})
      out.push_back({std::string(family), kind});
  }
  return out;
}

std::vector<RoutePiece> policy_routes_missing(const PolicyRoutes& routes, const host_routing::State& now) {
  std::vector<RoutePiece> missing;
  for (auto& piece : policy_route_pieces(routes)) {
    // Rules and routes of families other than the piece's own never count.
    const auto family = piece.family == "-4" ? host_routing::Family::V4 : host_routing::Family::V6;
    bool present = false;
    if (piece.kind == Piece::TableRoute) {
      present = std::any_of(now.routes.begin(), now.routes.end(), [&](const host_routing::Route& route) {
        // The route must be in table 51820 as a /0 of the piece's family. Any unreachable default
        // satisfies the blocked case.
        if (route.family != family || route.table != kTableNumber || route.destination.prefix != 0) return false;
        if (blocked(routes, piece.family)) return route.type == host_routing::Route::Type::Unreachable;
        return route.type == host_routing::Route::Type::Unicast && route.tos == 0 && !route.from_source &&
               route.hops.size() == 1 && route.hops.front().dev == routes.iface && !route.hops.front().via;
      });
    } else {
      // Rules count by family and priority alone, so a rule at 31801 with other conditions still
      // counts as present.
      const std::uint32_t priority = piece.kind == Piece::TunnelRule ? 31801 : 31800;
      present = std::any_of(now.rules.begin(), now.rules.end(), [&](const host_routing::Rule& rule) {
        return rule.family == family && rule.priority == priority;
      });
    }
    // Example: with ipv6 Tunnel and a host lacking only IPv6 rule 31800, the result is {"-6",
    // MainRule}.
    if (!present) missing.push_back(std::move(piece));
  }
  return missing;
}

asio::awaitable<Result<void>> policy_routes_add(PolicyRoutes routes, std::vector<RoutePiece> pieces) {
  // VR_CO_TRY_VOID returns the first failure, so later pieces are not attempted.
  for (const auto& piece : pieces) VR_CO_TRY_VOID(co_await ip_step(piece_command(routes, piece)));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> policy_routes_up(PolicyRoutes routes) {
  auto pieces = policy_route_pieces(routes);
  VR_CO_TRY_VOID(co_await policy_routes_add(routes, std::move(pieces)));
  // Runs after the routes are set; a failure here is only logged, so it never fails
  // policy_routes_up.
  co_await sysctl("net.ipv4.conf.all.src_valid_mark", "1");
  co_return Result<void>{};
}

asio::awaitable<void> policy_routes_down() {
  for (const auto family : kFamilies) {
    for (const auto priority : kPriorities) {
      for (int i = 0; i < kMaxRuleDeletions; ++i) {
        // Each `rule del` removes one matching rule. The loop stops at the first failure, when
        // none is left, or after kMaxRuleDeletions.
        if (!co_await ip_step(argv(family, "rule", "del", "priority", priority))) break;
      }
    }
    // Failures are ignored, for instance when the table holds nothing.
    co_await ip_step(argv(family, "route", "flush", "table", kTable));
  }
}

asio::awaitable<Result<void>> block_ipv6_default() {
  // The unreachable route is set first, so the rules added below find it in place.
  VR_CO_TRY_VOID(co_await block_ipv6_in_table());
  // Each delete removes at most one rule at that priority, and a failure when none exists is
  // ignored.
  co_await ip_step(argv("-6", "rule", "del", "priority", "31801"));
  co_await ip_step(argv("-6", "rule", "del", "priority", "31800"));
  VR_CO_TRY_VOID(co_await ip_step(block_piece_command(kBlockTunnelRule)));
  co_return co_await ip_step(block_piece_command(kBlockMainRule));
}

asio::awaitable<void> restore_ipv6_block() {
  const auto missing = co_await pieces_missing(kIpv6Block, kIpv6BlockPieces);
  if (missing.empty()) co_return;
  VR_WARN("IPv6 block was changed by the system; restoring it");
  // Only what is missing, so that what stands keeps blocking meanwhile.
  for (const auto& piece : missing) {
    // Stops at the first failed add; the remaining missing pieces wait for a later call.
    auto added = co_await ip_step(block_piece_command(piece));
    if (!added) {
      VR_WARN("cannot block IPv6: {}", added.error().message());
      co_return;
    }
  }
}

asio::awaitable<Result<void>> block_ipv6_in_table() {
  co_return co_await ip_step(block_piece_command(kBlockRoute));
}

bool link_is_up(std::string_view name) {
  std::ifstream in(fmt::format("/sys/class/net/{}/flags", name), std::ios::binary);
  std::string text;
  if (!in || !std::getline(in, text)) return false;
  // The flags file holds hex text such as "0x1003"; strtoul with base 16 accepts the 0x prefix,
  // and 0x1003 & IFF_UP is nonzero, so the link is up.
  const auto flags = std::strtoul(std::string(vr_core::text::trim(text)).c_str(), nullptr, 16);
  return (flags & IFF_UP) != 0;
}

asio::awaitable<bool> tunnel_rule_present(std::string family) {
  const auto shown = co_await ip(argv(family, "rule", "show", "priority", "31801"));
  // A show filtered by priority prints nothing when the rule is absent, so any output that is not
  // blank means present.
  co_return shown && !vr_core::text::trim(*shown).empty();
}

asio::awaitable<std::vector<std::string>> policy_routes_left() {
  std::vector<std::string> left;
  for (const auto family : kFamilies) {
    const auto rules = co_await ip(argv(family, "rule", "show"));
    const auto table = co_await ip(argv(family, "route", "show", "table", kTable));
    const bool rule_left = rules && (has_line(*rules, {"31800:"}) || has_line(*rules, {"31801:"}));
    // Unlike pieces_missing, any route left in the table counts, not only the default.
    const bool route_left = table && !vr_core::text::trim(*table).empty();
    if (rule_left || route_left) left.emplace_back(family);
  }
  co_return left;
}

asio::awaitable<void> sysctl(std::string key, std::string value) {
  std::string path = "/proc/sys/" + key;
  for (auto& c : path) {
    // Every dot becomes a slash: "net.ipv4.conf.all.src_valid_mark" becomes
    // /proc/sys/net/ipv4/conf/all/src_valid_mark.
    if (c == '.') c = '/';
  }
  // path and value are captured by reference; they live in the coroutine frame, which stays alive
  // while run_blocking is awaited.
  const auto written = co_await vr_core::async::run_blocking([&] { return write_whole(path, value); });
  if (!written) VR_WARN("sysctl {}={}: {}", key, value, written.error().message());
}

namespace {

// The poke's query: header, the name as length-prefixed labels, type A, class IN.
std::vector<std::uint8_t> poke_query() {
  // The 12-byte DNS header: id bytes 'v','r', flags 0x0100 (recursion desired), one question, and
  // zero answer, authority and additional records.
  std::vector<std::uint8_t> q{'v', 'r', 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view name = vr_core::site::kServiceDomain;
  // Each label is written as its length byte and then its characters: "a.bc" gives
  // 1,'a',2,'b','c'. A trailing dot ends the loop without an empty label.
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    q.push_back(std::uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  // The 0 ends the name; then come QTYPE 1 (A) and QCLASS 1 (IN), both big-endian.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// `ip`:`port` as a socket address, with its length.
std::pair<sockaddr_storage, socklen_t> socket_address(const vr_core::profile::IpAddr& ip, std::uint16_t port) {
  // The storage is zeroed, then given the family, the port in network byte order and the raw
  // address bytes: 4 for IPv4, 16 for IPv6. The returned length is the one bind and sendto take.
  sockaddr_storage out{};
  if (ip.is_v4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.bytes().data(), 4);
    return {out, socklen_t(sizeof(sockaddr_in))};
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(out);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, ip.bytes().data(), 16);
  return {out, socklen_t(sizeof(sockaddr_in6))};
}

}  // namespace

boost::asio::awaitable<vr_core::Result<void>> poke_dns(vr_core::profile::IpAddr server) {
  const auto wildcard = *vr_core::profile::IpAddr::parse(server.is_v4() ? "0.0.0.0" : "::");
  // Port 0 on the wildcard address lets the kernel pick the port and the source address from the
  // host's routes.
  auto [local, length] = socket_address(wildcard, 0);
  auto [remote, remote_length] = socket_address(server, 53);
  // SOCK_NONBLOCK keeps sendto from waiting; the socket is closed right after sending.
  const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return vr_core::Error(std::strerror(errno));
  const auto query = poke_query();
  int err = 0;
  // bind runs before sendto, and errno is kept from whichever fails first. The socket is closed
  // either way before the result is returned.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) < 0 ||
      ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&remote), length) < 0)
    err = errno;
  ::close(fd);
  if (err != 0) co_return vr_core::Error(std::strerror(err));
  co_return vr_core::Result<void>();
}


}  // namespace vr_tunnel::linux::net
