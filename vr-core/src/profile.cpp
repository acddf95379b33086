#include "profile.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace vr_core::profile {

std::string ProfileError::display() const { return fmt::format("invalid {}: {}", field, message); }

void throw_exception_from_error(const ProfileError& e, const boost::source_location&) {
  throw std::runtime_error(e.display());
}

// ---- text helpers

std::size_t space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    // U+2000 to U+200A, U+2028, U+2029, U+202F
    if (b0 == 0xE2 && b1 == 0x80 &&
        ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

namespace {

// Length of the white-space character ending `s`, or 0. The first byte of every encoding
// tried is never a continuation byte, so a match found from the back is a whole character.
std::size_t trailing_space_length(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_length(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (auto n = space_length(text)) text.remove_prefix(n);
  while (auto n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

// ---- keys

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict RFC 4648 decoding: canonical padding and zero unused bits, nothing else accepted.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  if (bits != 0) return std::nullopt;  // unused low bits of the last character
  return out;
}

void wipe(std::array<std::uint8_t, Key32::kSize>& bytes) noexcept {
  explicit_bzero(bytes.data(), bytes.size());
}

}  // namespace

Result<Key32, std::string> Key32::from_base64(std::string_view text) {
  auto decoded = decode_base64(trim_space(text));
  if (!decoded) return std::string("not base64");
  if (decoded->size() != kSize) {
    auto message = fmt::format("{} bytes, expected 32", decoded->size());
    explicit_bzero(decoded->data(), decoded->size());
    return message;
  }
  std::array<std::uint8_t, kSize> bytes;
  std::memcpy(bytes.data(), decoded->data(), kSize);
  explicit_bzero(decoded->data(), decoded->size());
  Key32 key(bytes);
  wipe(bytes);
  return key;
}

Key32::Key32(Key32&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

Key32& Key32::operator=(Key32&& other) noexcept {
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
  if (inet_pton(AF_INET, buffer, bytes.data()) == 1) return IpAddr(Family::V4, bytes);
  if (inet_pton(AF_INET6, buffer, bytes.data()) == 1) return IpAddr(Family::V6, bytes);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buffer[INET6_ADDRSTRLEN];
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return buffer;
}

Result<Cidr, std::string> Cidr::from_str(std::string_view text) {
  const std::string_view trimmed = trim_space(text);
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
  const std::string_view trimmed = trim_space(text);
  std::string_view host;
  std::string_view port;
  if (trimmed.starts_with('[')) {
    const auto close = trimmed.find("]:", 1);
    if (close == std::string_view::npos) return fmt::format("`{}` is not [host]:port", trimmed);
    host = trimmed.substr(1, close - 1);
    port = trimmed.substr(close + 2);
  } else {
    const auto colon = trimmed.rfind(':');
    if (colon == std::string_view::npos) return fmt::format("`{}` has no port", trimmed);
    host = trimmed.substr(0, colon);
    port = trimmed.substr(colon + 1);
  }
  if (host.empty()) return fmt::format("`{}` has no host", trimmed);
  auto number = parse_decimal(port, 65535);
  if (!number) return fmt::format("`{}` has a bad port", trimmed);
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
    auto addr = IpAddr::parse(trim_space(entry));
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
