// A connection's server identity as strongSwan's charon reads the text it is given, and whether
// what charon then holds could match more than one server.
//
// The IKEv2 backend checks the server's certificate against the whole system CA store, so the
// identity is all that names the server: one that matches many would accept any host holding
// any publicly trusted certificate. The judgement is on charon's reading, not on the spelling,
// since "fqdn:#2a" is "*" to charon and "asn1dn:#300c...2a" is "CN=*".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vr_tunnel::linux::ikev2 {

// charon's identity types, by the numbers a "{N}:" prefix names them with.
enum class IdType : std::uint64_t {
  Any = 0,
  Ipv4 = 1,
  Fqdn = 2,
  Email = 3,  // also "userfqdn"
  Ipv4Subnet = 4,
  Ipv6 = 5,
  Ipv6Subnet = 6,
  Ipv4Range = 7,
  Ipv6Range = 8,
  Dn = 9,
  GeneralName = 10,
  KeyId = 11,
};

struct Identity {
  IdType type = IdType::Any;  // may hold a number outside the list, from "{N}:"
  std::string data;           // the bytes charon holds; for `dn_text`, the DN's text
  bool dn_text = false;       // a DN written as text ("C=CH, CN=vpn.test"), which charon encodes itself
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity charon makes of `id`: a type prefix ("fqdn:", any case; "{2}:") with its value
// taken as is or, after "#", as hex; else the type charon infers (a DN when it holds "=", "%any"
// and its kin, an address, subnet or range, "@name", "@@user", "@#hex", an e-mail address, a
// name), from the first 511 bytes, all charon keeps. None when it holds a NUL (charon refuses
// the connection), or hex that is not plain pairs of digits: charon reads such text in ways of
// its own ("#0x2a" and "#2:a" among them).
std::optional<Identity> read_identity(std::string_view id);

// Whether `id`, read as charon reads it, could match more than one server, or names none:
// "any"; a subnet or range; an address type not holding one address; a name, e-mail address,
// key id or DN value with a "*" (charon's wildcard, and what its listing shows as one); an
// empty value or a DN without parts; "%any" behind a prefix; a type charon has no exact match
// for; an identity that cannot be read.
bool matches_many_servers(std::string_view id);

}  // namespace vr_tunnel::linux::ikev2
