// The running userspace WireGuard tunnel: a TUN device, a UDP socket connected to the server
// and the protocol engine, joined by three tasks (outbound: device to network; inbound:
// network to device; timer: the engine's timers every 250 ms), and a fourth that makes the
// socket follow the host's addresses and routes as they change. The engine sits behind one
// mutex held only around engine calls; what it produces is copied out and sent afterwards.
// Packets move in batches, in arrival order: the outbound task reads the device until it is
// empty (up to a batch), the inbound task takes every datagram waiting on the socket in one
// call; each batch passes the engine under one hold of the mutex and leaves in as few system
// calls as the system allows. Each task's buffers are made once, when it starts.
//
// The device runs on two threads of its own, started with it and joined when it is dropped: the
// outbound task on one, the inbound, timer and route tasks on the other; idle, both sleep. Where the
// kernel grants TUN offloads, one read returns a whole TCP (or UDP) train, split into packets of
// the tunnel's MTU before encryption, and consecutive TCP segments of one flow leave decryption
// as one write; the packets on the wire are the same either way.
#pragma once

#include "async/task.hpp"
#include "profile.hpp"
#include "result.hpp"
#include "tunnel.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vr_tunnel::linux {
class TunDevice;
struct TunOffloads;
}

namespace vr_tunnel::userspace {

constexpr std::string_view kInterfaceName = "vrwg0";
constexpr std::uint32_t kDefaultMtu = 1420;
constexpr std::uint32_t kFirewallMark = 51820;
constexpr std::size_t kUdpRecvBuffer = 65536;
constexpr std::size_t kDecapBuffer = 65536;
constexpr std::size_t kTimerBuffer = 256;
constexpr std::size_t kHandshakeBuffer = 256;
constexpr auto kTimerPeriod = std::chrono::milliseconds(250);
constexpr auto kRecvErrorPause = std::chrono::milliseconds(50);

// The engine's session index: 4 bytes of `source` (normally /dev/urandom) in machine order
// shifted right by 8; when they cannot be read, the sub-second nanoseconds of the wall clock.
std::uint32_t rand_index(const char* source = "/dev/urandom");

// SO_MARK on the socket when a mark is given; the system's error, or none.
std::error_code set_mark(int socket_fd, std::optional<std::uint32_t> mark);

class BatchReceiver;
class BatchSender;
class PacketList;

// The server's side: the connected UDP socket, whose source address follows the host's (a
// connected socket keeps the source it was connected with, also once the host lost that
// address). Shared by the tasks; the socket's executor is the receiving task's.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // `mark`: the socket's, which the way to the endpoint is judged with.
  Peer(boost::asio::ip::udp::socket socket, boost::asio::ip::udp::endpoint endpoint,
       std::optional<std::uint32_t> mark = std::nullopt)
      : socket_(std::move(socket)), endpoint_(endpoint), mark_(mark) {}

  // One datagram to the endpoint, without waiting; callers disregard the result.
  std::error_code send(std::span<const std::uint8_t> datagram);
  // Every datagram of the list in order, without waiting (see `BatchSender::send`); the number
  // sent, which callers disregard. `batch` is the calling task's own.
  std::size_t send(BatchSender& batch, const PacketList& datagrams);
  // Waits for datagrams from the endpoint and takes all that are waiting, up to the batch's
  // size, into `batch`; their number. Only one task receives.
  boost::asio::awaitable<boost::system::result<std::size_t>> recv(BatchReceiver& batch);
  const boost::asio::ip::udp::endpoint& endpoint() const { return endpoint_; }

  // When the host would now send to the endpoint from another address than the socket's source
  // (its address went, its default route moved to another link), connects the socket anew, so
  // that its source is the current one (and its port a new one); true when it did. Without a
  // way to the endpoint at all, nothing changes. Only on the socket's executor. A send refused
  // as if the source were gone (ENETUNREACH, EINVAL, EADDRNOTAVAIL) asks for this there itself,
  // at most once per 200 ms.
  bool follow_source();

 private:
  void refused(int err);

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint endpoint_;
  std::optional<std::uint32_t> mark_;
  std::atomic<std::int64_t> last_asked_{0};  // steady clock, in its ticks; 0 before the first
};

struct ProtocolState;
struct DeviceThreads;

class UserspaceDevice {
 public:
  // Creates the TUN device `name` with the profile's addresses and MTU, the UDP socket with
  // `mark`, connected to `endpoint`, and the engine; starts the tasks and sends the
  // first handshake initiation. The link is left down. A failure releases everything made so
  // far; its set-up error's text names the step ("tun device: ...", "address: ...", "udp bind: ...",
  // "SO_MARK: ...", "udp connect: ...").
  static boost::asio::awaitable<vr_core::Result<std::unique_ptr<UserspaceDevice>, UpError>> start(
      const vr_core::profile::WgConfig& config, boost::asio::ip::udp::endpoint endpoint,
      std::string_view name = kInterfaceName,
      std::optional<std::uint32_t> mark = kFirewallMark);

  ~UserspaceDevice();  // stops first, then waits for the tasks to end
  UserspaceDevice(const UserspaceDevice&) = delete;
  UserspaceDevice& operator=(const UserspaceDevice&) = delete;

  const std::string& name() const { return name_; }
  // The TUN offloads the kernel granted.
  linux::TunOffloads offloads() const;
  // The engine's counters; the handshake age in whole seconds.
  Stats stats() const;
  // Asks the tasks to end without waiting for them; again does nothing.
  void stop();

 private:
  UserspaceDevice(std::string name, std::shared_ptr<ProtocolState> protocol,
                  std::shared_ptr<linux::TunDevice> device, std::unique_ptr<DeviceThreads> threads);

  std::unique_ptr<DeviceThreads> threads_;  // first: it outlives everything its tasks use
  std::vector<vr_core::async::TaskHandle> tasks_;  // outbound, inbound, timer, route changes
  std::string name_;
  std::shared_ptr<ProtocolState> protocol_;
  std::shared_ptr<linux::TunDevice> device_;
};

}  // namespace vr_tunnel::userspace
