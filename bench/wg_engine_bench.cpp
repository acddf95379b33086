// Encapsulate plus decapsulate of one 1420-byte packet through two engines with a live
// session, beside one raw ChaCha20-Poly1305 seal plus open of the same size on the same
// buffers: the engine's overhead over the cipher itself.
#include "userspace/engine.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace vr_tunnel::userspace;
// Both benchmarks use this size, so their byte rates compare directly.
constexpr std::size_t kPacket = 1420;

std::vector<std::uint8_t> ip_packet() {
  std::vector<std::uint8_t> p(kPacket, 0x5a);
  // The 20 header bytes start at zero, and the 0x5a filler is the payload.
  std::memset(p.data(), 0, 20);
  // 0x45 is IPv4 with a five-word header, which the receiver needs for WriteToTunnelV4.
  p[0] = 0x45;
  // Total length, big-endian: 1420 = 0x058c, so byte 2 is 0x05 and byte 3 is 0x8c.
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  return p;
}

void BM_EngineEncapDecap(benchmark::State& state) {
  crypto::Key ka, kb;
  handshake::PublicKey pa, pb;
  crypto::x25519_generate(ka, pa);
  crypto::x25519_generate(kb, pb);
  auto a = Engine::create(EngineConfig{ka, pb, {}, {}, 1}, vr_core::async::real_clock()).value();
  auto b = Engine::create(EngineConfig{kb, pa, {}, {}, 2}, vr_core::async::real_clock()).value();
  std::vector<std::uint8_t> net(65568), tun(65536);
  // The full handshake runs before timing. a initiates, b answers, a's reply confirms, and b takes
  // that reply. After that both hold a session, so encapsulate yields data messages.
  Answer init = a->format_handshake_initiation(net, false);
  std::vector<std::uint8_t> msg(init.data.begin(), init.data.end());
  Answer resp = b->decapsulate(msg, tun);
  msg.assign(resp.data.begin(), resp.data.end());
  Answer confirm = a->decapsulate(msg, net);
  msg.assign(confirm.data.begin(), confirm.data.end());
  b->decapsulate(msg, tun);

  const auto packet = ip_packet();
  for (auto _ : state) {
    Answer d = a->encapsulate(packet, net);
    Answer t = b->decapsulate(d.data, tun);
    // The packet is IPv4, so any other action means b did not get it back.
    if (t.action != Action::WriteToTunnelV4) state.SkipWithError("packet lost");
    benchmark::DoNotOptimize(t.data.data());
  }
  // Only plaintext bytes are counted, as in the raw benchmark, so the gap between the two rates is
  // the engine's overhead.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_EngineEncapDecap);

void BM_RawChaChaPoly(benchmark::State& state) {
  crypto::Key key;
  crypto::random_bytes(key);
  // Both directions share one key, so what seal writes, open can check.
  crypto::Aead seal(key, crypto::Aead::Dir::Seal), open(key, crypto::Aead::Dir::Open);
  std::vector<std::uint8_t> net(65568), tun(65536);
  const auto packet = ip_packet();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // The output span is the packet plus the tag.
    seal.seal(counter, {}, {packet}, crypto::MutBytes(net).first(kPacket + crypto::kTagLen));
    if (!open.open(counter, {}, crypto::Bytes(net).first(kPacket + crypto::kTagLen), tun))
      state.SkipWithError("tag");
    // Each seal uses a new counter with the same key. open uses the same counter, so it matches.
    ++counter;
    benchmark::DoNotOptimize(tun.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_RawChaChaPoly);

}  // namespace
