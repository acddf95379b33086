// The OpenVPN backend around the `openvpn` program, and its up hook. Its runtime files live in
// the runtime folder (VR_RUNTIME_DIR or /run/verrinvpn) under fixed names, which is how the
// start-up clean-up finds what a crashed run left.
#pragma once

#include "linux/host_routing.hpp"
#include "linux/openvpn_routes.hpp"
#include "linux/tunnel_routes.hpp"
#include "tunnel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vr_tunnel::linux {

namespace openvpn {
struct Running;
struct Shared;
}  // namespace openvpn

// How long an OpenVPN attempt waits for CONNECTED, for the management socket, and for openvpn
// to end after it was asked to; tests shorten them.
struct OpenvpnLimits {
  std::chrono::steady_clock::duration attempt = std::chrono::seconds(60);
  std::chrono::steady_clock::duration socket = std::chrono::seconds(5);
  std::chrono::steady_clock::duration stop = std::chrono::seconds(5);
};

// The OpenVPN backend: the `openvpn` program on the service's filtered profile plus the
// daemon's own block, steered over its management socket. Credentials travel only over that
// socket; the pushed DNS comes back through the up hook's file.
class LinuxOpenvpn final : public TunnelBackend {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Limits = OpenvpnLimits;

  // `openvpn`: the program's full path.
  explicit LinuxOpenvpn(std::string openvpn, Limits limits = {});
  ~LinuxOpenvpn() override;

  struct Paths {
    std::filesystem::path config;             // "openvpn.conf"
    std::filesystem::path management_socket;  // "openvpn-mgmt.sock"
    std::filesystem::path pid_file;           // "openvpn.pid"
    std::filesystem::path working_dir;        // "openvpn-wd": openvpn's working folder, empty
  };

  // The runtime files in the runtime folder, read from the environment on every call.
  static Paths paths();

  // Ends an openvpn left by an earlier run and removes its files. The process named by the pid
  // file gets SIGTERM only when its command line is exactly ours (a program named "openvpn",
  // "--config" and this runtime folder's "openvpn.conf"): after a reboot or pid reuse that
  // number may belong to an editor or another VPN's openvpn. The process is pinned by a pidfd
  // before its command line is read and signalled through it, so the check and the signal
  // concern the same process. No wait for it to end. Then undoes the route changes the run
  // recorded beside the device (openvpn_routes.hpp) and removes the configuration, the
  // management socket, the pid file, "openvpn-up.json", the routes' record and the working
  // folder, each ignoring errors. Never fails; logs INFO "stopped stale openvpn (pid {})" when it signals.
  static boost::asio::awaitable<void> kill_stale();

  std::string_view name() const override;
  Protocol protocol() const override;
  // The profile's first port, then, after a Timeout only, the fallback's; the UpInfo names the port
  // and transport of the server openvpn connected to, as it told over its management socket (the
  // profile's first remote, or the fallback's, when it did not); afterwards the judgement
  // of the host's routing (keep_host_covered: a Setup failure naming what of IPv4 leaves outside
  // the tunnel, or the IPv6 block), and the DNS servers the server pushed: a Setup failure
  // "dns: {}" when they cannot be set, each after a down.
  boost::asio::awaitable<UpResult> up(const TunnelConfig& config, ProgressSender progress) override;
  // Reverts DNS, ends openvpn, lifts the IPv6 block, deletes "vrovpn0", undoes what openvpn
  // changed beside its device and did not undo itself (a killed openvpn leaves its server's host
  // route, and without def1 the host without its default route), and removes the hook file, the
  // configuration and the working folder. Always succeeds.
  boost::asio::awaitable<vr_core::Result<void>> down() override;
  // Down when openvpn has exited or reported its end, NetworkLost while it reconnects (the
  // device, its routes and DNS stay meanwhile: persist-tun), and while the server has no way
  // outside the tunnel; first puts back the way to the server that a change of the outside
  // network took (a link bounced, a new lease). Restores what is missing of the IPv6
  // block. Once connected again on a re-created "vrovpn0" (a restart persist-tun does not cover),
  // sets the pushed DNS on the new link. While connected, keeps "vrovpn0" up with the addresses
  // and routes openvpn set on it, putting back what is missing, then judges the host's routing
  // (IPv4 leaving outside while all of the tunnel's IPv4 routes stand ends it first, before any
  // command of the look); Down "interface gone" when the device was deleted, "cannot restore routes: {}", or the
  // judgement's "IPv4|IPv6 leaves outside the tunnel: {prefixes}". A Down whose cause openvpn's
  // own exit, coming within a moment, explains is "openvpn exited ({})".
  boost::asio::awaitable<Health> health() override;
  // vrovpn0's byte counters; no handshake figure.
  boost::asio::awaitable<std::optional<Stats>> stats() override;

