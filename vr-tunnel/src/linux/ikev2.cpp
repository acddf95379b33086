#include "linux/ikev2.hpp"

#include "async/clock.hpp"
#include "async/race.hpp"
#include "linux/dns.hpp"
#include "linux/dns_choice.hpp"
#include "linux/ikev2_identity.hpp"
#include "linux/ikev2_selectors.hpp"
#include "linux/net.hpp"
#include "log.hpp"
#include "resolv.hpp"
#include "settings.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace vr_tunnel::linux {

namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::ikev2";

using namespace std::chrono_literals;
using vici::Msg;

constexpr std::array<const char*, 3> kSocketCandidates = {"/run/charon.vici", "/var/run/charon.vici",
                                                          "/run/strongswan/charon.vici"};
constexpr std::array<const char*, 2> kCaBundles = {"/etc/ssl/certs/ca-certificates.crt",
                                                   "/etc/pki/tls/certs/ca-bundle.crt"};
constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

// Per-operation limits of the VICI connection.
constexpr auto kUpLimit = 25s;
constexpr auto kDownLimit = 6s;
constexpr auto kCheckLimit = 5s;
constexpr auto kConnectLimit = 3s;
// The look at the end of a stop, which a forced one must fit into the unit's stop timeout.
constexpr auto kLookLimit = 1500ms;

// The three commands of an unload share one deadline, so that down ends within the 10 s the
// manager gives a tunnel to stop, DNS, routing and the link included: 6 s for the first at most,
// what is left for the others, and never less than the floor, which is ample to reach charon's
// socket. A charon stuck on every command costs 8.5 s; one slow only on "terminate", 6 s.
constexpr auto kUnloadBudget = 8s;
constexpr auto kUnloadFloor = 500ms;

// "noblock" makes charon leave out an SA that one of its threads holds, as it does for a moment
// after answering "initiate" and around each exchange: an SA missing from the answer is asked
// for again before it counts as gone.
constexpr int kSaAsks = 5;
constexpr auto kSaPause = 100ms;

// An exchange of ours that the server leaves unanswered this long (charon retransmits after 4 s
// and 11.2 s; it sends its liveness check after 10 s without a packet from the server) means the
// server is gone: charon itself would go on retransmitting for about three minutes.
constexpr auto kUnansweredLimit = 10s;

// The pushed DNS servers: charon writes them once the SA is up, so a few short reads.
constexpr int kDnsReads = 15;
constexpr auto kDnsPause = 200ms;

std::filesystem::path resolv_file() { return vr_core::settings::daemon_runtime_dir() / ikev2::kResolvFile; }

void remove_resolv_file() {
  std::error_code ignored;
  std::filesystem::remove(resolv_file(), ignored);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Unsigned decimal with one optional "+"; anything else counts as 0.
std::uint64_t counter(const Msg& child, std::string_view key) {
  const auto text = child.str(key);
  if (!text) return 0;
  return vr_core::text::parse_decimal(*text, UINT64_MAX).value_or(0);
}

std::string listed(const std::vector<std::string>& items) { return "[" + vr_core::text::join(items, ", ") + "]"; }

std::string describe(const vr_core::Result<std::optional<ikev2::SaSummary>>& sa) {
  if (!sa) return sa.error().message();
  if (!*sa) return "no IKE SA named verrinvpn";
  const auto& s = **sa;
  std::string children;
  for (const auto& c : s.children) children += (children.empty() ? "" : ", ") + vr_core::text::debug_quoted(c);
  return fmt::format("state {}, children [{}], bytes in {} out {}", vr_core::text::debug_quoted(s.state), children,
                     s.bytes_in, s.bytes_out);
}

// The strings of a list under `key` of `msg`, appended to `out`.
void append_list(const Msg& msg, std::string_view key, std::vector<std::string>& out) {
  if (const auto* entry = msg.find(key)) {
    if (const auto* items = std::get_if<vici::List>(&entry->value)) out.insert(out.end(), items->begin(), items->end());
  }
}

// Whether charon's rule that sends unmarked traffic to its table 220 is there. charon adds it
// only when it starts: without it no route of an SA is used and everything leaves in plain.
boost::asio::awaitable<vr_core::Result<bool>> table_220_rule_present() {
  std::vector<std::string> show_220{"-4", "rule", "show", "table", "220"};
  auto rules = co_await net::ip(std::move(show_220));
  if (!rules) co_return vr_core::Error(fmt::format("ip rule show table 220: {}", rules.error().message()));
  co_return !vr_core::text::trim(*rules).empty();
}

}  // namespace

