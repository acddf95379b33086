// Validation of the tunnel profiles the service sends: the WireGuard profile becomes a checked
// WgConfig. Pure functions on their inputs; nothing here logs.
#pragma once

#include "models/connect.hpp"

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vr_core::profile {

template <class T, class E>
using Result = boost::system::result<T, E>;

// Why a profile was refused: the profile field in dotted form ("peer.endpoint", "ovpn") and
// what is wrong with it.
struct ProfileError {
  std::string field;
  std::string message;

  // "invalid {field}: {message}".
  std::string display() const;

  friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

// For Result<T, ProfileError>::value(): throws the display text as a std::runtime_error.
[[noreturn]] void throw_exception_from_error(const ProfileError& e,
                                             const boost::source_location& loc);

// A WireGuard key: exactly 32 bytes, wiped when released. Move-only so that no stray copy of
// a key outlives its owner; `clone` is the one deliberate way to duplicate it.
class Key32 {
 public:
  static constexpr std::size_t kSize = 32;

  // Strict standard Base64 (canonical padding, zero unused bits) after trimming white space.
  // Errors: "not base64", "{n} bytes, expected 32".
  static Result<Key32, std::string> from_base64(std::string_view text);

  explicit Key32(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  Key32(Key32&& other) noexcept;
  Key32& operator=(Key32&& other) noexcept;
  Key32(const Key32&) = delete;
  Key32& operator=(const Key32&) = delete;
  ~Key32();

  Key32 clone() const { return Key32(bytes_); }
  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

  friend bool operator==(const Key32& a, const Key32& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// An IPv4 or IPv6 address in network byte order (IPv4 uses the first four bytes).
class IpAddr {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // The standard text forms only: dotted decimal without leading zeros, or IPv6 with at most
  // one "::" and an optional trailing IPv4 part; no brackets, no zone.
  static std::optional<IpAddr> parse(std::string_view text);
  // From its bytes in network order: 4 for IPv4, 16 for IPv6; none for any other count.
  static std::optional<IpAddr> from_bytes(std::span<const std::uint8_t> bytes);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // 4 or 16 bytes.
  std::span<const std::uint8_t> bytes() const {
    return {bytes_.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
  }
  // The canonical text form ("10.0.0.2", "fd00::2").
  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  IpAddr(Family family, const std::array<std::uint8_t, 16>& bytes)
      : family_(family), bytes_(bytes) {}

  Family family_;
  std::array<std::uint8_t, 16> bytes_;
};

// An address with a prefix length; host bits are kept as given ("10.0.0.7/24").
struct Cidr {
  IpAddr addr;
  std::uint8_t prefix;

  // "ip" (full-length prefix) or "ip/prefix". Errors quote the trimmed text:
  // "`{}` is not an IP address", "`{}` has a bad prefix", "`{}` prefix above {32|128}".
  static Result<Cidr, std::string> from_str(std::string_view text);

  std::string to_string() const;

  friend bool operator==(const Cidr&, const Cidr&) = default;
};

// The checked settings of one WireGuard tunnel. Owns its keys, which are wiped with it.
struct WgConfig {
  Key32 private_key;
  std::vector<Cidr> addresses;  // never empty
  std::vector<IpAddr> dns;
  std::optional<std::uint32_t> mtu;  // 1280 to 9000
  Key32 peer_public_key;
  std::optional<Key32> preshared_key;
  std::string endpoint_host;  // a name or an address, not resolved here
  std::uint16_t endpoint_port;  // never 0
  std::vector<Cidr> allowed_ips;  // never empty
  std::optional<std::uint16_t> keepalive;  // seconds, never 0
};

// "host:port" or "[v6 address]:port" into host and port. An unbracketed IPv6 address splits at
// its last colon. Errors quote the trimmed text: "is not [host]:port", "has no port",
// "has no host", "has a bad port", "has port 0".
Result<std::pair<std::string, std::uint16_t>, std::string> split_endpoint(std::string_view text);

// Checks the profile's fields in a fixed order and stops at the first failure.
Result<WgConfig, ProfileError> parse_wireguard(const models::WireguardProfile& profile);

}  // namespace vr_core::profile
