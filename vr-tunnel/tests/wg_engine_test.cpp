/*
 * Runs two `Engine` instances, a and b, against each other on one `ManualClock`, passing each
 * `Answer`'s bytes from one side's encapsulate/decapsulate calls to the other's. Tests check
 * actions, errors, datagram sizes, stats, and what `update_timers` emits after time moves. Time
 * moves only through `clock->advance`. The fixture's `make()` makes fresh key pairs and configs,
 * `handshake()` sets up a session, and `expect_traffic()` sends one packet each way. After an
 * answer, decapsulating an empty datagram drains any further queued output one item per call until
 * it returns `Done`.
 */
#include "userspace/engine.hpp"

#include "async/clock.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vr_tunnel::userspace {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<std::uint8_t>;


// An IPv4 packet of `len` bytes (header included) whose header says `len`.
Buf ipv4(std::size_t len, std::uint8_t fill = 0xab) {
  // The header's total-length field (bytes 2–3, big-endian) is set to `len`, and bytes 12 and 15
  // fall in the source-address field. Everything past the 20-byte header is `fill`.
  Buf p(len, fill);
  std::memset(p.data(), 0, 20);
  p[0] = 0x45;
  p[2] = std::uint8_t(len >> 8);
  p[3] = std::uint8_t(len);
  p[12] = 10, p[15] = 1;
  return p;
}

// The header's payload-length field (bytes 4–5) counts only the bytes after the 40-byte header.
Buf ipv6(std::size_t payload) {
  Buf p(40 + payload, 0xcd);
  std::memset(p.data(), 0, 40);
  p[0] = 0x60;
  p[4] = std::uint8_t(payload >> 8);
  p[5] = std::uint8_t(payload);
  return p;
}

// Each side writes its answers into its own `out` buffer, and `take()` copies them before they are
// handed to the other side.
struct Side {
  crypto::Key priv;
  handshake::PublicKey pub{};
  std::unique_ptr<Engine> engine;
  Buf out = Buf(65568);
};

class EngineTest : public ::testing::Test {
 protected:
  // `k` is copied into a's config before a mismatched pre-shared key is refilled, so b then gets a
  // different key. b always uses index 2 and has no keepalive.
  void make(std::optional<std::uint16_t> keepalive_a = {}, bool psk = false,
            std::uint32_t index_a = 1, bool mismatched_psk = false) {
    for (Side* s : {&a, &b}) crypto::x25519_generate(s->priv, s->pub);
    crypto::Key k;
    k.bytes.fill(7);
    EngineConfig ca{a.priv, b.pub, psk ? std::optional(k) : std::nullopt, keepalive_a, index_a};
    if (mismatched_psk) k.bytes.fill(8);
    EngineConfig cb{b.priv, a.pub, psk ? std::optional(k) : std::nullopt, {}, 2};
    // `.value()` throws if `create` fails, which ends the test.
    a.engine = std::move(Engine::create(ca, clock).value());
    b.engine = std::move(Engine::create(cb, clock).value());
  }

  // Copies an answer's bytes out of the side's buffer.
  static Buf take(const Answer& ans) { return {ans.data.begin(), ans.data.end()}; }
  static Answer encap(Side& s, const Buf& p) { return s.engine->encapsulate(p, s.out); }
  static Answer decap(Side& s, const Buf& d) { return s.engine->decapsulate(d, s.out); }
  static Answer timers(Side& s) { return s.engine->update_timers(s.out); }

  // a initiates, b responds, a confirms with a keepalive.
  void handshake() {
    Answer init = a.engine->format_handshake_initiation(a.out, false);
    ASSERT_EQ(init.action, Action::WriteToNetwork);
    Answer resp = decap(b, take(init));
    ASSERT_EQ(resp.action, Action::WriteToNetwork);
    Answer confirm = decap(a, take(resp));
    ASSERT_EQ(confirm.action, Action::WriteToNetwork);
    ASSERT_EQ(decap(b, take(confirm)).action, Action::Done);
  }