namespace ikev2 {

std::optional<std::filesystem::path> vici_socket() {
  for (const char* candidate : kSocketCandidates) {
    struct stat st {};
    if (::stat(candidate, &st) == 0) return std::filesystem::path(candidate);
  }
  return std::nullopt;
}

boost::asio::awaitable<vr_core::Result<vici::Vici, UpError>> vici(std::chrono::milliseconds limit) {
  auto path = vici_socket();
  if (!path) co_return UpError::setup("strongSwan VICI socket not found (is strongswan running?)");
  auto connected = co_await vici::Vici::connect(path->string(), limit, kConnectLimit);
  if (!connected) co_return UpError::setup(connected.error().message());
  co_return std::move(*connected);
}

boost::asio::awaitable<vr_core::Result<void>> cmd(vici::Vici& vici, std::string name, const Msg& msg) {
  auto answer = co_await vici.request(std::move(name), msg);
  if (!answer) co_return std::move(answer).error();
  co_return answer->success();
}

namespace {

boost::asio::awaitable<vr_core::Result<std::vector<SaSummary>>> list_sas_once(vici::Vici& vici) {
  auto listed = co_await vici.stream("list-sas", "list-sa", Msg().pair("ike", kConnection).pair("noblock", "yes"));
  if (!listed) co_return std::move(listed).error();
  std::vector<SaSummary> out;
  for (const auto& event : listed->events) {
    const Msg* ike = event.sub(kConnection);
    if (ike == nullptr) continue;
    SaSummary sa;
    sa.id = ike->str("uniqueid").value_or("");
    sa.remote_host = ike->str("remote-host").value_or("");
    sa.state = ike->str("state").value_or("");
    if (const auto* active = ike->find("tasks-active")) {
      const auto* tasks = std::get_if<vici::List>(&active->value);
      sa.awaiting_reply = tasks != nullptr && !tasks->empty();
    }
    if (const Msg* children = ike->sub("child-sas")) {
      for (const auto& entry : children->entries()) {
        const auto* child = std::get_if<Msg>(&entry.value);
        if (child == nullptr) continue;
        sa.children.push_back(child->str("state").value_or(""));
        sa.bytes_in += counter(*child, "bytes-in");
        sa.bytes_out += counter(*child, "bytes-out");
        if (!child_carries(sa.children.back())) continue;
        append_list(*child, "remote-ts", sa.remote_ts);
        append_list(*child, "local-ts", sa.local_ts);
      }
    }
    append_list(*ike, "local-vips", sa.local_vips);
    out.push_back(std::move(sa));
  }
  co_return out;
}

}  // namespace

boost::asio::awaitable<vr_core::Result<std::vector<SaSummary>>> list_sas(vici::Vici& vici) {
  for (int ask = 1;; ++ask) {
    auto sas = co_await list_sas_once(vici);
    if (!sas || !sas->empty() || ask == kSaAsks) co_return sas;
    co_await vr_core::async::real_clock()->sleep(kSaPause);
  }
}

boost::asio::awaitable<vr_core::Result<std::optional<SaSummary>>> list_sa(vici::Vici& vici) {
  auto sas = co_await list_sas(vici);
  if (!sas) co_return std::move(sas).error();
  if (sas->empty()) co_return std::optional<SaSummary>();
  co_return std::optional<SaSummary>(std::move(sas->front()));
}

bool still_held(std::string_view state) {
  return state == "CONNECTING" || state == "ESTABLISHED" || state == "REKEYING" || state == "REKEYED";
}

bool carries_and_answers(const SaSummary& sa) {
  return still_held(sa.state) && sa.state != "CONNECTING" && !sa.awaiting_reply &&
         std::any_of(sa.children.begin(), sa.children.end(), child_carries);
}

bool child_carries(std::string_view state) { return state == "INSTALLED" || state == "REKEYING"; }

std::optional<std::string> narrowed(const SaSummary& sa) {
  // IPv4 has no block of its own: only children that carry all of it keep it off the outside.
  if (!covers_all_ipv4(sa.remote_ts)) {
    return fmt::format("the server narrowed the traffic selectors to {}, not all of 0.0.0.0/0", listed(sa.remote_ts));
  }
  for (const auto& vip : sa.local_vips) {
    if (!covers_address(sa.local_ts, vip)) {
      return fmt::format("the server narrowed the client's traffic selectors to {}, not all traffic from {}",
                         listed(sa.local_ts), vip);
    }
  }
  return std::nullopt;
}

std::vector<std::string> system_ca_pems() {
  std::string text;
  for (const char* bundle : kCaBundles) {
    auto read = read_text(bundle);
    if (read && vr_core::text::lossy_utf8(*read) == *read) {
      text = std::move(*read);
      break;
    }
  }
  std::vector<std::string> out;
  std::string block;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kPemBegin)) block.clear();
    block.append(line).push_back('\n');
    if (line.starts_with(kPemEnd)) {
      out.push_back(std::move(block));
      block.clear();
    }
  }
  return out;
}

