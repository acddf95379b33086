// vr-wg-device: brings up `UserspaceDevice` on a TUN device with the given keys and keeps it
// running until SIGTERM or SIGINT. A tool for measuring the engine (tools/wg-throughput), not
// part of the product. Run it inside the network namespace it is meant for.
//
//   vr-wg-device --private-key FILE --peer-public BASE64 --endpoint IP:PORT
//                --address CIDR... --allowed CIDR... [--name vrwg0] [--mtu N] [--threads N]
//                [--keepalive SECONDS]
//
// The device runs on its own two threads, as in the daemon; --threads sizes the loop that
// starts it and waits for the signal (default: one per core). Prints "up NAME" once the device
// exists, then "offloads LIST" with the TUN offloads the kernel granted ("tcp udp", "tcp" or
// "none"); setting the link up and routing are the caller's. Exit status 2 for a usage error,
// 1 for a failed start.
#include "linux/tun.hpp"
#include "log.hpp"
#include "profile.hpp"
#include "userspace/device.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using vr_core::profile::Cidr;
using vr_core::profile::Key32;
using vr_core::profile::WgConfig;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "vr-wg-device: %s\n"
               "usage: vr-wg-device --private-key FILE --peer-public BASE64 --endpoint IP:PORT\n"
               "                    --address CIDR... --allowed CIDR... [--name NAME] [--mtu N]\n"
               "                    [--threads N] [--keepalive SECONDS]\n",
               why.c_str());
  std::exit(2);
}

Key32 key_or_exit(std::string text, const std::string& what) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  auto k = Key32::from_base64(text);
  if (!k) usage(what + ": " + k.error());
  return std::move(*k);
}

Cidr cidr_or_exit(const std::string& text) {
  auto c = Cidr::from_str(text);
  if (!c) usage(c.error());
  return *c;
}

unsigned number_or_exit(const std::string& text, const std::string& what) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used);
    if (used == text.size() && v > 0 && v <= 65535) return unsigned(v);
  } catch (const std::exception&) {
  }
  usage(what + " `" + text + "` is not a number from 1 to 65535");
}

struct Options {
  std::string private_key_file, peer_public, endpoint, name{vr_tunnel::userspace::kInterfaceName};
  std::vector<std::string> addresses, allowed;
  std::optional<std::uint32_t> mtu;
  std::optional<std::uint16_t> keepalive;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--private-key") o.private_key_file = value;
    else if (flag == "--peer-public") o.peer_public = value;
    else if (flag == "--endpoint") o.endpoint = value;
    else if (flag == "--address") o.addresses.push_back(value);
    else if (flag == "--allowed") o.allowed.push_back(value);
    else if (flag == "--name") o.name = value;
    else if (flag == "--mtu") o.mtu = number_or_exit(value, "--mtu");
    else if (flag == "--threads") o.threads = number_or_exit(value, "--threads");
    else if (flag == "--keepalive") o.keepalive = std::uint16_t(number_or_exit(value, "--keepalive"));
    else usage("unknown option " + flag);
  }
  if (o.private_key_file.empty() || o.peer_public.empty() || o.endpoint.empty() ||
      o.addresses.empty() || o.allowed.empty())
    usage("--private-key, --peer-public, --endpoint, --address and --allowed are required");
  return o;
}

// Warnings and errors of the engine go to standard error.
class StderrLogger final : public vr_core::log::Logger {
 public:
  bool enabled(vr_core::log::Level level, std::string_view) const override {
    return level <= vr_core::log::Level::Warn;
  }
  void write(vr_core::log::Level, std::string_view target, std::string_view message) override {
    std::fprintf(stderr, "%.*s: %.*s\n", int(target.size()), target.data(), int(message.size()),
                 message.data());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::ifstream key_file(o.private_key_file);
  if (!key_file) usage("cannot read " + o.private_key_file);
  const std::string private_text{std::istreambuf_iterator<char>(key_file), {}};

  auto split = vr_core::profile::split_endpoint(o.endpoint);
  if (!split) usage(split.error());
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(split->first, ec);
  if (ec) usage("--endpoint needs an IP address, not `" + split->first + "`");

  WgConfig config{key_or_exit(private_text, "--private-key"), {}, {}, o.mtu,
                  key_or_exit(o.peer_public, "--peer-public"), std::nullopt, split->first,
                  split->second, {}, o.keepalive};
  for (const auto& a : o.addresses) config.addresses.push_back(cidr_or_exit(a));
  for (const auto& a : o.allowed) config.allowed_ips.push_back(cidr_or_exit(a));
  vr_core::log::install(std::make_shared<StderrLogger>());

  asio::io_context io(int(o.threads));
  asio::signal_set signals(io, SIGTERM, SIGINT);
  auto started = asio::co_spawn(
      io, vr_tunnel::userspace::UserspaceDevice::start(config, {ip, split->second}, o.name),
      asio::use_future);
  // The device's tasks run on threads of its own: this loop only waits for the signal.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < o.threads; ++i) workers.emplace_back([&io] { io.run(); });

  auto device = started.get();
  if (!device) {
    std::fprintf(stderr, "vr-wg-device: %s\n", device.error().display().c_str());
    io.stop();
    for (auto& t : workers) t.join();
    return 1;
  }
  std::printf("up %s\noffloads %s\n", (*device)->name().c_str(),
              (*device)->offloads().text().c_str());
  std::fflush(stdout);

  signals.async_wait([&](const boost::system::error_code&, int) {
    (*device)->stop();
    work.reset();
    io.stop();
  });
  for (auto& t : workers) t.join();
  return 0;
}
