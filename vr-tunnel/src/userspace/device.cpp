#include "userspace/device.hpp"

#include "async/clock.hpp"
#include "linux/tun.hpp"
#include "log.hpp"
#include "userspace/allowed_ips.hpp"
#include "userspace/datagram_batch.hpp"
#include "userspace/engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vr_tunnel::userspace {

namespace {
constexpr std::string_view kLogTarget = "vr_tunnel::userspace";
}

namespace asio = boost::asio;
using asio::ip::udp;

struct ProtocolState {
  std::mutex mu;
  std::unique_ptr<Engine> engine;
};

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// A descriptor that is closed unless handed on.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

Bytes copy_of(const Answer& a) { return Bytes(a.data.begin(), a.data.end()); }

bool to_tunnel(Action a) { return a == Action::WriteToTunnelV4 || a == Action::WriteToTunnelV6; }

// Packets read from the device before they go to the engine in one batch, and datagrams
// received from the network in one call: enough to amortise the system calls and the lock, few
// enough that the lock is never held for long.
constexpr std::size_t kBatch = 32;

asio::awaitable<void> outbound(std::shared_ptr<ProtocolState> protocol,
                               std::shared_ptr<linux::TunDevice> device,
                               std::shared_ptr<asio::posix::stream_descriptor> readable,
                               std::shared_ptr<Peer> peer) {
  const std::unique_ptr<std::uint8_t[]> packets(new std::uint8_t[kBatch * kTunReadBuffer]);
  std::array<std::size_t, kBatch> lengths{};
  Bytes out(kEncapBuffer);
  PacketList datagrams;
  BatchSender sender;
  bool drained = false;  // the last read found the device empty
  for (;;) {
    if (drained) {
      auto [ec] = co_await readable->async_wait(asio::posix::descriptor_base::wait_read, kAwait);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        VR_DEBUG("userspace wg: device read ended: {}", ec.message());
        co_return;
      }
      drained = false;
    }
    // Whatever the device holds, up to a batch, without waiting.
    std::size_t n = 0;
    int err = 0;
    while (n < kBatch) {
      const ssize_t got = device->read({packets.get() + n * kTunReadBuffer, kTunReadBuffer});
      if (got < 0) {
        err = errno;
        break;
      }
      lengths[n++] = std::size_t(got);
    }
    drained = err == EAGAIN || err == EWOULDBLOCK;
    const bool ended = err != 0 && !drained && err != EINTR;
    datagrams.clear();
    if (n > 0) {
      std::lock_guard lock(protocol->mu);
      Engine& engine = *protocol->engine;
      for (std::size_t i = 0; i < n; ++i) {
        Answer a = engine.encapsulate({packets.get() + i * kTunReadBuffer, lengths[i]}, out);
        if (a.action == Action::WriteToNetwork) datagrams.push(a.data);
      }
    }
    peer->send(sender, datagrams);
    if (ended) {
      VR_DEBUG("userspace wg: device read ended: {}", errno_text(err));
      co_return;
    }
  }
}

