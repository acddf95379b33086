#include "linux/ikev2.hpp"

#include "linux/net.hpp"
#include "settings.hpp"

#include <sys/stat.h>

#include <system_error>

namespace vr_tunnel::linux {

namespace asio = boost::asio;

namespace {

// Nothing to unload from while this build has no VICI client.
class NoUnload final : public Ikev2Unload {
 public:
  asio::awaitable<void> unload() const override { co_return; }
};

}  // namespace

std::optional<std::filesystem::path> ikev2::vici_socket() {
  for (const char* candidate : {"/run/charon.vici", "/var/run/charon.vici", "/run/strongswan/charon.vici"}) {
    struct stat st {};
    if (::stat(candidate, &st) == 0) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

std::shared_ptr<const Ikev2Unload> charon_unload() { return std::make_shared<NoUnload>(); }

asio::awaitable<void> LinuxIkev2::cleanup_stale(const Ikev2Unload& unload) {
  if (ikev2::vici_socket()) co_await unload.unload();
  co_await net::delete_link("vrike0");
  std::error_code ignored;
  std::filesystem::remove(vr_core::settings::daemon_runtime_dir() / "ikev2-resolv.conf", ignored);
}

}  // namespace vr_tunnel::linux