  // One packet each way on the current sessions.
  void expect_traffic() {
    Buf p = ipv4(100);
    Answer d = encap(a, p);
    ASSERT_EQ(d.action, Action::WriteToNetwork);
    Answer t = decap(b, take(d));
    ASSERT_EQ(t.action, Action::WriteToTunnelV4);
    EXPECT_EQ(take(t), p);
    d = encap(b, p);
    ASSERT_EQ(d.action, Action::WriteToNetwork);
    EXPECT_EQ(take(decap(a, take(d))), p);
  }

  std::shared_ptr<vr_core::async::ManualClock> clock = std::make_shared<vr_core::async::ManualClock>();
  Side a, b;
};

TEST_F(EngineTest, FirstPacketWaitsForHandshakeThenFlows) {
  for (bool psk : {false, true}) {
    SCOPED_TRACE(psk);
    make({}, psk);
    Buf p = ipv4(1420);
    Answer init = encap(a, p);
    // The first packet cannot be sent yet, so a answers with a 148-byte initiation instead. The
    // second packet returns `Done` because it joins the queue.
    ASSERT_EQ(init.action, Action::WriteToNetwork);
    EXPECT_EQ(init.data.size(), 148u);
    EXPECT_EQ(encap(a, ipv4(60)).action, Action::Done);  // queued behind the same handshake
    Answer resp = decap(b, take(init));
    ASSERT_EQ(resp.action, Action::WriteToNetwork);
    EXPECT_EQ(resp.data.size(), 92u);
    // b has nothing queued, so draining it returns `Done` straight away.
    EXPECT_EQ(decap(b, {}).action, Action::Done);
    // The response releases the queue in order, through the empty-datagram follow-ups.
    Answer d1 = decap(a, take(resp));
    ASSERT_EQ(d1.action, Action::WriteToNetwork);
    Buf first = take(d1);
    Answer d2 = decap(a, {});
    ASSERT_EQ(d2.action, Action::WriteToNetwork);
    Buf second = take(d2);
    EXPECT_EQ(decap(a, {}).action, Action::Done);
    EXPECT_EQ(take(decap(b, first)), p);
    EXPECT_EQ(take(decap(b, second)), ipv4(60));
    expect_traffic();

    const EngineStats sa = a.engine->stats(), sb = b.engine->stats();
    ASSERT_TRUE(sa.since_handshake && sb.since_handshake);
    // The clock never moved, so the time since the handshake is exactly zero.
    EXPECT_EQ(*sa.since_handshake, 0ns);
    // Whole datagrams, the handshake included.
    EXPECT_EQ(sa.tx_bytes, 148u + first.size() + second.size() + (16 + 112 + 16));
    EXPECT_EQ(sb.rx_bytes, sa.tx_bytes);
    EXPECT_EQ(sa.rx_bytes, sb.tx_bytes);
  }
}

TEST_F(EngineTest, MismatchedPresharedKeyFailsTheHandshake) {
  make({}, true, 1, true);
  // b accepts the initiation under its own key and answers. Only a, checking the response, sees
  // the mismatch.
  Answer init = a.engine->format_handshake_initiation(a.out, false);
  Answer resp = decap(b, take(init));
  ASSERT_EQ(resp.action, Action::WriteToNetwork);
  Answer r = decap(a, take(resp));
  EXPECT_EQ(r.action, Action::Error);
  EXPECT_EQ(r.error, EngineError::HandshakeFailed);
}

