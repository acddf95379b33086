/*
 * Turns the fields of a WireGuard profile into checked values. Keys are decoded from strict Base64
 * straight into fixed arrays that are wiped with explicit_bzero, addresses go through inet_pton,
 * and endpoints are split into host and port. parse_wireguard runs these checks one field after
 * another and turns the first failure into a ProfileError that names the field.
 */
#include "profile.hpp"

#include "text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vr_core::profile {

using text::parse_decimal;
using text::trim;

std::string ProfileError::display() const { return fmt::format("invalid {}: {}", field, message); }

// boost::system::result finds this overload by argument-dependent lookup when value() is called on
// a failed Result whose error is a ProfileError.
void throw_exception_from_error(const ProfileError& e, const boost::source_location&) {
  throw std::runtime_error(e.display());
}

// ---- keys

namespace {

// Standard alphabet only: '-', '_', '=' and white space give -1, which decode_base64 refuses.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// explicit_bzero is used because the compiler may not remove it, even though the array is never
// read again.
void wipe(std::array<std::uint8_t, Key32::kSize>& bytes) noexcept {
  explicit_bzero(bytes.data(), bytes.size());
}

// Strict RFC 4648 decoding (canonical padding, zero unused bits) of a text that should hold
// one key: the first 32 bytes go to `out`, the rest are only counted, so no copy of the key
// material is left anywhere but in `out`. Returns the decoded length.
std::optional<std::size_t> decode_base64(std::string_view text,
                                         std::array<std::uint8_t, Key32::kSize>& out) {
  // Only whole groups of four are accepted, so a text that is not empty has at least four
  // characters and text[size - 2] below stays in range.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t length = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  // Each character adds 6 bits, and a byte is written each time 8 or more are pending. For a
  // 32-byte key, 44 characters with one '=' leave 43 × 6 = 258 bits: 32 bytes and 2 leftover bits.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      // Bytes past the array are counted but not stored, so an over-long input still reports its
      // true length.
      if (length < out.size()) out[length] = static_cast<std::uint8_t>(bits >> bit_count);
      ++length;
      bits &= (1u << bit_count) - 1;
    }
  }
  // A canonical encoding leaves these 0 to 4 leftover bits zero, so "…B=" is refused where "…A="
  // is accepted.
  if (bits != 0) return std::nullopt;  // unused low bits of the last character
  return length;
}

}  // namespace

Result<Key32, std::string> Key32::from_base64(std::string_view text) {
  std::array<std::uint8_t, kSize> bytes{};
  const auto length = decode_base64(trim(text), bytes);
  // Any failure wipes the partly filled array before returning, whether the text was bad or only
  // the wrong length.
  if (!length || *length != kSize) {
    wipe(bytes);
    if (!length) return std::string("not base64");
    return fmt::format("{} bytes, expected 32", *length);
  }
  Key32 key(bytes);
  wipe(bytes);
  return key;
}

// The bytes are copied and the source is wiped, so a moved-from key holds zeros.
Key32::Key32(Key32&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

Key32& Key32::operator=(Key32&& other) noexcept {
  // Without this self-move check, the copy would be followed by a wipe of the same bytes, leaving
  // the key zeroed.
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_);
  }
  return *this;
}

Key32::~Key32() { wipe(bytes_); }

// ---- addresses

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton wants a terminated string; no address text is longer than this.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  std::array<std::uint8_t, 16> bytes{};
  // The IPv4 form is tried first. A text that fails both families gives no address.
  if (inet_pton(AF_INET, buffer, bytes.data()) == 1) return IpAddr(Family::V4, bytes);
  if (inet_pton(AF_INET6, buffer, bytes.data()) == 1) return IpAddr(Family::V6, bytes);
  return std::nullopt;
}

std::optional<IpAddr> IpAddr::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> copy{};
  // The 4 bytes of IPv4 fill the front of the 16-byte array, and the rest stays zero, so defaulted
  // equality compares cleanly.
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return IpAddr(bytes.size() == 4 ? Family::V4 : Family::V6, copy);
}

std::string IpAddr::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

Result<Cidr, std::string> Cidr::from_str(std::string_view text) {
  const std::string_view trimmed = trim(text);
  const auto slash = trimmed.find('/');
  auto addr = IpAddr::parse(trimmed.substr(0, slash));
  if (!addr) return fmt::format("`{}` is not an IP address", trimmed);
  const std::uint8_t largest = addr->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return Cidr{*addr, largest};
  auto prefix = parse_decimal(trimmed.substr(slash + 1), 255);
  if (!prefix) return fmt::format("`{}` has a bad prefix", trimmed);
  if (*prefix > largest) return fmt::format("`{}` prefix above {}", trimmed, largest);
  return Cidr{*addr, static_cast<std::uint8_t>(*prefix)};
}