void warn_if_resolv_conf_touched() {
  auto text = read_text("/etc/resolv.conf");
  if (text && text->find("by strongSwan") != std::string::npos) {
    VR_WARN("ikev2: strongSwan wrote to /etc/resolv.conf (drop-in /etc/strongswan.d/verrinvpn.conf not applied?)");
  }
}

}  // namespace ikev2

boost::asio::awaitable<vr_core::Result<void>> LinuxIkev2::load(vici::Vici& vici, const Ikev2Settings& profile) {
  int loaded_certs = 0;
  for (const auto& pem : ikev2::system_ca_pems()) {
    auto r = co_await ikev2::cmd(vici, "load-cert", Msg().pair("type", "X509").pair("flag", "CA").pair("data", pem));
    if (r) ++loaded_certs;
  }
  VR_DEBUG("ikev2: {} CA certificates loaded into charon", loaded_certs);

  // From here on charon may hold the secret, so a failed or abandoned up must unload it.
  flags_.loaded = true;
  // Built apart from the co_await: GCC 12 cannot keep a braced list inside one.
  const Msg secret = Msg()
                         .pair("id", ikev2::kSecretId)
                         .pair("type", "EAP")
                         .pair("data", profile.password)
                         .list("owners", {profile.username});
  auto shared = co_await ikev2::cmd(vici, "load-shared", secret);
  if (!shared) co_return vr_core::Error(fmt::format("VICI: {}", shared.error().message()));

  const Msg child = Msg()
                        .list("remote_ts", {"0.0.0.0/0", "::/0"})
                        .list("esp_proposals", {"aes256gcm16", "aes256-sha256", "aes256-sha1", "aes128-sha256",
                                                "aes128-sha1", "default"})
                        .pair("start_action", "none")
                        .pair("dpd_action", "clear")
                        .pair("close_action", "none");
  const Msg conn =
      Msg()
          .pair("version", "2")
          .list("remote_addrs", {profile.server_address})
          .list("vips", {"0.0.0.0", "::"})
          .list("proposals", {"aes256-sha256-modp2048", "aes256gcm16-prfsha256-ecp256", "aes256-sha256-ecp256",
                              "aes256-sha1-modp2048", "aes128-sha256-modp2048", "aes256-sha1-modp1024", "default"})
          .pair("mobike", "yes")
          .pair("dpd_delay", "10s")
          .pair("keyingtries", "1")
          .pair("unique", "no")
          .section("local-eap", Msg().pair("auth", "eap").pair("id", profile.local_id).pair("eap_id", profile.username))
          .section("remote-cert", Msg().pair("auth", "pubkey").pair("id", profile.remote_id))
          .section("children", Msg().section(ikev2::kChild, child));
  auto loaded = co_await ikev2::cmd(vici, "load-conn", Msg().section(ikev2::kConnection, conn));
  if (!loaded) co_return vr_core::Error(fmt::format("VICI: {}", loaded.error().message()));
  co_return vr_core::Result<void>();
}