asio::awaitable<void> inbound(std::shared_ptr<ProtocolState> protocol,
                              std::shared_ptr<linux::TunDevice> device, std::shared_ptr<Peer> peer,
                              AllowedIps allowed) {
  BatchReceiver received(kBatch, kUdpRecvBuffer);
  Bytes out(kDecapBuffer);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  PacketList to_network, to_device;
  BatchSender sender;
  for (;;) {
    auto count = co_await peer->recv(received);
    if (!count) {
      if (count.error() == asio::error::operation_aborted) co_return;
      VR_TRACE("userspace wg: udp recv: {}", count.error().message());
      pause.expires_after(kRecvErrorPause);
      auto [ec] = co_await pause.async_wait(kAwait);
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    to_network.clear();
    to_device.clear();
    {
      std::lock_guard lock(protocol->mu);
      Engine& engine = *protocol->engine;
      for (std::size_t i = 0; i < *count; ++i) {
        Answer a = engine.decapsulate(received[i], out);
        if (a.action == Action::WriteToNetwork) {
          to_network.push(a.data);
          // Handshake answers may release queued packets, and a packet for the device last.
          for (;;) {
            Answer more = engine.decapsulate({}, out);
            if (more.action == Action::WriteToNetwork) {
              to_network.push(more.data);
              continue;
            }
            if (to_tunnel(more.action)) to_device.push(more.data);
            break;
          }
        } else if (to_tunnel(a.action)) {
          to_device.push(a.data);
        }
      }
    }
    peer->send(sender, to_network);
    for (std::size_t i = 0; i < to_device.size(); ++i)
      if (allowed.permits_source(to_device[i])) device->write(to_device[i]);
  }
}

asio::awaitable<void> timers(std::shared_ptr<ProtocolState> protocol, std::shared_ptr<Peer> peer) {
  Bytes out(kTimerBuffer);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Deadlines step by the period from the first tick, so late ticks catch up back to back.
    tick.expires_at(next);
    auto [ec] = co_await tick.async_wait(kAwait);
    if (ec == asio::error::operation_aborted) co_return;
    next += kTimerPeriod;
    Bytes datagram;
    {
      std::lock_guard lock(protocol->mu);
      Answer a = protocol->engine->update_timers(out);
      if (a.action == Action::WriteToNetwork) datagram = copy_of(a);
    }
    if (!datagram.empty()) peer->send(datagram);
  }
}

}  // namespace

