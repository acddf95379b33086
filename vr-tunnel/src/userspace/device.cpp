#include "userspace/device.hpp"

#include "async/clock.hpp"
#include "linux/route_watch.hpp"
#include "linux/tun.hpp"
#include "log.hpp"
#include "userspace/allowed_ips.hpp"
#include "userspace/coalescer.hpp"
#include "userspace/datagram_batch.hpp"
#include "userspace/engine.hpp"
#include "userspace/loop_thread.hpp"
#include "userspace/read_batch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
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

// The device's own threads: one for the outbound task, one for the inbound and timer tasks, so
// that encryption and decryption run side by side whatever the caller's runtime is.
struct DeviceThreads {
  LoopThread outbound{"vr-wg-out"};
  LoopThread inbound{"vr-wg-in"};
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

// Datagrams received from the network in one call: enough to amortise the system calls and
// the lock, few enough that the lock is never held for long.
constexpr std::size_t kBatch = 32;
// What sealing adds to a packet at most: the data header, padding to 16 bytes and the tag.
constexpr std::size_t kSealOverhead = handshake::kDataHeaderLen + 15 + crypto::kTagLen;

// A task's abort lands in its waits, and a busy tunnel may never wait: the tasks also look
// between batches.
bool aborted(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// How long a send refused for want of a source waits before asking again whether it moved.
constexpr auto kFollowSpacing = std::chrono::milliseconds(200);

// The source address the host would send to `endpoint` from with `mark`, as a socket connected
// now gets it; none without a way there.
std::optional<asio::ip::address> preferred_source(const udp::endpoint& endpoint, std::optional<std::uint32_t> mark) {
  OwnedFd probe{::socket(endpoint.address().is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (probe.fd < 0 || set_mark(probe.fd, mark)) return std::nullopt;
  if (::connect(probe.fd, endpoint.data(), socklen_t(endpoint.size())) != 0) return std::nullopt;
  udp::endpoint source;
  socklen_t length = socklen_t(source.capacity());
  if (::getsockname(probe.fd, source.data(), &length) != 0) return std::nullopt;
  return source.address();
}

// Every change of the host's addresses and routes: the socket follows the host's source.
asio::awaitable<void> follow_routes(linux::RouteWatch watch, std::shared_ptr<Peer> peer) {
  for (;;) {
    const auto ec = co_await watch.changed();
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      VR_DEBUG("userspace wg: route changes no longer watched: {}", ec.message());
      co_return;
    }
    (void)peer->follow_source();
  }
}

asio::awaitable<void> outbound(std::shared_ptr<ProtocolState> protocol,
                               std::shared_ptr<linux::TunDevice> device,
                               std::shared_ptr<asio::posix::stream_descriptor> readable,
                               std::shared_ptr<Peer> peer) {
  ReadBatch batch(device->vnet_header());
  PacketList datagrams;
  BatchSender sender;
  const ReadBatch::Reader read = [&device](std::span<std::uint8_t> buf) { return device->read(buf); };
  const std::function<void(const SegmentList&)> send = [&](const SegmentList& packets) {
    datagrams.clear();
    {
      std::lock_guard lock(protocol->mu);
      Engine& engine = *protocol->engine;
      // Each datagram is sealed straight into its place in the list.
      for (std::size_t i = 0; i < packets.size(); ++i) {
        const std::size_t room = std::max(packets[i].size() + kSealOverhead, kHandshakeBuffer);
        Answer a = engine.encapsulate(packets[i], datagrams.room(room));
        if (a.action == Action::WriteToNetwork) datagrams.keep(a.data);
      }
    }
    peer->send(sender, datagrams);
  };
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  bool drained = false;  // the last read found the device empty
  for (;;) {
    if (drained) {
      auto [ec] = co_await readable->async_wait(asio::posix::descriptor_base::wait_read, kAwait);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        VR_DEBUG("userspace wg: device read ended: {}", ec.message());
        co_return;
      }
    } else if (aborted(cancellation)) {
      co_return;
    }
    // Whatever the device holds, up to a batch, without waiting; what was read before a
    // failure still leaves, in order.
    const int err = batch.fill(read);
    drained = err == EAGAIN || err == EWOULDBLOCK;
    const bool ended = err != 0 && !drained && err != EINTR;
    batch.deliver(send);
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
  PacketList to_network;
  Coalescer to_device(device->vnet_header());
  BatchSender sender;
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  for (;;) {
    if (aborted(cancellation)) co_return;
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
      const auto for_device = [&](const Answer& a) {
        if (to_tunnel(a.action) && allowed.permits_source(a.data)) to_device.add(a.data);
      };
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
            for_device(more);
            break;
          }
        } else {
          for_device(a);
        }
      }
    }
    peer->send(sender, to_network);
    for (std::size_t i = 0; i < to_device.size(); ++i) device->write(to_device[i]);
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
  if (::send(socket_.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    const int err = errno;
    refused(err);
    return {err, std::system_category()};
  }
  return {};
}

std::size_t Peer::send(BatchSender& batch, const PacketList& datagrams) {
  const std::size_t sent = batch.send(socket_.native_handle(), datagrams);
  if (batch.refused() != 0) refused(batch.refused());
  return sent;
}

void Peer::refused(int err) {
  // No route (ENETUNREACH), or the source address is no longer the host's (EINVAL, EADDRNOTAVAIL).
  if (err != ENETUNREACH && err != EINVAL && err != EADDRNOTAVAIL) return;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_asked_.load();
  const std::int64_t spacing = std::chrono::steady_clock::duration(kFollowSpacing).count();
  if (last != 0 && now - last < spacing) return;
  if (!last_asked_.compare_exchange_strong(last, now)) return;  // another thread asked just now
  asio::post(socket_.get_executor(), [weak = weak_from_this()] {
    if (auto peer = weak.lock()) (void)peer->follow_source();
  });
}

bool Peer::follow_source() {
  const int fd = socket_.native_handle();
  udp::endpoint source;
  socklen_t length = socklen_t(source.capacity());
  if (::getsockname(fd, source.data(), &length) != 0) return false;
  const auto current = preferred_source(endpoint_, mark_);
  if (!current || *current == source.address()) return false;
  // Only a disconnect lets the kernel choose the source again; the port goes with it.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  (void)::connect(fd, &unspecified, sizeof unspecified);
  if (::connect(fd, endpoint_.data(), socklen_t(endpoint_.size())) != 0) {
    VR_WARN("userspace wg: cannot connect the socket anew: {}", errno_text(errno));
    return false;
  }
  VR_INFO("userspace wg: the way to the endpoint now leaves from {}; the socket follows it",
          current->to_string());
  return true;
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
  // Made first, so that the descriptors registered with its loops go before it on a failure.
  auto threads = std::make_unique<DeviceThreads>();

  std::vector<vr_core::profile::Cidr> v4, v6;
  for (const auto& a : config.addresses) (a.addr.is_v4() ? v4 : v6).push_back(a);
  auto first = [](const auto& list) {
    return list.empty() ? std::nullopt : std::optional(list.front());
  };

  auto tun = linux::TunDevice::create(name, config.mtu.value_or(kDefaultMtu), first(v4), first(v6),
                                      /*offloads=*/true);
  if (!tun) co_return R(UpError::setup("tun device: " + tun.error().chain()));
  auto device = std::make_shared<linux::TunDevice>(std::move(*tun));
  // The outbound task waits on its own descriptor of the device.
  OwnedFd dup{::fcntl(device->fd(), F_DUPFD_CLOEXEC, 0)};
  if (dup.fd < 0) co_return R(UpError::setup("tun device: " + errno_text(errno)));
  boost::system::error_code ec;
  auto readable = std::make_shared<asio::posix::stream_descriptor>(threads->outbound.executor());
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
  udp::socket socket(threads->inbound.executor());
  socket.assign(v6_endpoint ? udp::v6() : udp::v4(), sock.fd, ec);
  if (ec) co_return R(UpError::setup(ec.message()));
  sock.release();
  socket.connect(endpoint, ec);
  if (ec) co_return R(UpError::setup("udp connect: " + ec.message()));
  BatchReceiver::enable_coalescing(socket.native_handle());
  BatchReceiver::enlarge_buffers(socket.native_handle());
  auto peer = std::make_shared<Peer>(std::move(socket), endpoint, mark);
  // Without it, a refused send still makes the socket follow the host's source.
  auto watch = linux::RouteWatch::open(threads->inbound.executor());
  if (!watch) VR_DEBUG("userspace wg: route changes not watched: {}", watch.error().chain());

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

  VR_DEBUG("userspace wg: {} offloads: {}", if_name, device->offloads().text());
  const auto out_ex = threads->outbound.executor();
  const auto in_ex = threads->inbound.executor();
  std::unique_ptr<UserspaceDevice> dev(
      new UserspaceDevice(if_name, protocol, device, std::move(threads)));
  dev->tasks_.push_back(vr_core::async::spawn(
      out_ex, outbound(protocol, device, std::move(readable), peer), "userspace wg outbound"));
  dev->tasks_.push_back(vr_core::async::spawn(
      in_ex, inbound(protocol, device, peer, AllowedIps(config.allowed_ips)), "userspace wg inbound"));
  dev->tasks_.push_back(vr_core::async::spawn(in_ex, timers(protocol, peer), "userspace wg timer"));
  if (watch)
    dev->tasks_.push_back(
        vr_core::async::spawn(in_ex, follow_routes(std::move(*watch), peer), "userspace wg route changes"));
  dev->threads_->outbound.start();
  dev->threads_->inbound.start();

  Bytes first_initiation;
  {
    Bytes buf(kHandshakeBuffer);
    std::lock_guard lock(protocol->mu);
    Answer a = protocol->engine->format_handshake_initiation(buf, false);
    if (a.action == Action::WriteToNetwork) first_initiation = copy_of(a);
  }
  if (!first_initiation.empty()) peer->send(first_initiation);
  peer.reset();  // the tasks' now: the socket goes with the last of them
  co_return R(std::move(dev));
}

UserspaceDevice::UserspaceDevice(std::string name, std::shared_ptr<ProtocolState> protocol,
                                 std::shared_ptr<linux::TunDevice> device,
                                 std::unique_ptr<DeviceThreads> threads)
    : threads_(std::move(threads)),
      name_(std::move(name)),
      protocol_(std::move(protocol)),
      device_(std::move(device)) {}

UserspaceDevice::~UserspaceDevice() {
  stop();
  // The tasks end on their threads and release what they hold there, before the loops go.
  threads_->outbound.join();
  threads_->inbound.join();
}

linux::TunOffloads UserspaceDevice::offloads() const { return device_->offloads(); }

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