namespace {

boost::asio::awaitable<std::optional<std::string>> judged_by_policies(resolv::IpAddr server,
                                                                      std::vector<resolv::IpAddr> ike_server,
                                                                      std::vector<std::string> remote_ts) {
  co_return ikev2::outside_policies(server, ike_server, remote_ts);
}

}  // namespace

boost::asio::awaitable<vr_core::Result<void>> LinuxIkev2::apply_pushed_dns(const ikev2::SaSummary& sa) {
  std::vector<resolv::IpAddr> pushed;
  const auto clock = vr_core::async::real_clock();
  for (int attempt = 0; attempt < kDnsReads; ++attempt) {
    if (auto text = read_text(resolv_file())) pushed = resolv::parse_nameservers(*text);
    if (!pushed.empty()) break;
    co_await clock->sleep(kDnsPause);
  }
  auto [listed, fallback] = resolv::ipv4_or_fallback(std::move(pushed));
  if (fallback) {
    // strongSwan 5.9.8 has no setting that redirects its resolvconf hand-off, so with the
    // program present the drop-in's "file" is never written.
    std::error_code ec;
    if (std::filesystem::exists("/sbin/resolvconf", ec)) {
      VR_WARN("ikev2: strongSwan gave the pushed DNS to /sbin/resolvconf");
    }
    VR_WARN("ikev2: the server pushed no DNS (is /etc/strongswan.d/verrinvpn.conf installed?); using public "
            "resolvers through the tunnel");
  }
  ikev2::warn_if_resolv_conf_touched();

  // A server pushed on the server's own address, or on one the tunnel does not take in, would
  // get every lookup in plain. kernel-libipsec routes what the tunnel carries into its device;
  // kernel IPsec routes everything by the outside link and the policies pick what goes in.
  dns_choice::Judge judge = dns_choice::routed_by(std::string(ikev2::kLibipsecLink));
  if (!net::link_exists(ikev2::kLibipsecLink)) {
    judge = [ike_server = transport_, remote_ts = sa.remote_ts](const resolv::IpAddr& server) {
      return judged_by_policies(server, ike_server, remote_ts);
    };
  }
  dns_servers_ = co_await dns_choice::through_tunnel("ikev2", std::move(judge), std::move(listed));
  // Set before the call: a cancelled up must still have its DNS reverted.
  flags_.dns_set = true;
  co_return co_await dns::set(std::string(ikev2::kLink), dns_servers_);
}