std::string Cidr::to_string() const { return fmt::format("{}/{}", addr.to_string(), prefix); }

Result<std::pair<std::string, std::uint16_t>, std::string> split_endpoint(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string_view host;
  std::string_view port;
  if (trimmed.starts_with('[')) {
    // "[fd00::1]:51820" gives host "fd00::1" and port "51820". A closing bracket without a colon
    // after it is refused.
    const auto close = trimmed.find("]:", 1);
    if (close == std::string_view::npos) return fmt::format("`{}` is not [host]:port", trimmed);
    host = trimmed.substr(1, close - 1);
    port = trimmed.substr(close + 2);
  } else {
    // The split is at the last colon, so "::1:51820" gives host "::1" and port 51820.
    const auto colon = trimmed.rfind(':');
    if (colon == std::string_view::npos) return fmt::format("`{}` has no port", trimmed);
    host = trimmed.substr(0, colon);
    port = trimmed.substr(colon + 1);
  }
  if (host.empty()) return fmt::format("`{}` has no host", trimmed);
  auto number = parse_decimal(port, 65535);
  if (!number) return fmt::format("`{}` has a bad port", trimmed);
  // parse_decimal accepts 0, so port 0 has its own message.
  if (*number == 0) return fmt::format("`{}` has port 0", trimmed);
  return std::pair{std::string(host), static_cast<std::uint16_t>(*number)};
}

// ---- the WireGuard profile

namespace {

Result<std::vector<Cidr>, std::string> parse_cidrs(const std::vector<std::string>& entries) {
  std::vector<Cidr> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto cidr = Cidr::from_str(entry);
    if (!cidr) return cidr.error();
    out.push_back(*cidr);
  }
  // An empty list is refused after the loop, so a list with a bad entry reports that entry rather
  // than "empty".
  if (out.empty()) return std::string("empty");
  return out;
}

ProfileError refuse(std::string_view field, std::string message) {
  return ProfileError{std::string(field), std::move(message)};
}

}  // namespace

// Keys decoded before a failure are wiped as their Key32 objects go out of scope.
Result<WgConfig, ProfileError> parse_wireguard(const models::WireguardProfile& profile) {
  const auto& interface = profile.interface;
  const auto& peer = profile.peer;

  auto private_key = Key32::from_base64(interface.private_key);
  if (!private_key) return refuse("interface.private_key", private_key.error());
  auto public_key = Key32::from_base64(peer.public_key);
  if (!public_key) return refuse("peer.public_key", public_key.error());
  std::optional<Key32> preshared_key;
  // A preshared key that is present but empty counts as no preshared key.
  if (peer.preshared_key && !peer.preshared_key->expose().empty()) {
    auto key = Key32::from_base64(peer.preshared_key->expose());
    if (!key) return refuse("peer.preshared_key", key.error());
    preshared_key.emplace(std::move(*key));
  }

  auto addresses = parse_cidrs(interface.address);
  if (!addresses) return refuse("interface.address", addresses.error());

  std::vector<IpAddr> dns;
  dns.reserve(interface.dns.size());
  for (const auto& entry : interface.dns) {
    auto addr = IpAddr::parse(trim(entry));
    if (!addr) return refuse("interface.dns", fmt::format("`{}` is not an IP address", entry));
    dns.push_back(*addr);
  }

  auto allowed_ips = parse_cidrs(peer.allowed_ips);
  if (!allowed_ips) return refuse("peer.allowed_ips", allowed_ips.error());

  if (interface.mtu && (*interface.mtu < 1280 || *interface.mtu > 9000)) {
    return refuse("interface.mtu", fmt::format("{} out of range", *interface.mtu));
  }

  auto endpoint = split_endpoint(peer.endpoint);
  if (!endpoint) return refuse("peer.endpoint", endpoint.error());

  std::optional<std::uint16_t> keepalive;
  // A keepalive of 0 is stored as none, which keeps WgConfig's never-0 rule.
  if (peer.persistent_keepalive && *peer.persistent_keepalive != 0) {
    keepalive = peer.persistent_keepalive;
  }
  return WgConfig{
      .private_key = std::move(*private_key),
      .addresses = std::move(*addresses),
      .dns = std::move(dns),
      .mtu = interface.mtu,
      .peer_public_key = std::move(*public_key),
      .preshared_key = std::move(preshared_key),
      .endpoint_host = std::move(endpoint->first),
      .endpoint_port = endpoint->second,
      .allowed_ips = std::move(*allowed_ips),
      .keepalive = keepalive,
  };
}

}  // namespace vr_core::profile
