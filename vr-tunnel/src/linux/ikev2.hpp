// The IKEv2 backend around strongSwan's charon, reached through its VICI socket. Its fixed
// names (the connection "verrinvpn", the EAP secret "verrinvpn-eap", the link "vrike0", the
// pushed-DNS file "ikev2-resolv.conf") are also how the start-up clean-up finds leftovers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

namespace vr_tunnel::linux {

namespace ikev2 {

// The first of "/run/charon.vici", "/var/run/charon.vici", "/run/strongswan/charon.vici" that
// exists (links followed; any kind of file counts). Asked anew on every call.
std::optional<std::filesystem::path> vici_socket();

}  // namespace ikev2

// Removes the daemon's connection, its IKE SA and its EAP secret from charon: one call,
// silent, never failing, bounded in time by the VICI client. The start-up clean-up awaits it
// only when `ikev2::vici_socket` finds a socket.
//
// `charon_unload()` is what the Linux factory uses. Until the VICI client exists it does
// nothing; the IKEv2 backend wires it by returning, from `charon_unload()` in ikev2.cpp, an
// `Ikev2Unload` whose `unload` awaits `LinuxIkev2::unload` on a fresh backend (all flags false;
// the same "terminate", "unload-conn" and "unload-shared" commands that its tear-down sends).
// Tests hand `LinuxFactory` a recording stand-in instead.
class Ikev2Unload {
 public:
  virtual ~Ikev2Unload() = default;
  virtual boost::asio::awaitable<void> unload() const = 0;
};

std::shared_ptr<const Ikev2Unload> charon_unload();

class LinuxIkev2 {
 public:
  // Leftovers of a crashed run: `unload` when a VICI socket exists, then the link "vrike0"
  // and the runtime folder's "ikev2-resolv.conf", whether or not there is a socket.
  static boost::asio::awaitable<void> cleanup_stale(const Ikev2Unload& unload);
};

}  // namespace vr_tunnel::linux