TEST_F(EngineTest, HandshakeMessagesAreChecked) {
  make();
  Buf init = take(a.engine->format_handshake_initiation(a.out, false));
  Buf bad_mac = init;
  // Byte 120 lies in bytes 116–131, the range the cookie test treats as mac1.
  bad_mac[120] ^= 1;
  EXPECT_EQ(decap(b, bad_mac).error, EngineError::InvalidMac);
  ASSERT_EQ(decap(b, init).action, Action::WriteToNetwork);
  // The same initiation again carries no newer timestamp.
  EXPECT_EQ(decap(b, init).error, EngineError::HandshakeFailed);
  // A third party's initiation with valid mac1 does not pass as the peer.
  Side c;
  crypto::x25519_generate(c.priv, c.pub);
  auto stranger = Engine::create(EngineConfig{c.priv, b.pub, {}, {}, 9}, clock).value();
  // Moving the clock gives the stranger a newer timestamp, so only the identity check can reject
  // it.
  clock->advance(1s);
  Buf foreign = take(stranger->format_handshake_initiation(c.out, false));
  EXPECT_EQ(decap(b, foreign).error, EngineError::HandshakeFailed);
  EXPECT_EQ(decap(b, Buf{1, 0, 0}).error, EngineError::InvalidMessage);
  // 147 bytes is one byte short of an initiation.
  EXPECT_EQ(decap(b, Buf(147, 1)).error, EngineError::InvalidMessage);
}

TEST_F(EngineTest, InnerPacketIsCheckedAndTrimmed) {
  make();
  handshake();
  Buf short_header = ipv4(40);
  // The header says 40 bytes, so b must hand over only those 40 and drop the extra 20.
  short_header.resize(60, 0xee);  // trailing bytes beyond the header's length
  EXPECT_EQ(take(decap(b, take(encap(a, short_header)))), ipv4(40));
  Answer v6 = decap(b, take(encap(a, ipv6(8))));
  EXPECT_EQ(v6.action, Action::WriteToTunnelV6);
  EXPECT_EQ(take(v6), ipv6(8));
  Buf lying = ipv4(100);
  lying.resize(50);  // header says 100
  EXPECT_EQ(decap(b, take(encap(a, lying))).error, EngineError::InvalidPacket);
  // The first byte, 0x15, has a high nibble of 1, neither 4 nor 6, so the packet fits no IP
  // version.
  EXPECT_EQ(decap(b, take(encap(a, Buf(30, 0x15)))).error, EngineError::InvalidPacket);
}

TEST_F(EngineTest, ReplayedAndTamperedDataIsRefused) {
  make();
  handshake();
  std::vector<Buf> sent;
  for (int i = 0; i < 2100; ++i) sent.push_back(take(encap(a, ipv4(28))));
  // Out of order within the window is fine; each counter only once.
  EXPECT_EQ(decap(b, sent[2]).action, Action::WriteToTunnelV4);
  EXPECT_EQ(decap(b, sent[0]).action, Action::WriteToTunnelV4);
  EXPECT_EQ(decap(b, sent[1]).action, Action::WriteToTunnelV4);
  EXPECT_EQ(decap(b, sent[1]).error, EngineError::Replayed);
  Buf tampered = sent[3];
  // A changed byte must fail authentication.
  tampered[20] ^= 1;
  EXPECT_EQ(decap(b, tampered).error, EngineError::DecryptFailed);
  EXPECT_EQ(decap(b, sent[3]).action, Action::WriteToTunnelV4);  // the forgery marked nothing
  EXPECT_EQ(decap(b, sent[2099]).action, Action::WriteToTunnelV4);
  EXPECT_EQ(decap(b, sent[4]).error, EngineError::Replayed);   // 2095 behind: too old
  EXPECT_EQ(decap(b, sent[60]).action, Action::WriteToTunnelV4);  // 2039 behind: still inside
  Buf unknown = sent[5];
  // With byte 4 changed, b finds no session for the datagram.
  unknown[4] ^= 0xff;
  EXPECT_EQ(decap(b, unknown).error, EngineError::UnknownSession);
}

