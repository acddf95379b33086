// Blocking method calls on the system D-Bus (sd-bus). Each `SystemBus` is one connection of its
// own: nothing is shared between calls or threads, so a caller on the blocking pool needs no
// lock. The connection's socket is close-on-exec.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sd_bus;

namespace vr_tunnel::linux::system_bus {

// A DNS server as systemd-resolved takes it, D-Bus type (iay): AF_INET (2) with 4 address
// bytes or AF_INET6 (10) with 16, in network order.
struct DnsRecord {
  std::int32_t family;
  std::vector<std::uint8_t> address;
  friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

// A link domain, D-Bus type (sb): the domain and whether it only routes queries.
struct DomainEntry {
  std::string domain;
  bool routing_only;
  friend bool operator==(const DomainEntry&, const DomainEntry&) = default;
};

// A DNS server as systemd-resolved's Manager lists them, D-Bus type (iiay): the link's index (0
// for a global server), then the server.
struct LinkServer {
  std::int32_t ifindex;
  DnsRecord server;
  friend bool operator==(const LinkServer&, const LinkServer&) = default;
};

// A domain as systemd-resolved's Manager lists them, D-Bus type (isb): the link's index (0 for a
// global domain), then the domain.
struct LinkDomain {
  std::int32_t ifindex;
  DomainEntry domain;
  friend bool operator==(const LinkDomain&, const LinkDomain&) = default;
};

// One argument of a method call, marshalled by its alternative: i, b, s, a(iay), a(sb).
using Arg = std::variant<std::int32_t, bool, std::string, std::vector<DnsRecord>,
                         std::vector<DomainEntry>>;

// Where a method call goes.
struct Object {
  std::string_view destination;
  std::string_view path;
  std::string_view interface;
};

class SystemBus {
 public:
  // A new connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
  // Fails with "system D-Bus" over the bus client's error.
  static vr_core::Result<SystemBus> open();

  SystemBus(SystemBus&& other) noexcept;
  SystemBus& operator=(SystemBus&&) = delete;
  ~SystemBus();

  // Calls `member` with `args` and waits for the reply (sd-bus's own default time-out), which
  // is discarded. An error reply fails with its message (its name when it has none); a
  // transport failure with the system's error text.
  vr_core::Result<void> call(const Object& object, std::string_view member,
                             const std::vector<Arg>& args);

  // `property` of `object`'s interface (org.freedesktop.DBus.Properties.Get), of type a(iiay) or
  // a(isb). Fails as `call` does, or with the system's error text when the value has another type.
  vr_core::Result<std::vector<LinkServer>> link_servers(const Object& object, std::string_view property);
  vr_core::Result<std::vector<LinkDomain>> link_domains(const Object& object, std::string_view property);

  // The bus daemon's NameHasOwner for `name`.
  vr_core::Result<bool> name_has_owner(std::string_view name);

 private:
  explicit SystemBus(sd_bus* bus) : bus_(bus) {}
  sd_bus* bus_;
};

}  // namespace vr_tunnel::linux::system_bus