std::uint32_t rand_index(const char* source) {
  std::uint8_t bytes[4];
  std::size_t got = 0;
  const int fd = ::open(source, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (got < sizeof bytes) {
      const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += std::size_t(n);
    }
    ::close(fd);
  }
  if (got == sizeof bytes) {
    std::uint32_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v >> 8;
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::uint32_t(nanos % 1'000'000'000);
}

std::error_code set_mark(int socket_fd, std::optional<std::uint32_t> mark) {
  if (!mark) return {};
  const std::uint32_t value = *mark;
  if (::setsockopt(socket_fd, SOL_SOCKET, SO_MARK, &value, sizeof value) < 0)
    return {errno, std::system_category()};
  return {};
}

std::error_code Peer::send(std::span<const std::uint8_t> datagram) {
  if (::send(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
    return {errno, std::system_category()};
  return {};
}

std::size_t Peer::send(BatchSender& batch, const PacketList& datagrams) {
  return batch.send(socket_.native_handle(), datagrams);
}

asio::awaitable<boost::system::result<std::size_t>> Peer::recv(BatchReceiver& batch) {
  for (;;) {
    const long n = batch.receive(socket_.native_handle());
    if (n > 0) co_return std::size_t(n);
    const int err = int(-n);
    if (err != EAGAIN && err != EWOULDBLOCK)
      co_return boost::system::error_code(err, boost::system::system_category());
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, kAwait);
    if (ec) co_return ec;
  }
}

asio::awaitable<vr_core::Result<std::unique_ptr<UserspaceDevice>, UpError>> UserspaceDevice::start(
    const vr_core::profile::WgConfig& config, udp::endpoint endpoint, std::string_view name,
    std::optional<std::uint32_t> mark) {
  using R = vr_core::Result<std::unique_ptr<UserspaceDevice>, UpError>;
  const auto ex = co_await asio::this_coro::executor;

  std::vector<vr_core::profile::Cidr> v4, v6;
  for (const auto& a : config.addresses) (a.addr.is_v4() ? v4 : v6).push_back(a);
  auto first = [](const auto& list) {
    return list.empty() ? std::nullopt : std::optional(list.front());
  };

  auto tun = linux::TunDevice::create(name, config.mtu.value_or(kDefaultMtu), first(v4), first(v6));
  if (!tun) co_return R(UpError::setup("tun device: " + tun.error().chain()));
  auto device = std::make_shared<linux::TunDevice>(std::move(*tun));
  // The outbound task waits on its own descriptor of the device.
  OwnedFd dup{::fcntl(device->fd(), F_DUPFD_CLOEXEC, 0)};
  if (dup.fd < 0) co_return R(UpError::setup("tun device: " + errno_text(errno)));
  boost::system::error_code ec;
  auto readable = std::make_shared<asio::posix::stream_descriptor>(ex);
  readable->assign(dup.fd, ec);
  if (ec) co_return R(UpError::setup("tun device: " + ec.message()));
  dup.release();

  for (std::size_t i = 1; i < v4.size(); ++i)
    if (auto err = device->add_ipv4(v4[i])) co_return R(UpError::setup("address: " + err->chain()));

  auto reported = device->name();
  std::string if_name = reported ? *reported : std::string(name);

  const bool v6_endpoint = endpoint.address().is_v6();
  OwnedFd sock{::socket(v6_endpoint ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) co_return R(UpError::setup("udp bind: " + errno_text(errno)));
  const udp::endpoint any(v6_endpoint ? udp::v6() : udp::v4(), 0);
  if (::bind(sock.fd, any.data(), socklen_t(any.size())) < 0)
    co_return R(UpError::setup("udp bind: " + errno_text(errno)));
  if (auto err = set_mark(sock.fd, mark)) co_return R(UpError::setup("SO_MARK: " + err.message()));
  const int flags = ::fcntl(sock.fd, F_GETFL);
  if (flags < 0 || ::fcntl(sock.fd, F_SETFL, flags | O_NONBLOCK) < 0)
    co_return R(UpError::setup(errno_text(errno)));
  udp::socket socket(ex);
  socket.assign(v6_endpoint ? udp::v6() : udp::v4(), sock.fd, ec);
  if (ec) co_return R(UpError::setup(ec.message()));
  sock.release();
  socket.connect(endpoint, ec);
  if (ec) co_return R(UpError::setup("udp connect: " + ec.message()));
  BatchReceiver::enable_coalescing(socket.native_handle());
  auto peer = std::make_shared<Peer>(std::move(socket), endpoint);

  EngineConfig ec_config;
  std::memcpy(ec_config.private_key.data(), config.private_key.bytes().data(), crypto::kKeyLen);
  std::memcpy(ec_config.peer_public.data(), config.peer_public_key.bytes().data(), crypto::kKeyLen);
  if (config.preshared_key) {
    ec_config.preshared.emplace();
    std::memcpy(ec_config.preshared->data(), config.preshared_key->bytes().data(), crypto::kKeyLen);
  }
  ec_config.persistent_keepalive = config.keepalive;
  ec_config.index = rand_index();
  auto engine = Engine::create(ec_config, vr_core::async::real_clock());
  // Not among the usual steps: a peer key the engine cannot use (a low-order point).
  if (!engine) co_return R(UpError::setup("engine: " + engine.error().chain()));
  auto protocol = std::make_shared<ProtocolState>();
  protocol->engine = std::move(*engine);

  std::unique_ptr<UserspaceDevice> dev(new UserspaceDevice(if_name, protocol, device));
  dev->tasks_.push_back(vr_core::async::spawn(ex, outbound(protocol, device, readable, peer),
                                              "userspace wg outbound"));
  dev->tasks_.push_back(vr_core::async::spawn(
      ex, inbound(protocol, device, peer, AllowedIps(config.allowed_ips)), "userspace wg inbound"));
  dev->tasks_.push_back(vr_core::async::spawn(ex, timers(protocol, peer), "userspace wg timer"));

  Bytes first_initiation;
  {
    Bytes buf(kHandshakeBuffer);
    std::lock_guard lock(protocol->mu);
    Answer a = protocol->engine->format_handshake_initiation(buf, false);
    if (a.action == Action::WriteToNetwork) first_initiation = copy_of(a);
  }
  if (!first_initiation.empty()) peer->send(first_initiation);
  co_return R(std::move(dev));
}

UserspaceDevice::~UserspaceDevice() { stop(); }

void UserspaceDevice::stop() {
  auto tasks = std::exchange(tasks_, {});
  for (const auto& t : tasks) t.abort();
}

Stats UserspaceDevice::stats() const {
  std::lock_guard lock(protocol_->mu);
  const EngineStats s = protocol_->engine->stats();
  Stats out;
  if (s.since_handshake) {
    out.handshake = true;
    out.handshake_age_secs =
        std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(*s.since_handshake).count());
  }
  out.rx_bytes = s.rx_bytes;
  out.tx_bytes = s.tx_bytes;
  return out;
}

}  // namespace vr_tunnel::userspace