// Each case starts a fresh window and marks counters in order. The third case shows the limit:
// with 3000 seen, 952 (3000 − 2048) is refused while 953 is accepted. The fourth shows that a jump
// far ahead still leaves the counter just below it open.
TEST(ReplayWindow, Cases) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
  };
  const std::vector<std::vector<Step>> cases = {
      {{0, true}, {0, false}},
      {{5, true}, {3, true}, {4, true}, {3, false}, {5, false}},
      {{3000, true}, {3000 - 2048, false}, {3000 - 2047, true}},
      {{10, true}, {100000, true}, {10, false}, {99999, true}},
      {{63, true}, {64, true}, {127, true}, {2048 + 64, true}, {64, false}, {127, false}, {128, true}},
      // The word that held counter 5 is reused for 2117: its old bits must not count.
      {{5, true}, {2112 + 6, true}, {2112 + 5, true}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ReplayWindow w;
    for (auto [c, ok] : cases[i]) EXPECT_EQ(w.mark(c), ok) << "case " << i << " counter " << c;
  }
}

TEST_F(EngineTest, InitiatorRekeysAfterTwoMinutesAndOldSessionStillDecrypts) {
  make();
  handshake();
  clock->advance(timing::kRekeyAfterTime + 1s);
  // Past `kRekeyAfterTime` the old session still encrypts. The next timer poll on a then produces
  // the initiation.
  Buf late = take(encap(a, ipv4(40)));  // still sent on the old session, and asks for a rekey
  Answer init = timers(a);
  ASSERT_EQ(init.action, Action::WriteToNetwork);
  ASSERT_EQ(init.data.size(), 148u);
  Answer resp = decap(b, take(init));
  Answer confirm = decap(a, take(resp));
  ASSERT_EQ(confirm.action, Action::WriteToNetwork);
  EXPECT_EQ(decap(b, take(confirm)).action, Action::Done);
  // b still holds the previous session, so the packet sealed before the rekey decrypts.
  EXPECT_EQ(decap(b, late).action, Action::WriteToTunnelV4);  // previous session
  expect_traffic();
  EXPECT_EQ(*a.engine->stats().since_handshake, 0ns);
}

TEST_F(EngineTest, SessionsAreRejectedAfterThreeMinutes) {
  make();
  handshake();
  clock->advance(timing::kRejectAfterTime - 1s);
  // `old` is sealed 1s before `kRejectAfterTime` and delivered 1s after it.
  Buf old = take(encap(b, ipv4(40)));
  clock->advance(2s);
  EXPECT_EQ(decap(a, old).error, EngineError::SessionExpired);
  // Either side starts a new handshake itself; here the former responder.
  Answer init = encap(b, ipv4(40));
  ASSERT_EQ(init.action, Action::WriteToNetwork);
  ASSERT_EQ(init.data.size(), 148u);
  Answer resp = decap(a, take(init));
  // b's packet was waiting on the handshake, so b's answer to the response carries it instead of a
  // bare keepalive.
  Answer data = decap(b, take(resp));
  ASSERT_EQ(data.action, Action::WriteToNetwork);
  EXPECT_EQ(take(decap(a, take(data))), ipv4(40));
}

TEST_F(EngineTest, RetriesEveryFiveSecondsAndGivesUpAfterNinety) {
  make();
  ASSERT_EQ(encap(a, ipv4(40)).action, Action::WriteToNetwork);
  // A handshake is already in flight, so asking for another returns `Done`.
  EXPECT_EQ(a.engine->format_handshake_initiation(a.out, false).action, Action::Done);
  clock->advance(4900ms);
  EXPECT_EQ(timers(a).action, Action::Done);
  int retries = 0;
  Answer last;
  // The loop polls every 250ms for up to 100s, counts each resent initiation, and stops at the
  // first error.
  for (int tick = 0; tick < 400; ++tick) {
    clock->advance(250ms);
    last = timers(a);
    if (last.action == Action::Error) break;
    if (last.action == Action::WriteToNetwork) ++retries;
  }
  EXPECT_EQ(last.error, EngineError::ConnectionExpired);
  EXPECT_GE(retries, 15);
  EXPECT_LE(retries, 17);
  // The queued packet was given up: a later handshake confirms with a keepalive only.
  Answer init = a.engine->format_handshake_initiation(a.out, false);
  Answer confirm = decap(a, take(decap(b, take(init))));
  // 32 bytes is a bare keepalive: nothing queued remained to carry the confirmation.
  EXPECT_EQ(confirm.data.size(), 32u);
  EXPECT_EQ(decap(a, {}).action, Action::Done);
}

