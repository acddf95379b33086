/*
 * Holds the out-of-line parts of the tunnel interfaces: error display text, the factory's default
 * answers and the Linux platform factory.
 */
#include "tunnel.hpp"

#include "linux/factory.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vr_tunnel {

std::string UpError::display() const {
  switch (kind_) {
    case Kind::Handshake:
      return fmt::format("handshake failed: {}", text_);
    case Kind::Timeout:
      return fmt::format("timed out: {}", text_);
    case Kind::NoData:
      return "no data after handshake";
    case Kind::Setup:
      return fmt::format("setup failed: {}", text_);
    case Kind::Cancelled:
      return "cancelled";
  }
  // Reached only when kind_ holds a value outside the enum.
  return "cancelled";
}

// The source location is ignored; only the display text is kept.
void throw_exception_from_error(const UpError& e, const boost::source_location&) {
  throw std::runtime_error(e.display());
}

// The default assumes no other DNS configuration overrides the tunnel's.
boost::asio::awaitable<bool> BackendFactory::dns_elsewhere() const { co_return false; }

boost::asio::awaitable<std::vector<std::string>> BackendFactory::leftovers() const {
  co_return std::vector<std::string>{};
}

std::unique_ptr<BackendFactory> platform_factory() {
  return std::make_unique<linux::LinuxFactory>(linux::LinuxFactory::from_environment());
}

}  // namespace vr_tunnel