boost::asio::awaitable<UpResult> LinuxIkev2::up(const TunnelConfig& config, ProgressSender) {
  const auto* profile = std::get_if<Ikev2Settings>(&config);
  if (profile == nullptr) co_return UpError::setup("not an IKEv2 profile");
  if (ikev2::matches_many_servers(profile->remote_id)) {
    co_return UpError::setup("IKEv2 profile names no server identity");
  }

  (void)co_await down();
  {
    std::error_code ignored;
    std::filesystem::create_directories(vr_core::settings::daemon_runtime_dir(), ignored);
    remove_resolv_file();
  }
  auto link = co_await net::create_dummy(std::string(ikev2::kLink));
  if (!link) co_return UpError::setup(fmt::format("{}: {}", ikev2::kLink, link.error().message()));

  auto vici = co_await ikev2::vici(kUpLimit);
  if (!vici) co_return std::move(vici).error();
  auto rule = co_await table_220_rule_present();
  if (!rule) co_return UpError::setup(rule.error().message());
  if (!*rule) {
    co_return UpError::setup(
        "strongSwan's routing rule (table 220) is missing: charon adds it only when it starts (restart strongSwan)");
  }
  auto before = co_await host_routing::read();
  if (!before) co_return UpError::setup(before.error().message());
  routes_before_ = std::move(before->routes);
  auto loaded = co_await load(*vici, *profile);
  if (!loaded) co_return UpError::setup(loaded.error().message());

  const auto started = std::chrono::steady_clock::now();
  auto initiated = co_await ikev2::cmd(
      *vici, "initiate",
      Msg().pair("ike", ikev2::kConnection).pair("child", ikev2::kChild).pair("timeout", "15000").pair("init-limits", "no"));
  if (!initiated) {
    const std::string text = initiated.error().message();
    co_return text.find("timed out") != std::string::npos ? UpError::timeout(text) : UpError::handshake(text);
  }
  auto sa = co_await ikev2::list_sa(*vici);
  if (!sa || !*sa || (*sa)->state != "ESTABLISHED") {
    co_return UpError::handshake(fmt::format("IKE SA not established: {}", describe(sa)));
  }
  if (auto narrowed = ikev2::narrowed(**sa)) co_return UpError::setup(std::move(*narrowed));
  transport_.clear();
  for (const auto& server : {(*sa)->remote_host, profile->server_address}) {
    const auto address = vr_core::profile::IpAddr::parse(server);
    if (address && std::find(transport_.begin(), transport_.end(), *address) == transport_.end()) {
      transport_.push_back(*address);
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  VR_INFO("ikev2: established after {:.1f}s", took.count());
  flags_.established = true;
  unanswered_since_.reset();
  silent_sa_.reset();

  flags_.ipv6_blocked = true;
  auto blocked = co_await net::block_ipv6_default();
  if (!blocked) VR_WARN("ikev2: cannot block IPv6: {}", blocked.error().message());
  if (auto leak = co_await routing_leak()) co_return UpError::setup(std::move(*leak));

  // Connected without it, every lookup would go to the host's own resolver, in plain.
  if (auto dns = co_await apply_pushed_dns(**sa); !dns) co_return UpError::setup("dns: " + dns.error().message());
  co_return UpInfo{std::string(ikev2::kLink), 0, std::nullopt};
}

namespace {

// One unload command on a connection of its own: a command that charon answered late or not at
// all leaves its connection closed (see vici::Vici), and the next one must still reach charon.
boost::asio::awaitable<void> unload_one(const char* name, const Msg& msg) {
  auto vici = co_await ikev2::vici(kDownLimit);
  if (vici) (void)co_await ikev2::cmd(*vici, name, msg);
}

}  // namespace

boost::asio::awaitable<void> LinuxIkev2::unload() {
  if (!ikev2::vici_socket()) co_return;
  const std::array<std::pair<const char*, Msg>, 3> commands{{
      {"terminate", Msg().pair("ike", ikev2::kConnection).pair("force", "yes").pair("timeout", "3000")},
      {"unload-conn", Msg().pair("name", ikev2::kConnection)},
      {"unload-shared", Msg().pair("id", ikev2::kSecretId)},
  }};
  using Duration = std::chrono::steady_clock::duration;
  const auto deadline = std::chrono::steady_clock::now() + kUnloadBudget;
  for (const auto& [name, msg] : commands) {
    const Duration left = deadline - std::chrono::steady_clock::now();
    const Duration limit = std::clamp<Duration>(left, kUnloadFloor, kDownLimit);
    (void)co_await vr_core::async::with_timeout(limit, unload_one(name, msg));
  }
}

namespace {

class CharonUnload final : public Ikev2Unload {
 public:
  boost::asio::awaitable<void> unload() const override { co_await LinuxIkev2::unload(); }
};

}  // namespace

std::shared_ptr<const Ikev2Unload> charon_unload() { return std::make_shared<CharonUnload>(); }

boost::asio::awaitable<void> LinuxIkev2::cleanup_stale(const Ikev2Unload& unload) {
  if (ikev2::vici_socket()) co_await unload.unload();
  co_await net::delete_link(std::string(ikev2::kLink));
  remove_resolv_file();
}

namespace {

// The two listings of the daemon's connection and SA on one connection; none when one fails.
boost::asio::awaitable<std::optional<std::vector<std::string>>> look_in_charon() {
  auto vici = co_await ikev2::vici(kLookLimit);
  if (!vici) co_return std::nullopt;
  auto conns = co_await vici->stream("list-conns", "list-conn", Msg().pair("ike", ikev2::kConnection));
  if (!conns) co_return std::nullopt;
  auto sa = co_await ikev2::list_sa(*vici);
  if (!sa) co_return std::nullopt;
  std::vector<std::string> left;
  const auto names_ours = [](const Msg& event) { return event.sub(ikev2::kConnection) != nullptr; };
  if (std::any_of(conns->events.begin(), conns->events.end(), names_ours)) {
    left.push_back(fmt::format("IKEv2 connection {} in charon", ikev2::kConnection));
  }
  if (*sa) left.push_back(fmt::format("IKEv2 SA {} in charon", ikev2::kConnection));
  co_return left;
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> LinuxIkev2::left_in_charon() {
  if (!ikev2::vici_socket()) co_return std::vector<std::string>{};
  auto looked = co_await vr_core::async::with_timeout(kLookLimit, look_in_charon());
  if (!looked || !*looked) co_return std::vector<std::string>{"IKEv2 state in charon unknown (charon does not answer)"};
  co_return std::move(**looked);
}

boost::asio::awaitable<vr_core::Result<void>> LinuxIkev2::down() {
  flags_.established = false;
  // A restore that failed stays owed (the flag, or the backup an earlier tunnel left): every
  // tear-down tries it again.
  if (flags_.dns_set || dns::restore_owed()) {
    const bool restored = co_await dns::revert(std::string(ikev2::kLink));
    if (restored) flags_.dns_set = false;
  }
  if (flags_.loaded) {
    co_await unload();
    flags_.loaded = false;
  }
  if (flags_.ipv6_blocked) {
    co_await net::policy_routes_down();
    flags_.ipv6_blocked = false;
  }
  co_await net::delete_link(std::string(ikev2::kLink));
  remove_resolv_file();
  co_return vr_core::Result<void>();
}

boost::asio::awaitable<std::optional<std::string>> LinuxIkev2::routing_leak() const {
  auto now = co_await host_routing::read();
  // A look that cannot see the routing cannot vouch for it.
  if (!now) co_return now.error().chain();
  const auto leaks = host_routing::leaks(*now, {.tunnel_devices = {std::string(ikev2::kLink), std::string(ikev2::kLibipsecLink)},
                                                .tunnel_tables = {220},
                                                .transport = transport_,
                                                .before = routes_before_});
  if (leaks.empty()) co_return co_await transport_loop();
  std::string what;
  if (!leaks.ipv4.empty()) what = "IPv4 to " + host_routing::listed(leaks.ipv4);
  if (!leaks.ipv6.empty()) what += (what.empty() ? "IPv6 to " : " and IPv6 to ") + host_routing::listed(leaks.ipv6);
  co_return what + " would leave outside the tunnel (strongSwan's table 220 does not route it in)";
}

boost::asio::awaitable<std::optional<std::string>> LinuxIkev2::transport_loop() const {
  // charon puts its own routes in table 220 back when another program deletes them, but not
  // the one that keeps the server's address out of kernel-libipsec's device: without it charon's
  // own packets to the server go into the tunnel, which then carries nothing.
  for (const auto& server : transport_) {
    std::vector<std::string> get{"route", "get", server.to_string()};
    auto route = co_await net::ip(std::move(get));
    if (!route) continue;
    const auto link = dns_choice::route_link(*route);
    if (link == ikev2::kLibipsecLink || link == ikev2::kLink) {
      co_return fmt::format(
          "the server's own packets to {} would go into the tunnel by {} (strongSwan's table 220 does not route them "
          "around it)",
          server.to_string(), *link);
    }
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Health> LinuxIkev2::health() {
  if (!flags_.established) co_return Health::down("not up");
  if (flags_.ipv6_blocked) co_await net::restore_ipv6_block();
  auto rule = co_await table_220_rule_present();
  if (rule && !*rule) {
    VR_WARN("ikev2: strongSwan's routing rule (table 220) was removed by the system; ending the tunnel");
    co_return Health::down("routing rule removed");
  }
  auto vici = co_await ikev2::vici(kCheckLimit);
  if (!vici) co_return Health::down(vici.error().display());
  auto sas = co_await ikev2::list_sas(*vici);
  if (!sas) co_return Health::down(fmt::format("VICI: {}", sas.error().message()));
  const bool taken_over = !silent_sa_ && (sas->empty() || !ikev2::still_held(sas->front().state));
  // An SA that the server ended takes its routes with it: that is a take-over, not a leak.
  if (taken_over) co_return Health::taken_over();
  if (auto leak = co_await routing_leak()) {
    VR_WARN("ikev2: {}; ending the tunnel", *leak);
    co_return Health::down(std::move(*leak));
  }
  if (flags_.dns_set) co_await dns::keep(std::string(ikev2::kLink), dns_servers_);
  if (silent_sa_) co_return co_await health_while_reinitiating(*vici, *sas);
  const auto& sa = sas->front();
  if (!server_answers(sa.awaiting_reply)) {
    silent_sa_ = sa.id;
    co_await initiate_again(*vici, *sas);
    co_return Health::network_lost();
  }
  if (sa.state == "CONNECTING") co_return Health::network_lost();
  if (std::none_of(sa.children.begin(), sa.children.end(), ikev2::child_carries)) co_return Health::network_lost();
  if (auto narrowed = ikev2::narrowed(sa)) {
    VR_WARN("ikev2: {}; ending the tunnel", *narrowed);
    co_return Health::down(std::move(*narrowed));
  }
  co_return Health::up();
}

namespace {

// Ends the IKE SA of charon's unique id `id` at once, without waiting for the server.
boost::asio::awaitable<void> end_sa(vici::Vici& vici, const std::string& id) {
  auto ended = co_await ikev2::cmd(vici, "terminate", Msg().pair("ike-id", id).pair("force", "yes").pair("timeout", "-1"));
  if (!ended) VR_DEBUG("ikev2: terminate {}: {}", id, ended.error().message());
}

}  // namespace

boost::asio::awaitable<Health> LinuxIkev2::health_while_reinitiating(vici::Vici& vici,
                                                                     const std::vector<ikev2::SaSummary>& sas) {
  // The silent SA answering again wins over a new one: it still holds the routes.
  auto back = std::find_if(sas.begin(), sas.end(),
                           [&](const auto& sa) { return sa.id == *silent_sa_ && ikev2::carries_and_answers(sa); });
  if (back == sas.end()) back = std::find_if(sas.begin(), sas.end(), ikev2::carries_and_answers);
  if (back != sas.end()) {
    for (const auto& sa : sas) {
      if (sa.id != back->id) co_await end_sa(vici, sa.id);
    }
    silent_sa_.reset();
    unanswered_since_.reset();
    if (auto narrowed = ikev2::narrowed(*back)) {
      VR_WARN("ikev2: {}; ending the tunnel", *narrowed);
      co_return Health::down(std::move(*narrowed));
    }
    VR_INFO("ikev2: the server answers again; the tunnel carries traffic");
    co_return Health::up();
  }
  if (!server_answers(true)) co_await initiate_again(vici, sas);
  co_return Health::network_lost();
}

bool LinuxIkev2::server_answers(bool waiting) {
  if (!waiting) {
    unanswered_since_.reset();
    return true;
  }
  const auto now = clock_->now();
  if (!unanswered_since_) unanswered_since_ = now;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *unanswered_since_) < kUnansweredLimit;
}

boost::asio::awaitable<void> LinuxIkev2::initiate_again(vici::Vici& vici, const std::vector<ikev2::SaSummary>& sas) {
  VR_WARN("ikev2: the server has not answered for {}s; initiating a new IKE SA beside the silent one",
          kUnansweredLimit.count());
  unanswered_since_ = clock_->now();
  // An earlier new SA that got no answer either holds no routes; the silent one does.
  for (const auto& sa : sas) {
    if (sa.id != *silent_sa_) co_await end_sa(vici, sa.id);
  }
  // A negative time-out: charon answers at once and goes on with the exchange by itself.
  auto initiated = co_await ikev2::cmd(
      vici, "initiate",
      Msg().pair("ike", ikev2::kConnection).pair("child", ikev2::kChild).pair("timeout", "-1").pair("init-limits", "no"));
  if (!initiated) VR_WARN("ikev2: initiate: {}", initiated.error().message());
}

boost::asio::awaitable<std::optional<Stats>> LinuxIkev2::stats() {
  auto vici = co_await ikev2::vici(kCheckLimit);
  if (!vici) co_return std::nullopt;
  auto sa = co_await ikev2::list_sa(*vici);
  if (!sa || !*sa) co_return std::nullopt;
  co_return Stats{false, 0, (*sa)->bytes_in, (*sa)->bytes_out};
}

}  // namespace vr_tunnel::linux