TEST_F(EngineTest, PassiveKeepaliveAfterTenSecondsOfSilence) {
  make();
  handshake();
  ASSERT_EQ(decap(b, take(encap(a, ipv4(40)))).action, Action::WriteToTunnelV4);
  clock->advance(9s);
  EXPECT_EQ(timers(b).action, Action::Done);
  clock->advance(1s);
  Answer ka = timers(b);
  ASSERT_EQ(ka.action, Action::WriteToNetwork);
  EXPECT_EQ(ka.data.size(), 32u);
  // The keepalive carries no packet, so a returns `Done`.
  EXPECT_EQ(decap(a, take(ka)).action, Action::Done);
  clock->advance(10s);
  EXPECT_EQ(timers(b).action, Action::Done);  // one keepalive per packet received
}

TEST_F(EngineTest, PersistentKeepalive) {
  make(std::uint16_t{25});
  handshake();
  clock->advance(24s);
  EXPECT_EQ(timers(a).action, Action::Done);
  clock->advance(1s);
  // With a 25s interval, the keepalive fires exactly 25s after the handshake. Polling again at
  // once returns `Done`.
  Answer ka = timers(a);
  ASSERT_EQ(ka.action, Action::WriteToNetwork);
  EXPECT_EQ(ka.data.size(), 32u);
  EXPECT_EQ(timers(a).action, Action::Done);
}

TEST_F(EngineTest, NewHandshakeWhenDataGoesUnansweredForFifteenSeconds) {
  make();
  handshake();
  encap(a, ipv4(40));
  clock->advance(14s);
  EXPECT_EQ(timers(a).action, Action::Done);
  clock->advance(1s);
  // a sent data at time zero and heard nothing back. At 15s the timer poll emits a 148-byte
  // initiation.
  Answer init = timers(a);
  ASSERT_EQ(init.action, Action::WriteToNetwork);
  EXPECT_EQ(init.data.size(), 148u);
}

TEST_F(EngineTest, KeysAreErasedAfterNineMinutes) {
  make();
  handshake();
  Buf old = take(encap(a, ipv4(40)));
  clock->advance(timing::kEraseKeysAfter);
  // The timer poll on b drops the expired keys. `since_handshake` stays set, so stats still report
  // the last handshake.
  timers(b);
  EXPECT_EQ(decap(b, old).error, EngineError::UnknownSession);
  EXPECT_TRUE(b.engine->stats().since_handshake.has_value());
}

