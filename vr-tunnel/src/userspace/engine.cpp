/*
 * Runs one peer's side of the tunnel protocol as a state machine that does no I/O. Each public
 * call takes caller buffers, reads the injected clock, and returns one Answer naming a single
 * datagram or tunnel packet to write. Session keys live in three slots: next_ holds a responder's
 * unconfirmed session, current_ is used for sending, and previous_ is still accepted on receipt;
 * install, on_data and erase_sessions move keys between them. Packets that arrive with no usable
 * session wait in queue_ while a handshake attempt runs. Once a session exists, the caller keeps
 * calling decapsulate with an empty datagram, which drains queue_ and then held_, one item per
 * call.
 */
#include "userspace/engine.hpp"

#include "userspace/wire.hpp"

#include <cstring>

namespace vr_tunnel::userspace {

using crypto::Bytes;
using crypto::MutBytes;
using namespace timing;

namespace {

// Builds an error Answer with no data, so the caller gets Action::Error and the reason in one
// value.
Answer fail(EngineError e) { return {Action::Error, {}, e}; }

// TAI64N: the TAI64 label of the second, then the nanoseconds, both big-endian.
handshake::Tai64n tai64n(std::chrono::system_clock::time_point t) {
  // Splitting into whole seconds and a remainder keeps ns below one billion, so it fits four
  // bytes. Big-endian order lets on_initiation compare two stamps bytewise with memcmp.
  const auto since = t.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  const std::uint64_t label = 0x400000000000000aULL + std::uint64_t(secs.count());
  const std::uint32_t ns = std::uint32_t(nanos.count());
  handshake::Tai64n out;
  for (int i = 0; i < 8; ++i) out[std::size_t(i)] = std::uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[std::size_t(8 + i)] = std::uint8_t(ns >> (24 - 8 * i));
  return out;
}

// The length the IP header gives, and its family; none when the packet is no IP packet or
// is shorter than its header says.
std::optional<std::pair<Action, std::size_t>> ip_packet(Bytes p) {
  if (p.empty()) return std::nullopt;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return std::nullopt;
      const std::size_t len = wire::get16(p.data() + 2);
      // A len below p.size() is normal, because data is padded to 16 bytes: a 33-byte IPv4 packet
      // arrives as 48 bytes, and len 33 trims the padding.
      if (len < 20 || len > p.size()) return std::nullopt;
      return std::pair{Action::WriteToTunnelV4, len};
    }
    case 6: {
      if (p.size() < 40) return std::nullopt;
      // The IPv6 field counts only the payload after the fixed 40-byte header, so a payload length
      // of 1240 gives len 1280.
      const std::size_t len = 40 + std::size_t(wire::get16(p.data() + 4));
      if (len > p.size()) return std::nullopt;
      return std::pair{Action::WriteToTunnelV6, len};
    }
    default:
      return std::nullopt;
  }
}

