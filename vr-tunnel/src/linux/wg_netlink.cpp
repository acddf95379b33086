/*
 * Builds and parses the generic-netlink messages for kernel WireGuard with libmnl: the control
 * request for a family id, the set-device batch, and the device dump whose first peer yields the
 * counters. Each request is written into a WipedBytes buffer that is then shrunk to the message's
 * length. The attribute walks skip unknown or too-short attributes, so a sparse answer leaves
 * fields at their defaults.
 */
#include "linux/wg_netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/time_types.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace vr_tunnel::linux::wgnl {

namespace {

using vr_core::Error;

// Writes the netlink header with NLM_F_REQUEST always set, then the generic-netlink header after
// it. Callers append attributes afterwards, and nlmsg_len grows with each put, which is why the
// buffers are shrunk to it at the end.
nlmsghdr* put_request(WipedBytes& buf, std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
                      std::uint8_t cmd, std::uint8_t version) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = cmd;
  genl->version = version;
  return nlh;
}

nlattr* nest(nlmsghdr* nlh, std::uint16_t type) {
  nlattr* start = mnl_attr_nest_start(nlh, type);
  // Sets NLA_F_NESTED on the nest explicitly, whatever libmnl put there.
  start->nla_type |= NLA_F_NESTED;
  return start;
}

// Sends the endpoint as a raw sockaddr_in or sockaddr_in6 chosen by the address family, with the
// port in network byte order. bytes() is copied whole into the address field.
void put_endpoint(nlmsghdr* nlh, const PeerSettings& peer) {
  const auto bytes = peer.endpoint_ip.bytes();
  if (peer.endpoint_ip.is_v4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(peer.endpoint_port);
    std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
    mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof sa, &sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(peer.endpoint_port);
    std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
    mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof sa, &sa);
  }
}

// One allowed IP, or false (and nothing added) when it does not fit within `limit`.
bool put_allowed_ip(nlmsghdr* nlh, std::size_t limit, const vr_core::profile::Cidr& ip) {
  // Every put is checked against `limit`. If any of them fails, the half-written entry is
  // cancelled, so a message only ever holds whole entries.
  nlattr* entry = mnl_attr_nest_start_check(nlh, limit, 0);
  if (!entry) return false;
  entry->nla_type |= NLA_F_NESTED;
  const auto bytes = ip.addr.bytes();
  if (!mnl_attr_put_u16_check(nlh, limit, WGALLOWEDIP_A_FAMILY, ip.addr.is_v4() ? AF_INET : AF_INET6) ||
      !mnl_attr_put_check(nlh, limit, WGALLOWEDIP_A_IPADDR, bytes.size(), bytes.data()) ||
      !mnl_attr_put_u8_check(nlh, limit, WGALLOWEDIP_A_CIDR_MASK, ip.prefix)) {
    mnl_attr_nest_cancel(nlh, entry);
    return false;
  }
  mnl_attr_nest_end(nlh, entry);
  return true;
}

// The attributes after a message's generic-netlink header.
template <class F>
void for_each_genl_attr(const nlmsghdr* message, F f) {
  // The attributes begin after the aligned genl header. A payload shorter than that header is
  // skipped rather than read.
  const std::size_t header = MNL_ALIGN(sizeof(genlmsghdr));
  const std::size_t payload = mnl_nlmsg_get_payload_len(message);
  if (payload < header) return;
  netlink::for_each_attr(static_cast<const char*>(mnl_nlmsg_get_payload(message)) + header, payload - header, f);
}

template <class F>
void for_each_nested(const nlattr* nest, F f) {
  netlink::for_each_attr(mnl_attr_get_payload(nest), mnl_attr_get_payload_len(nest), f);
}

PeerCounters read_peer(const nlattr* peer) {
  PeerCounters out;
  for_each_nested(peer, [&](const nlattr* attr) {
    switch (mnl_attr_get_type(attr)) {
      case WGPEER_A_LAST_HANDSHAKE_TIME:
        // An attribute too short for its type is ignored, and that field keeps its PeerCounters
        // default.
        if (mnl_attr_get_payload_len(attr) >= sizeof(__kernel_timespec)) {
          __kernel_timespec ts;
          std::memcpy(&ts, mnl_attr_get_payload(attr), sizeof ts);
          out.last_handshake_sec = ts.tv_sec;
          out.last_handshake_nsec = ts.tv_nsec;
        }
        break;
      case WGPEER_A_RX_BYTES:
        if (mnl_attr_get_payload_len(attr) >= 8) out.rx_bytes = mnl_attr_get_u64(attr);
        break;
      case WGPEER_A_TX_BYTES:
        if (mnl_attr_get_payload_len(attr) >= 8) out.tx_bytes = mnl_attr_get_u64(attr);
        break;
      default:
        break;
    }
    return true;
  });
  return out;
}

}  // namespace

WipedBytes get_family_message(std::uint32_t seq, std::string_view name) {
  WipedBytes buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = put_request(buf, GENL_ID_CTRL, NLM_F_ACK, seq, CTRL_CMD_GETFAMILY, 1);
  // The name is sent with its terminating NUL, since the size is the name's length plus one.
  mnl_attr_put(nlh, CTRL_ATTR_FAMILY_NAME, name.size() + 1, std::string(name).c_str());
  // The buffer starts at MNL_SOCKET_BUFFER_SIZE and is cut to the message, so it holds the request
  // alone.
  buf.shrink(nlh->nlmsg_len);
  return buf;
}