TEST_F(EngineTest, CookieReplySetsMac2ForTwoMinutes) {
  make();
  Buf init = take(a.engine->format_handshake_initiation(a.out, false));
  // With no cookie yet, the last 16 bytes (mac2) are zero.
  EXPECT_EQ(Buf(init.end() - 16, init.end()), Buf(16, 0));
  // The responder under load answers with a cookie bound to the initiation's mac1.
  crypto::Mac cookie;
  cookie.fill(0x5a);
  // The 64-byte reply has type 3 in byte 0 and the initiation's sender index copied into bytes
  // 4–7. A 24-byte nonce goes at byte 8, and the sealed cookie at byte 32. Sealing uses
  // `hash(label, b.pub)` as the key and the initiation's bytes 116–131 as associated data.
  Buf reply(64, 0);
  reply[0] = 3;
  std::memcpy(&reply[4], &init[4], 4);
  for (int i = 0; i < 24; ++i) reply[8 + i] = std::uint8_t(i);
  const std::string_view label = "cookie--";
  crypto::Hash key = crypto::hash(
      {crypto::Bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), b.pub});
  ASSERT_TRUE(crypto::xseal(key, crypto::Bytes(reply).subspan(8, 24),
                            crypto::Bytes(init).subspan(116, 16), cookie,
                            crypto::MutBytes(reply).subspan(32)));
  Buf wrong = reply;
  // Byte 40 lies inside the sealed cookie, so opening it must fail.
  wrong[40] ^= 1;
  EXPECT_EQ(decap(a, wrong).error, EngineError::DecryptFailed);
  EXPECT_EQ(decap(a, reply).action, Action::Done);

  clock->advance(6s);
  Buf retry = take(timers(a));
  ASSERT_EQ(retry.size(), 148u);
  // mac2 must be the keyed `mac` of the cookie over the first 132 bytes of the retried initiation.
  crypto::Mac mac2 = crypto::mac(cookie, crypto::Bytes(retry).first(132));
  EXPECT_EQ(Buf(retry.end() - 16, retry.end()), Buf(mac2.begin(), mac2.end()));
  EXPECT_EQ(decap(b, retry).action, Action::WriteToNetwork);  // mac2 is extra, not in the way

  clock->advance(timing::kCookieLifetime);
  // After `kCookieLifetime`, the cookie no longer applies and mac2 goes back to zeros.
  Buf stale = take(a.engine->format_handshake_initiation(a.out, true));
  EXPECT_EQ(Buf(stale.end() - 16, stale.end()), Buf(16, 0));
}

TEST_F(EngineTest, SessionIndexOfAnyWidth) {
  for (std::uint32_t index : {0u, 0x00ABCDEFu, 999'999'999u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    make({}, false, index);
    Buf init = take(a.engine->format_handshake_initiation(a.out, false));
    const std::uint32_t sender = handshake::read_u32(&init[4]);
    // The sender field's upper 24 bits must equal the index's low 24 bits. For example, 0xFFFFFFFF
    // gives 0xFFFFFF there. The low 8 bits are left unchecked.
    EXPECT_EQ(sender >> 8, index & 0xFFFFFFu);
    Answer confirm = decap(a, take(decap(b, init)));
    ASSERT_EQ(confirm.action, Action::WriteToNetwork);
    decap(b, take(confirm));
    expect_traffic();
  }
}

TEST_F(EngineTest, UnusableKeysAreRefused) {
  crypto::Key priv;
  handshake::PublicKey pub;
  crypto::x25519_generate(priv, pub);
  // A peer public key of all zero bytes makes `create` return an empty result.
  EXPECT_FALSE(Engine::create(EngineConfig{priv, handshake::PublicKey{}, {}, {}, 1}, clock));
}

TEST_F(EngineTest, QueuedOutputGoesBeforeTheConfirmingPacket) {
  make();
  // b wants to send before any session exists: its packet waits.
  ASSERT_EQ(encap(b, ipv4(44, 0x11)).action, Action::WriteToNetwork);
  Answer init = a.engine->format_handshake_initiation(a.out, false);
  Answer resp = decap(b, take(init));
  ASSERT_EQ(resp.action, Action::WriteToNetwork);
  EXPECT_EQ(decap(b, {}).action, Action::Done);  // not yet confirmed
  ASSERT_EQ(decap(a, take(resp)).action, Action::WriteToNetwork);  // keepalive, dropped here
  Buf data = take(encap(a, ipv4(40, 0x22)));
  // b hears a's data first: it sends its waiting packet, then hands over a's packet.
  Answer queued = decap(b, data);
  ASSERT_EQ(queued.action, Action::WriteToNetwork);
  Buf q = take(queued);
  Answer held = decap(b, {});
  ASSERT_EQ(held.action, Action::WriteToTunnelV4);
  EXPECT_EQ(take(held), ipv4(40, 0x22));
  EXPECT_EQ(decap(b, {}).action, Action::Done);
  EXPECT_EQ(take(decap(a, q)), ipv4(44, 0x11));
}

}  // namespace
}  // namespace vr_tunnel::userspace