std::chrono::nanoseconds random_jitter() {
  std::uint32_t r;
  crypto::random_bytes(MutBytes(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(kRekeyJitterMax).count();
  // The + 1 makes the bound inclusive, so the result lies anywhere from 0 to 333,000,000 ns. A new
  // value is drawn for each initiation, so retries are not evenly spaced.
  return std::chrono::nanoseconds(r % std::uint64_t(max + 1));
}

}  // namespace

// One transport session: both indices, the role it was made in, its creation time for the age
// limits, and a cipher per direction. send_counter is the next nonce to use, and window tracks the
// counters already received.
struct Engine::Keypair {
  Keypair(const handshake::SessionKeys& k, TimePoint now)
      : local_index(k.local_index),
        remote_index(k.remote_index),
        initiator(k.initiator),
        created(now),
        send(k.send, crypto::Aead::Dir::Seal),
        recv(k.recv, crypto::Aead::Dir::Open) {}

  std::uint32_t local_index;
  std::uint32_t remote_index;
  bool initiator;
  TimePoint created;
  crypto::Aead send;  // the cipher contexts hold the keys and wipe them when freed
  crypto::Aead recv;
  std::uint64_t send_counter = 0;
  ReplayWindow window;
};

vr_core::Result<std::unique_ptr<Engine>> Engine::create(const EngineConfig& config,
                                                        std::shared_ptr<const Clock> clock) {
  auto keys = handshake::StaticKeys::make(config.private_key, config.peer_public,
                                          config.preshared);
  if (!keys) return vr_core::Error("unusable key pair (the shared secret is zero)");
  return std::unique_ptr<Engine>(new Engine(std::move(*keys), config, std::move(clock)));
}

Engine::Engine(handshake::StaticKeys keys, const EngineConfig& config,
               std::shared_ptr<const Clock> clock)
    : keys_(std::move(keys)),
      clock_(std::move(clock)),
      persistent_keepalive_(config.persistent_keepalive.value_or(0)),
      // Masking before the shift keeps every width of index in range.
      index_base_((config.index & 0x00FFFFFFu) << 8) {
  last_sent_ = clock_->now();
}

Engine::~Engine() = default;

// The high 24 bits come from the config and the low byte counts up, wrapping after 255. With index
// 0x12345678 the base is 0x34567800, so indices run 0x34567800, 0x34567801, … and repeat after 256
// handshakes.
std::uint32_t Engine::next_local_index() { return index_base_ | index_seq_++; }

bool Engine::usable(const Keypair* kp, TimePoint now) const {
  // A session may send only while it is younger than kRejectAfterTime and its counter is below
  // kRejectAfterMessages. A null pointer counts as unusable, so callers can pass current_.get()
  // directly.
  return kp && now - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
}

Engine::Keypair* Engine::find_keypair(std::uint32_t local_index) {
  // All three slots are searched, so data still arriving on previous_ after a rekey is accepted,
  // as is the first data on next_.
  for (Keypair* kp : {current_.get(), next_.get(), previous_.get()})
    if (kp && kp->local_index == local_index) return kp;
  return nullptr;
}

void Engine::install(handshake::SessionKeys keys, TimePoint now) {
  auto kp = std::make_unique<Keypair>(keys, now);
  // In the initiator role the peer has already answered with a valid response. The new session
  // therefore replaces current_ and ends the running attempt, and the old current_ moves to
  // previous_ for late packets.
  if (keys.initiator) {
    // Our own handshake is confirmed by the response: use it at once.
    previous_ = std::move(current_);
    current_ = std::move(kp);
    next_.reset();
    last_handshake_ = now;
    attempt_.reset();
    want_rekey_ = false;
  } else {
    // A responder waits for the initiator's first data before sending with the new keys.
    next_ = std::move(kp);
  }
}

// Clears every session, the pending handshake and all waiting packets. It keeps last_timestamp_,
// cookie_ and last_handshake_, so an initiation older than the last accepted one is still refused
// afterwards.
void Engine::erase_sessions() {
  next_.reset();
  current_.reset();
  previous_.reset();
  pending_.reset();
  attempt_.reset();
  queue_.clear();
  held_.clear();
  want_rekey_ = false;
}

Answer Engine::network(MutBytes out, std::size_t len) {
  // Counts every outgoing datagram, handshake or data, before handing back the first len bytes of
  // out.
  tx_bytes_ += len;
  return {Action::WriteToNetwork, out.first(len)};
}

Answer Engine::send_initiation(MutBytes out, TimePoint now) {
  if (out.size() < handshake::kInitiationLen) return fail(EngineError::BufferTooSmall);
  // started is set only by the first send of an attempt, so update_timers measures
  // kRekeyAttemptTime from it. last_sent and a fresh jitter change with every retry.
  if (!attempt_) attempt_ = Attempt{now, now};
  attempt_->last_sent = now;
  attempt_->jitter = random_jitter();
  MutBytes msg = out.first(handshake::kInitiationLen);
  // Replacing pending_ means only a response to the newest initiation matches, because
  // read_response checks the receiver index against it.
  pending_.emplace(
      handshake::write_initiation(keys_, next_local_index(), tai64n(clock_->unix_now()), msg));
  const bool fresh_cookie = cookie_ && now - cookie_at_ < kCookieLifetime;
  // mac2 uses the cookie only within kCookieLifetime of receiving it and is zeroed otherwise. The
  // returned mac1 is kept because a cookie reply is opened against it.
  sent_mac1_ = handshake::add_macs(keys_, msg, fresh_cookie ? cookie_ : std::nullopt);
  last_sent_ = now;
  return network(out, msg.size());
}

Answer Engine::seal(Bytes packet, MutBytes out, TimePoint now) {
  Keypair& kp = *current_;
  // The plaintext is zero-padded up to a multiple of 16. A 33-byte packet becomes 48, giving len =
  // kDataHeaderLen + 48 + kTagLen; an empty keepalive stays at 0 bytes plus the tag.
  const std::size_t padded = (packet.size() + 15) & ~std::size_t{15};
  const std::size_t len = handshake::kDataHeaderLen + padded + crypto::kTagLen;
  if (out.size() < len) return fail(EngineError::BufferTooSmall);
  // The counter is both the nonce and the header value. It advances before sealing, so no value is
  // used twice.
  const std::uint64_t counter = kp.send_counter++;
  handshake::write_u32(out.data(), handshake::kData);
  handshake::write_u32(out.data() + 4, kp.remote_index);
  handshake::write_u64(out.data() + 8, counter);
  static const std::uint8_t zeros[16] = {};
  if (!kp.send.seal(counter, {}, {packet, Bytes(zeros, padded - packet.size())},
                    out.subspan(handshake::kDataHeaderLen, padded + crypto::kTagLen)))
    return fail(EngineError::BufferTooSmall);
  last_sent_ = now;
  // Any send answers the data received, so the keepalive owed for it is cancelled. Only non-empty
  // packets start the wait for a reply.
  received_unanswered_.reset();
  if (!packet.empty() && !sent_unanswered_) sent_unanswered_ = now;
  // Only a session's initiator flags a rekey here; update_timers sends the initiation later.
  if (kp.initiator && (now - kp.created >= kRekeyAfterTime || counter >= kRekeyAfterMessages))
    want_rekey_ = true;
  return network(out, len);
}

Answer Engine::encapsulate(Bytes packet, MutBytes out) {
  const auto now = clock_->now();
  if (usable(current_.get(), now)) return seal(packet, out, now);
  // At kMaxQueuedPackets the oldest packet is dropped, so the queue keeps the newest 256.
  if (queue_.size() >= kMaxQueuedPackets) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
  // Only one attempt runs at a time; later packets just queue, and update_timers handles retries.
  if (attempt_) return {};
  return send_initiation(out, now);
}

Answer Engine::format_handshake_initiation(MutBytes out, bool force) {
  if (attempt_ && !force) return {};
  return send_initiation(out, clock_->now());
}

Answer Engine::flush(MutBytes out, TimePoint now) {
  if (!queue_.empty() && usable(current_.get(), now)) {
    std::vector<std::uint8_t> packet = std::move(queue_.front());
    queue_.pop_front();
    return seal(packet, out, now);
  }
  // held_action_ is Done whenever nothing is held, so it, rather than held_.empty(), marks a
  // waiting packet.
  if (held_action_ != Action::Done) {
    if (out.size() < held_.size()) return fail(EngineError::BufferTooSmall);
    std::memcpy(out.data(), held_.data(), held_.size());
    Answer a{held_action_, out.first(held_.size())};
    held_action_ = Action::Done;
    held_.clear();
    return a;
  }
  return {};
}

Answer Engine::decapsulate(Bytes datagram, MutBytes out) {
  const auto now = clock_->now();
  if (datagram.empty()) return flush(out, now);
  if (datagram.size() < 4) return fail(EngineError::InvalidMessage);
  const std::uint32_t type = handshake::read_u32(datagram.data());
  const std::size_t n = datagram.size();
  // Each handshake type must have its exact length, and data at least kDataMinLen, so the handlers
  // can read fixed offsets.
  if (type == handshake::kInitiation && n == handshake::kInitiationLen)
    return on_initiation(datagram, out, now);
  if (type == handshake::kResponse && n == handshake::kResponseLen)
    return on_response(datagram, out, now);
  if (type == handshake::kCookieReply && n == handshake::kCookieReplyLen)
    return on_cookie_reply(datagram);
  if (type == handshake::kData && n >= handshake::kDataMinLen) return on_data(datagram, out, now);
  return fail(EngineError::InvalidMessage);
}

Answer Engine::on_initiation(Bytes msg, MutBytes out, TimePoint now) {
  // mac1 needs only a hash, so it is checked before the key exchanges that read_initiation
  // performs.
  if (!handshake::mac1_valid(keys_, msg)) return fail(EngineError::InvalidMac);
  if (out.size() < handshake::kResponseLen) return fail(EngineError::BufferTooSmall);
  auto init = handshake::read_initiation(keys_, msg);
  // A timestamp not newer than the last accepted one is a replayed initiation.
  if (!init || std::memcmp(init->timestamp.data(), last_timestamp_.data(), 12) <= 0)
    return fail(EngineError::HandshakeFailed);
  MutBytes resp = out.first(handshake::kResponseLen);
  auto session = handshake::write_response(keys_, *init, next_local_index(), resp);
  if (!session) return fail(EngineError::HandshakeFailed);
  // The timestamp is recorded only after the response is built, so a failed response leaves the
  // replay check unchanged.
  last_timestamp_ = init->timestamp;
  rx_bytes_ += msg.size();
  // Sending a response makes us the responder, so install parks the session in next_ until the
  // initiator's data confirms it.
  install(std::move(*session), now);
  const bool fresh_cookie = cookie_ && now - cookie_at_ < kCookieLifetime;
  sent_mac1_ = handshake::add_macs(keys_, resp, fresh_cookie ? cookie_ : std::nullopt);
  last_sent_ = now;
  return network(out, resp.size());
}

Answer Engine::on_response(Bytes msg, MutBytes out, TimePoint now) {
  if (!handshake::mac1_valid(keys_, msg)) return fail(EngineError::InvalidMac);
  if (!pending_) return fail(EngineError::UnknownSession);
  auto session = handshake::read_response(keys_, *pending_, msg);
  if (!session) return fail(EngineError::HandshakeFailed);
  pending_.reset();
  rx_bytes_ += msg.size();
  sent_unanswered_.reset();
  install(std::move(*session), now);
  // The responder uses the session only after hearing on it: send something at once.
  if (Answer a = flush(out, now); a.action == Action::WriteToNetwork) return a;
  // With nothing queued, an empty keepalive confirms the new session to the responder.
  return seal({}, out, now);
}

Answer Engine::on_cookie_reply(Bytes msg) {
  const std::uint32_t receiver = handshake::read_u32(msg.data() + 4);
  // A cookie reply is accepted only for our outstanding initiation's index or for the index of the
  // session our last response created. It also needs a stored mac1 to open it against.
  const bool ours = (pending_ && pending_->local_index == receiver) ||
                    (next_ && next_->local_index == receiver);
  if (!ours || !sent_mac1_) return fail(EngineError::UnknownSession);
  auto cookie = handshake::read_cookie_reply(keys_, msg, *sent_mac1_);
  if (!cookie) return fail(EngineError::DecryptFailed);
  cookie_ = *cookie;
  cookie_at_ = clock_->now();
  rx_bytes_ += msg.size();
  return {};
}

Answer Engine::on_data(Bytes msg, MutBytes out, TimePoint now) {
  Keypair* kp = find_keypair(handshake::read_u32(msg.data() + 4));
  if (!kp) return fail(EngineError::UnknownSession);
  if (now - kp->created >= kRejectAfterTime) return fail(EngineError::SessionExpired);
  const std::uint64_t counter = handshake::read_u64(msg.data() + 8);
  // The counter limit and replay window are checked before decryption, which skips the work for
  // rejected packets. The window is marked only after open succeeds, so a forged packet cannot
  // advance it.
  if (counter >= kRejectAfterMessages || !kp->window.fresh(counter))
    return fail(EngineError::Replayed);
  Bytes sealed = msg.subspan(handshake::kDataHeaderLen);
  const std::size_t plain_len = sealed.size() - crypto::kTagLen;
  if (out.size() < plain_len) return fail(EngineError::BufferTooSmall);
  if (!kp->recv.open(counter, {}, sealed, out)) return fail(EngineError::DecryptFailed);
  if (!kp->window.mark(counter)) return fail(EngineError::Replayed);

  rx_bytes_ += msg.size();
  sent_unanswered_.reset();
  if (kp == next_.get()) {
    // The initiator spoke on the new session: it is confirmed and becomes current.
    previous_ = std::move(current_);
    current_ = std::move(next_);
    last_handshake_ = now;
    attempt_.reset();
    pending_.reset();
    want_rekey_ = false;
  }
  // kRekeyOnReceive is 165 s (180 − 10 − 5), so an initiator's session asks for renewal when data
  // arrives once it is that old.
  if (kp == current_.get() && kp->initiator && now - kp->created >= kRekeyOnReceive)
    want_rekey_ = true;

  // A decrypted empty payload is a keepalive; instead of passing it on, any queued output is
  // returned.
  if (plain_len == 0) return flush(out, now);  // a keepalive
  auto ip = ip_packet(out.first(plain_len));
  if (!ip) return fail(EngineError::InvalidPacket);
  if (!received_unanswered_) received_unanswered_ = now;
  Answer packet{ip->first, out.first(ip->second)};
  // This covers the case where sessions just became usable here, by promotion from next_.
  if (!queue_.empty() && usable(current_.get(), now)) {
    // Queued output goes first; the packet follows on the caller's empty-datagram call.
    held_.assign(packet.data.begin(), packet.data.end());
    held_action_ = packet.action;
    return flush(out, now);
  }
  return packet;
}

Answer Engine::update_timers(MutBytes out) {
  const auto now = clock_->now();
  // With no current_, newest is the clock's epoch, so the max falls back to last_handshake_.
  const TimePoint newest = current_ ? current_->created : TimePoint{};
  const bool any_session = next_ || current_ || previous_;
  // Sessions are wiped after kEraseKeysAfter (540 s) with no newer handshake or current session.
  if (any_session && last_handshake_ && now - std::max(*last_handshake_, newest) >= kEraseKeysAfter)
    erase_sessions();
  if (next_ && now - next_->created >= kRejectAfterTime) next_.reset();

  // While an attempt runs nothing else is checked. The attempt either expires, retries after
  // kRekeyTimeout plus its jitter, or waits.
  if (attempt_) {
    if (now - attempt_->started >= kRekeyAttemptTime) {
      // Nobody answered: the packets waiting for this session are given up with it.
      attempt_.reset();
      pending_.reset();
      queue_.clear();
      return fail(EngineError::ConnectionExpired);
    }
    if (now - attempt_->last_sent >= kRekeyTimeout + attempt_->jitter)
      return send_initiation(out, now);
    return {};
  }

  if (want_rekey_) {
    want_rekey_ = false;
    return send_initiation(out, now);
  }
  // Data sent with no reply for 15 s (kKeepaliveTimeout + kRekeyTimeout) starts a new handshake.
  if (sent_unanswered_ && now - *sent_unanswered_ >= kKeepaliveTimeout + kRekeyTimeout) {
    sent_unanswered_.reset();
    return send_initiation(out, now);
  }
  // A keepalive is owed when received data has gone 10 s without any send. It is also owed when a
  // persistent interval is set and nothing has been sent for that long.
  const bool keepalive_due =
      (received_unanswered_ && now - *received_unanswered_ >= kKeepaliveTimeout) ||
      (persistent_keepalive_.count() > 0 && now - last_sent_ >= persistent_keepalive_);
  if (!keepalive_due) return {};
  if (usable(current_.get(), now)) return seal({}, out, now);
  // Without a usable session, the owed keepalive is dropped rather than retried on every call.
  received_unanswered_.reset();
  // A persistent keepalive keeps a session up even when none is left.
  if (persistent_keepalive_.count() > 0) return send_initiation(out, now);
  return {};
}

EngineStats Engine::stats() const {
  EngineStats s;
  // since_handshake stays empty until a handshake completes in either role.
  if (last_handshake_) s.since_handshake = clock_->now() - *last_handshake_;
  s.tx_bytes = tx_bytes_;
  s.rx_bytes = rx_bytes_;
  return s;
}

}  // namespace vr_tunnel::userspace