vr_core::Result<std::uint16_t> family_id(std::span<const std::uint8_t> answer) {
  for (const nlmsghdr* message : netlink::messages_of(answer)) {
    // An error message ends the search with the kernel's error, even if a later message would
    // carry an id.
    if (auto err = netlink::error_of(message)) return std::move(*err);
    if (message->nlmsg_type != GENL_ID_CTRL) continue;
    std::optional<std::uint16_t> id;
    for_each_genl_attr(message, [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID && mnl_attr_get_payload_len(attr) >= 2)
        id = mnl_attr_get_u16(attr);
      // Stops the walk as soon as an id is found.
      return !id;
    });
    if (id) return *id;
  }
  return Error("no family id in the answer");
}

std::vector<WipedBytes> set_device_messages(std::uint16_t family, std::uint32_t seq,
                                            const DeviceSettings& settings, std::size_t limit) {
  std::vector<WipedBytes> messages;
  const auto& peer = settings.peer;
  std::size_t next_ip = 0;
  // Runs at least once, so an empty allowed-IP list still sends the keys, flags and peer. Example:
  // if the first message holds 90 entries and each later one holds 100, then 300 entries give four
  // messages (90, 100, 100, 10) with consecutive sequence numbers.
  for (bool first = true; first || next_ip < peer.allowed_ips.size(); first = false) {
    WipedBytes buf(limit);
    nlmsghdr* nlh = put_request(buf, family, NLM_F_ACK, seq++, WG_CMD_SET_DEVICE, WG_GENL_VERSION);
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, std::string(settings.ifname).c_str());
    if (first) {
      // Only the first message replaces peers and sets the device-wide values. Repeating
      // WGDEVICE_F_REPLACE_PEERS in later chunks would drop the peer and the allowed IPs that the
      // earlier chunks had added.
      mnl_attr_put_u32(nlh, WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
      mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, settings.private_key.size(), settings.private_key.data());
      mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, settings.listen_port);
      mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, settings.fwmark);
    }
    nlattr* peers = nest(nlh, WGDEVICE_A_PEERS);
    // The single peer sits inside the peers list as a nest of type 0.
    nlattr* one = nest(nlh, 0);
    mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, peer.public_key.size(), peer.public_key.data());
    if (first) {
      // Allowed IPs are replaced once, in the first message, so that later chunks add to that set
      // instead of replacing it.
      mnl_attr_put_u32(nlh, WGPEER_A_FLAGS, WGPEER_F_REPLACE_ALLOWEDIPS);
      if (peer.preshared_key)
        mnl_attr_put(nlh, WGPEER_A_PRESHARED_KEY, peer.preshared_key->size(), peer.preshared_key->data());
      put_endpoint(nlh, peer);
      if (peer.keepalive) mnl_attr_put_u16(nlh, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, *peer.keepalive);
    }
    const std::size_t before = next_ip;
    // The allowed-IP nest is opened only when entries remain, so a message never carries an empty
    // one.
    if (next_ip < peer.allowed_ips.size()) {
      nlattr* ips = nest(nlh, WGPEER_A_ALLOWEDIPS);
      // Fills the message until the limit is reached. The entry that did not fit starts the next
      // message.
      while (next_ip < peer.allowed_ips.size() && put_allowed_ip(nlh, limit, peer.allowed_ips[next_ip]))
        ++next_ip;
      mnl_attr_nest_end(nlh, ips);
    }
    mnl_attr_nest_end(nlh, one);
    mnl_attr_nest_end(nlh, peers);
    buf.shrink(nlh->nlmsg_len);
    messages.push_back(std::move(buf));
    // Without this check, a later pass that placed nothing would repeat forever. Any entries still
    // remaining stay out of the batch.
    if (!first && next_ip == before) break;  // a limit too small for even one entry
  }
  return messages;
}

WipedBytes get_device_message(std::uint16_t family, std::uint32_t seq, std::string_view ifname) {
  WipedBytes buf(MNL_SOCKET_BUFFER_SIZE);
  // The request uses NLM_F_DUMP without NLM_F_ACK, so the answer ends with NLMSG_DONE, where
  // first_peer stops.
  nlmsghdr* nlh = put_request(buf, family, NLM_F_DUMP, seq, WG_CMD_GET_DEVICE, WG_GENL_VERSION);
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, std::string(ifname).c_str());
  buf.shrink(nlh->nlmsg_len);
  return buf;
}

vr_core::Result<std::optional<PeerCounters>> first_peer(std::span<const std::uint8_t> dump) {
  for (const nlmsghdr* message : netlink::messages_of(dump)) {
    if (auto err = netlink::error_of(message)) return std::move(*err);
    if (message->nlmsg_type == NLMSG_DONE) break;
    // Types below NLMSG_MIN_TYPE are netlink control messages and carry no device attributes.
    if (message->nlmsg_type < NLMSG_MIN_TYPE) continue;
    std::optional<PeerCounters> found;
    for_each_genl_attr(message, [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) != WGDEVICE_A_PEERS) return true;
      // Reads only the first nested peer and stops. The outer walk then stops as well, because
      // `found` is set.
      for_each_nested(attr, [&](const nlattr* peer) {
        found = read_peer(peer);
        return false;
      });
      return !found;
    });
    if (found) return found;
  }
  // A dump with no peer gives an empty optional, not an error.
  return std::optional<PeerCounters>();
}

}  // namespace vr_tunnel::linux::wgnl
