#include "linux/ikev2_identity.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace vr_tunnel::linux::ikev2 {
namespace {

// charon takes an identity's text into a buffer of 512 bytes: it reads at most 511 of them.
constexpr std::size_t kCharonTextMax = 511;

struct Prefix {
  std::string_view name;
  IdType type;
};
constexpr std::array<Prefix, 15> kPrefixes = {{
    {"ipv4:", IdType::Ipv4},          {"ipv6:", IdType::Ipv6},
    {"ipv4net:", IdType::Ipv4Subnet}, {"ipv6net:", IdType::Ipv6Subnet},
    {"ipv4range:", IdType::Ipv4Range}, {"ipv6range:", IdType::Ipv6Range},
    {"rfc822:", IdType::Email},       {"email:", IdType::Email},
    {"userfqdn:", IdType::Email},     {"fqdn:", IdType::Fqdn},
    {"dns:", IdType::Fqdn},           {"asn1dn:", IdType::Dn},
    {"asn1gn:", IdType::GeneralName}, {"xmppaddr:", IdType::GeneralName},
    {"keyid:", IdType::KeyId},
}};

// What charon takes for "any identity" when it is the whole text.
constexpr std::array<std::string_view, 7> kAnyTexts = {"", "%any", "%any6", "0.0.0.0", "*", "::", "0::0"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_any_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) { return p == ascii_lower(t); });
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits and nothing else.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_digit(hex[i]);
    const int low = hex_digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high << 4 | low));
  }
  return bytes;
}

// The value behind a type prefix: hex after "#", else the text itself.
std::optional<Identity> typed(IdType type, std::string_view value) {
  if (!value.starts_with('#')) return Identity{type, std::string(value), false};
  auto bytes = from_hex(value.substr(1));
  if (!bytes) return std::nullopt;
  return Identity{type, std::move(*bytes), false};
}

// "{N}:" with N read by strtoul in any base, as charon reads it: the type and what follows.
std::optional<std::pair<IdType, std::string_view>> numbered_type(std::string_view id) {
  if (!id.starts_with('{')) return std::nullopt;
  const std::string inner(id.substr(1));
  errno = 0;
  char* end = nullptr;
  const unsigned long number = std::strtoul(inner.c_str(), &end, 0);
  if (errno != 0 || end[0] != '}' || end[1] != ':') return std::nullopt;
  const auto read = static_cast<std::size_t>(end - inner.c_str());
  return std::pair{static_cast<IdType>(number), id.substr(1 + read + 2)};
}

std::optional<std::string> address_bytes(int family, std::string_view text) {
  std::array<unsigned char, sizeof(in6_addr)> bytes{};
  if (::inet_pton(family, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes.data()), family == AF_INET ? 4 : 16);
}

// The type charon infers from the text alone.
std::optional<Identity> inferred(std::string_view id) {
  if (id.find('=') != std::string_view::npos) return Identity{IdType::Dn, std::string(id), true};
  if (id.find('@') == std::string_view::npos) {
    if (std::find(kAnyTexts.begin(), kAnyTexts.end(), id) != kAnyTexts.end()) return Identity{};
    const bool v6 = id.find(':') != std::string_view::npos;
    const int family = v6 ? AF_INET6 : AF_INET;
    if (auto bytes = address_bytes(family, id)) return Identity{v6 ? IdType::Ipv6 : IdType::Ipv4, std::move(*bytes), false};
    // An address before "/" or "-" makes a subnet or range of the whole ("10.0.0.0/8").
    const auto cut = id.find_first_of("/-");
    if (cut != std::string_view::npos && address_bytes(family, id.substr(0, cut))) {
      const bool subnet = id[cut] == '/';
      const IdType type = v6 ? (subnet ? IdType::Ipv6Subnet : IdType::Ipv6Range)
                             : (subnet ? IdType::Ipv4Subnet : IdType::Ipv4Range);
      return Identity{type, std::string(id), false};
    }
    return Identity{v6 ? IdType::KeyId : IdType::Fqdn, std::string(id), false};
  }
  if (id.starts_with("@#")) {
    auto bytes = from_hex(id.substr(2));
    if (!bytes) return std::nullopt;
    return Identity{IdType::KeyId, std::move(*bytes), false};
  }
  if (id.starts_with("@@")) return Identity{IdType::Email, std::string(id.substr(2)), false};
  if (id.starts_with('@')) return Identity{IdType::Fqdn, std::string(id.substr(1)), false};
  return Identity{IdType::Email, std::string(id), false};
}

struct DerElement {
  std::uint8_t tag = 0;
  std::string_view contents;
};

// The next DER element of `in`, which it leaves after it; none when malformed (a tag of more
// than one byte, an indefinite length, a length past the end).
std::optional<DerElement> next_der(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<std::uint8_t>(in[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = static_cast<std::uint8_t>(in[1]);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() < header + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | static_cast<std::uint8_t>(in[header + i]);
    header += count;
  }
  if (in.size() - header < length) return std::nullopt;
  DerElement element{tag, in.substr(header, length)};
  in.remove_prefix(header + length);
  return element;
}

// A DER name of at least one part, each an attribute (an OID and a value) without a "*".
bool one_dn(std::string_view der) {
  constexpr std::uint8_t kSequence = 0x30, kSet = 0x31, kOid = 0x06;
  const auto name = next_der(der);
  if (!name || name->tag != kSequence || !der.empty() || name->contents.empty()) return false;
  for (std::string_view parts = name->contents; !parts.empty();) {
    const auto part = next_der(parts);
    if (!part || part->tag != kSet || part->contents.empty()) return false;
    for (std::string_view attributes = part->contents; !attributes.empty();) {
      const auto attribute = next_der(attributes);
      if (!attribute || attribute->tag != kSequence) return false;
      std::string_view fields = attribute->contents;
      const auto oid = next_der(fields);
      const auto value = next_der(fields);
      if (!oid || oid->tag != kOid || !value || !fields.empty()) return false;
      if (value->contents.find('*') != std::string_view::npos) return false;
    }
  }
  return true;
}

bool one_address(const std::string& bytes, std::size_t size) {
  return bytes.size() == size && std::any_of(bytes.begin(), bytes.end(), [](char b) { return b != 0; });
}

bool one_text(const std::string& text) {
  return !text.empty() && text.find('*') == std::string::npos && text != "%any" && text != "%any6";
}

}  // namespace

std::optional<Identity> read_identity(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return std::nullopt;  // charon refuses the connection
  id = id.substr(0, kCharonTextMax);
  for (const auto& prefix : kPrefixes) {
    if (starts_with_any_case(id, prefix.name)) return typed(prefix.type, id.substr(prefix.name.size()));
  }
  if (const auto numbered = numbered_type(id)) return typed(numbered->first, numbered->second);
  return inferred(id);
}

bool matches_many_servers(std::string_view id) {
  const auto identity = read_identity(id);
  if (!identity) return true;
  switch (identity->type) {
    case IdType::Ipv4: return !one_address(identity->data, 4);
    case IdType::Ipv6: return !one_address(identity->data, 16);
    case IdType::Fqdn:
    case IdType::Email:
    case IdType::KeyId: return !one_text(identity->data);
    case IdType::Dn: return identity->dn_text ? !one_text(identity->data) : !one_dn(identity->data);
    case IdType::GeneralName: return identity->data.empty();
    default: return true;  // any, subnets and ranges, and types with no exact match
  }
}

}  // namespace vr_tunnel::linux::ikev2
