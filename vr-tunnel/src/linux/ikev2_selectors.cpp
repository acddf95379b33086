#include "linux/ikev2_selectors.hpp"

#include "text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vr_tunnel::linux::ikev2 {

namespace {

// First and last address of a range, as numbers.
using AddressRange = std::pair<std::uint64_t, std::uint64_t>;

std::optional<std::uint32_t> ipv4_number(std::string_view text) {
  const std::string copy(text);
  in_addr address{};
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// "A/N" or "A..B" (charon's form for a range that is not a subnet); none for anything else.
std::optional<AddressRange> ipv4_range(std::string_view selector) {
  if (const auto dots = selector.find(".."); dots != std::string_view::npos) {
    const auto from = ipv4_number(selector.substr(0, dots)), to = ipv4_number(selector.substr(dots + 2));
    if (!from || !to || *from > *to) return std::nullopt;
    return AddressRange{*from, *to};
  }
  const auto slash = selector.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = ipv4_number(selector.substr(0, slash));
  const auto prefix = vr_core::text::parse_decimal(selector.substr(slash + 1), 32);
  if (!address || !prefix) return std::nullopt;
  const std::uint64_t size = std::uint64_t(1) << (32 - *prefix);
  const std::uint64_t first = *address & ~(size - 1);
  return AddressRange{first, first + size - 1};
}

// An address of either family as 16 bytes in network order (IPv4 in the first 4), with its
// family; none when it is neither.
struct Address {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  friend auto operator<=>(const Address&, const Address&) = default;
};

std::optional<Address> any_address(std::string_view text) {
  const std::string copy(text);
  Address out;
  for (const int family : {AF_INET, AF_INET6}) {
    if (::inet_pton(family, copy.c_str(), out.bytes.data()) == 1) {
      out.family = family;
      return out;
    }
  }
  return std::nullopt;
}

// "A/N" or "A..B" of either family, as its first and last address.
std::optional<std::pair<Address, Address>> any_range(std::string_view selector) {
  if (const auto dots = selector.find(".."); dots != std::string_view::npos) {
    const auto from = any_address(selector.substr(0, dots)), to = any_address(selector.substr(dots + 2));
    if (!from || !to || from->family != to->family || *from > *to) return std::nullopt;
    return std::pair{*from, *to};
  }
  const auto slash = selector.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = any_address(selector.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned bits = address->family == AF_INET ? 32 : 128;
  const auto prefix = vr_core::text::parse_decimal(selector.substr(slash + 1), bits);
  if (!prefix) return std::nullopt;
  Address first = *address, last = *address;
  for (unsigned bit = static_cast<unsigned>(*prefix); bit < bits; ++bit) {
    const auto mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    first.bytes[bit / 8] &= static_cast<unsigned char>(~mask);
    last.bytes[bit / 8] |= mask;
  }
  return std::pair{first, last};
}

}  // namespace

bool covers_address(const std::vector<std::string>& selectors, const std::string& address) {
  const auto wanted = any_address(address);
  if (!wanted) return false;
  return std::any_of(selectors.begin(), selectors.end(), [&](const std::string& selector) {
    if (selector.find('[') != std::string::npos) return false;
    const auto range = any_range(selector);
    return range && range->first.family == wanted->family && range->first <= *wanted && *wanted <= range->second;
  });
}

std::optional<std::string> outside_policies(const vr_core::profile::IpAddr& server,
                                            const std::vector<vr_core::profile::IpAddr>& ike_server,
                                            const std::vector<std::string>& remote_ts) {
  // Whatever the selectors say: traffic to the server's own address is what charon keeps out of
  // the tunnel (a bypass of its own; with kernel-libipsec a `throw` route in table 220), so a
  // resolver there cannot be counted on to be reached through it.
  if (std::find(ike_server.begin(), ike_server.end(), server) != ike_server.end()) {
    return "is the IKE server's own address, outside the tunnel";
  }
  if (!covers_address(remote_ts, server.to_string())) {
    return fmt::format("is not carried by the traffic selectors [{}]", vr_core::text::join(remote_ts, ", "));
  }
  return std::nullopt;
}

bool covers_all_ipv4(const std::vector<std::string>& selectors) {
  std::vector<AddressRange> ranges;
  for (const auto& selector : selectors) {
    if (selector.find('[') != std::string::npos) continue;
    if (auto range = ipv4_range(selector)) ranges.push_back(*range);
  }
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t next = 0;  // the first address not yet covered
  for (const auto& [first, last] : ranges) {
    if (first > next) return false;
    next = std::max(next, last + 1);
  }
  return next > 0xffffffffu;
}

}  // namespace vr_tunnel::linux::ikev2
