#include "linux/net.hpp"

#include "async/blocking.hpp"
#include "linux/child.hpp"
#include "log.hpp"
#include "site.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vr_tunnel::linux::net {

namespace asio = boost::asio;
using vr_core::Error;
using vr_core::Result;

namespace {

constexpr std::string_view kLogTarget = "vr_tunnel::linux::net";
constexpr std::string_view kDefaultPath = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view kTable = "51820";
constexpr std::string_view kMark = "51820";
constexpr int kMaxRuleDeletions = 8;
constexpr std::array<std::string_view, 2> kFamilies{"-4", "-6"};
constexpr std::array<std::string_view, 2> kPriorities{"31801", "31800"};

// An argument list built outside the coroutines: g++ 12 miscompiles a braced list of strings
// inside a co_await expression ("array used as initializer").
template <class... Args>
std::vector<std::string> argv(const Args&... args) {
  return {std::string(args)...};
}

std::string default_route(std::string_view family) { return family == "-4" ? "0.0.0.0/0" : "::/0"; }

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> write_whole(const std::string& path, std::string_view value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(std::system_category().message(errno));
  while (!value.empty()) {
    const auto wrote = ::write(fd, value.data(), value.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      const int code = wrote < 0 ? errno : EIO;
      ::close(fd);
      return Error(std::system_category().message(code));
    }
    value.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (::close(fd) != 0) return Error(std::system_category().message(errno));
  return {};
}

// Runs `ip ARGS`, keeping only whether it worked.
asio::awaitable<Result<void>> ip_step(std::vector<std::string> args) {
  auto out = co_await ip(std::move(args));
  if (!out) co_return std::move(out).error();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<std::string>> ip(std::vector<std::string> args) {
  // Looked up here, in PATH's absolute folders only: the system's lookup would also try the
  // working folder, and root must never run an ./ip planted in a user's folder.
  const auto program = have_binary("ip");
  if (!program) co_return Error(std::system_category().message(ENOENT)).context("running ip");
  const std::string shown = vr_core::text::join(args, " ");
  child::Command command{*program, std::move(args), child::WhenDropped::Reap};
  auto output = co_await child::run(std::move(command));
  if (!output) co_return std::move(output).error().context("running ip");
  if (!output->exit.success()) {
    co_return Error(fmt::format("ip {}: {}", shown,
                                vr_core::text::trim(vr_core::text::lossy_utf8(output->err))));
  }
  co_return Result<std::string>(boost::system::in_place_value, vr_core::text::lossy_utf8(output->out));
}

std::optional<std::string> have_binary(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? std::string_view(env) : kDefaultPath;
  std::vector<std::string_view> folders;
  while (true) {
    const auto colon = path.find(':');
    const auto folder = path.substr(0, colon);
    // Empty and relative components would resolve against the working folder.
    if (folder.starts_with('/')) folders.push_back(folder);
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  folders.push_back("/usr/sbin");
  folders.push_back("/sbin");
  for (const auto folder : folders) {
    std::string candidate(folder);
    if (!candidate.ends_with('/')) candidate += '/';
    candidate += name;
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool link_exists(std::string_view name) {
  struct stat st {};
  return ::stat(fmt::format("/sys/class/net/{}", name).c_str(), &st) == 0;
}

std::optional<std::uint32_t> ifindex(std::string_view name) {
  std::ifstream in(fmt::format("/sys/class/net/{}/ifindex", name), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  const auto number = vr_core::text::parse_decimal(vr_core::text::trim(text), UINT32_MAX);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

asio::awaitable<void> delete_link(std::string name) {
  if (!link_exists(name)) co_return;
  const auto deleted = co_await ip(argv("link", "del", "dev", name));
  if (deleted || !link_exists(name)) co_return;
  VR_WARN("cannot delete {}: {}", name, deleted.error().message());
}

asio::awaitable<Result<void>> create_dummy(std::string name) {
  co_await delete_link(name);
  VR_CO_TRY_VOID(co_await ip_step(argv("link", "add", name, "type", "dummy")));
  co_return co_await ip_step(argv("link", "set", "dev", name, "up"));
}

asio::awaitable<Result<void>> policy_routes_up(std::string iface, bool ipv6) {
  co_await policy_routes_down();
  for (const auto family : kFamilies) {
    if (family == "-6" && !ipv6) break;
    VR_CO_TRY_VOID(co_await ip_step(
        argv(family, "route", "replace", default_route(family), "dev", iface, "table", kTable)));
    VR_CO_TRY_VOID(co_await ip_step(argv(family, "rule", "add", "not", "fwmark", kMark, "table",
                                     kTable, "priority", "31801")));
    VR_CO_TRY_VOID(co_await ip_step(
        argv(family, "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "31800")));
  }
  co_await sysctl("net.ipv4.conf.all.src_valid_mark", "1");
  co_return Result<void>{};
}

asio::awaitable<void> policy_routes_down() {
  for (const auto family : kFamilies) {
    for (const auto priority : kPriorities) {
      for (int i = 0; i < kMaxRuleDeletions; ++i) {
        if (!co_await ip_step(argv(family, "rule", "del", "priority", priority))) break;
      }
    }
    co_await ip_step(argv(family, "route", "flush", "table", kTable));
  }
}

asio::awaitable<Result<void>> block_ipv6_default() {
  VR_CO_TRY_VOID(co_await block_ipv6_in_table());
  co_await ip_step(argv("-6", "rule", "del", "priority", "31801"));
  co_await ip_step(argv("-6", "rule", "del", "priority", "31800"));
  VR_CO_TRY_VOID(co_await ip_step(argv("-6", "rule", "add", "table", kTable, "priority", "31801")));
  co_return co_await ip_step(
      argv("-6", "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "31800"));
}

asio::awaitable<void> restore_ipv6_block() {
  const bool present = co_await tunnel_rule_present("-6");
  if (!present) {
    VR_WARN("IPv6 block rules were removed by the system; restoring them");
    auto blocked = co_await block_ipv6_default();
    if (!blocked) VR_WARN("cannot block IPv6: {}", blocked.error().message());
  }
}

asio::awaitable<Result<void>> block_ipv6_in_table() {
  co_return co_await ip_step(argv("-6", "route", "replace", "unreachable", "::/0", "table", kTable));
}

asio::awaitable<bool> tunnel_rule_present(std::string family) {
  const auto shown = co_await ip(argv(family, "rule", "show", "priority", "31801"));
  co_return shown && !vr_core::text::trim(*shown).empty();
}

asio::awaitable<void> sysctl(std::string key, std::string value) {
  std::string path = "/proc/sys/" + key;
  for (auto& c : path) {
    if (c == '.') c = '/';
  }
  const auto written = co_await vr_core::async::run_blocking([&] { return write_whole(path, value); });
  if (!written) VR_WARN("sysctl {}={}: {}", key, value, written.error().message());
}

namespace {

// The poke's query: header, the name as length-prefixed labels, type A, class IN.
std::vector<std::uint8_t> poke_query() {
  std::vector<std::uint8_t> q{'v', 'r', 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view name = vr_core::site::kServiceDomain;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    q.push_back(std::uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// `ip`:`port` as a socket address, with its length.
std::pair<sockaddr_storage, socklen_t> socket_address(const vr_core::profile::IpAddr& ip, std::uint16_t port) {
  sockaddr_storage out{};
  if (ip.is_v4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(out);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, ip.bytes().data(), 4);
    return {out, socklen_t(sizeof(sockaddr_in))};
  }
  auto& a = reinterpret_cast<sockaddr_in6&>(out);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, ip.bytes().data(), 16);
  return {out, socklen_t(sizeof(sockaddr_in6))};
}

}  // namespace

boost::asio::awaitable<vr_core::Result<void>> poke_dns(vr_core::profile::IpAddr server) {
  const auto wildcard = *vr_core::profile::IpAddr::parse(server.is_v4() ? "0.0.0.0" : "::");
  auto [local, length] = socket_address(wildcard, 0);
  auto [remote, remote_length] = socket_address(server, 53);
  const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return vr_core::Error(std::strerror(errno));
  const auto query = poke_query();
  int err = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) < 0 ||
      ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&remote), length) < 0)
    err = errno;
  ::close(fd);
  if (err != 0) co_return vr_core::Error(std::strerror(err));
  co_return vr_core::Result<void>();
}


}  // namespace vr_tunnel::linux::net
