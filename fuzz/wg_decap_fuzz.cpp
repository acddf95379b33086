// Random datagrams into the WireGuard engine: it must never crash, and since nobody but the
// peer can make a valid message, never answer with a packet for the tunnel. The engine holds
// a live session with a second engine, so data messages find a receiver index to aim at.
#include "userspace/engine.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace vr_tunnel::userspace;


struct Rig {
  std::shared_ptr<vr_core::async::ManualClock> clock = std::make_shared<vr_core::async::ManualClock>();
  std::unique_ptr<Engine> us, peer;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(65568);
  std::vector<std::uint8_t> peer_out = std::vector<std::uint8_t>(65568);

  Rig() {
    crypto::Key a, b;
    handshake::PublicKey pa, pb;
    a.bytes.fill(1);
    b.bytes.fill(2);
    crypto::x25519_public(a, pa);
    crypto::x25519_public(b, pb);
    us = Engine::create(EngineConfig{a, pb, {}, {}, 1}, clock).value();
    peer = Engine::create(EngineConfig{b, pa, {}, {}, 2}, clock).value();
    Answer init = peer->format_handshake_initiation(peer_out, false);
    std::vector<std::uint8_t> msg(init.data.begin(), init.data.end());
    Answer resp = us->decapsulate(msg, out);
    msg.assign(resp.data.begin(), resp.data.end());
    Answer confirm = peer->decapsulate(msg, peer_out);
    msg.assign(confirm.data.begin(), confirm.data.end());
    us->decapsulate(msg, out);
  }
};

void check(const Answer& a) {
  if (a.action == Action::WriteToTunnelV4 || a.action == Action::WriteToTunnelV6) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  // Records: one control byte (low bits: time step, high bit: a timer update) and a two-byte
  // length, then that many datagram bytes.
  while (size >= 3) {
    const std::uint8_t control = data[0];
    std::size_t len = std::size_t(data[1]) | std::size_t(data[2]) << 8;
    data += 3;
    size -= 3;
    if (len > size) len = size;
    rig.clock->advance(std::chrono::seconds(control & 0x3f));
    std::vector<std::uint8_t> datagram(data, data + len);
    // Keep the type and receiver of a data message aimed at the live session now and then.
    if ((control & 0x40) && len >= 8) {
      std::uint8_t probe[65568];
      Answer real = rig.peer->encapsulate(std::vector<std::uint8_t>(20, 0x45), probe);
      if (real.action == Action::WriteToNetwork) std::memcpy(datagram.data(), real.data.data(), 8);
    }
    check(rig.us->decapsulate(datagram, rig.out));
    for (int i = 0; i < 4; ++i) {
      Answer more = rig.us->decapsulate({}, rig.out);
      check(more);
      if (more.action != Action::WriteToNetwork) break;
    }
    if (control & 0x80) check(rig.us->update_timers(rig.out));
    data += len;
    size -= len;
  }
  return 0;
}