 private:
  // One profile on one port: configuration, process, management connection, credentials, and
  // the wait for CONNECTED. From the moment the connection stands, `running_` holds the process,
  // also when the attempt then fails.
  boost::asio::awaitable<vr_core::Result<void, UpError>> attempt(std::string_view profile,
                                                                 const OpenvpnSettings& settings,
                                                                 Duration limit);
  // Asks openvpn to exit, kills it after the stop limit, and removes the socket and pid files.
  boost::asio::awaitable<void> stop_process();
  // Adds the routes openvpn has added beside its device since the bring-up began, and the
  // default routes it replaced, to `routes_` and records them.
  boost::asio::awaitable<void> note_routes();
  // Remembers the addresses and routes openvpn set on "vrovpn0" in `tunnel_link_`, for health
  // to keep; a link found down is set up first, so that its addresses and kernel routes count.
  boost::asio::awaitable<void> keep_tunnel_routes();
  // Judges the host's routing: IPv4 that leaves outside the tunnel fails at once; IPv6 that does
  // turns the IPv6 block on (or puts back what is missing of it), after which none may. The
  // error names the prefixes.
  boost::asio::awaitable<vr_core::Result<void>> keep_host_covered();
  boost::asio::awaitable<vr_core::Result<host_routing::Leaks>> leaks_now();
  // What may leave outside the tunnel: the server openvpn is connected to.
  host_routing::Context leak_context() const;
  // "IPv4 leaves outside the tunnel: {prefixes}" when it does while "vrovpn0" is up with every
  // IPv4 route openvpn set on it, by one reading of the host's routing and no command; none
  // otherwise, and when the routing cannot be read (the rest of the look then sees to it).
  boost::asio::awaitable<std::optional<std::string>> leaving_past_the_tunnel();
  // When a reconnect re-created "vrovpn0" (a new index), sets the pushed DNS again on the new
  // link and notes the routes openvpn added beside it and through it.
  boost::asio::awaitable<void> follow_new_link();
  // Puts back the way to the server outside the tunnel when a change of the outside network
  // took it (openvpn_routes::renew_server_routes), noting what it added for down; false when
  // the server has none for now (a WARN when that begins).
  boost::asio::awaitable<bool> keep_way_to_server();
  // The pushed DNS servers the tunnel carries, or the public resolvers (dns_choice.hpp).
  boost::asio::awaitable<std::vector<vr_core::profile::IpAddr>> choose_dns();
  // `down`, or openvpn's exit when it comes within a moment (an openvpn that dies takes its
  // device and management connection along just before its exit is reaped); `down` at once
  // while both still stand.
  boost::asio::awaitable<Health> down_unless_exited(Health down);

  std::string openvpn_;
  Limits limits_;
  std::unique_ptr<openvpn::Running> running_;
  bool dns_set_ = false;
  std::vector<vr_core::profile::IpAddr> dns_servers_;  // the servers given to the host's resolver
  bool ipv6_blocked_ = false;  // the tunnel does not take all of IPv6: it is blocked until down
  std::optional<std::uint32_t> link_;        // vrovpn0's index when last seen connected
  openvpn_routes::Routes routes_before_;     // the host routes when the bring-up began
  openvpn_routes::Routes routes_;            // openvpn's routes beside its device, for down
  tunnel_routes::Link tunnel_link_;          // what openvpn set on its device, for health
  std::vector<host_routing::Route> host_before_;  // the host's routes when the bring-up began
  bool stranded_ = false;  // a server had no way outside the tunnel at the last look
};

namespace openvpn {

// Creates `dir` with its missing parents and leaves it of mode 0700 exactly, whatever the umask
// or the mode it had; an existing one must be a folder, not a symbolic link, and belong to this
// user.
vr_core::Result<void> prepare_runtime_dir(const std::filesystem::path& dir);

// Replaces whatever is at `dir` with a new empty folder of mode 0700.
vr_core::Result<void> make_empty_private_dir(const std::filesystem::path& dir);

// Replaces `path` with a new file of mode 0600 holding `bytes`, on the blocking pool.
boost::asio::awaitable<vr_core::Result<void>> write_private(std::filesystem::path path, std::string bytes);

// The up hook: the pushed options of the environment into "openvpn-up.json" in the runtime
// folder. Logs nothing.
vr_core::Result<void> run_up_hook();

// `verrinvpnd hook-ovpn-up`: runs the hook; on failure prints "verrinvpnd hook-ovpn-up: {}" and
// gives 1, else 0.
int up_hook_main();

// The command openvpn runs as its up script: this program and "hook-ovpn-up". The program is
// the path it was started from while that file is still this program, else /proc/PID/exe, which
// stays valid while the process lives, also once an upgrade renamed a new file over the old one.
// openvpn splits the command into words, so the path stands in double quotes, `"` and `\`
// escaped by a backslash.
std::string up_command();

}  // namespace openvpn
}  // namespace vr_tunnel::linux
