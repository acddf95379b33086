// A real OpenVPN server for the backend's tests: Debian's openvpn in a far-end network
// namespace ("vrsrv", 10.99.0.1) joined to the test's namespace (10.99.0.2) by a veth pair, with
// a test CA and server certificate made by openssl for the occasion. Clients have no
// certificate; an auth-user-pass-verify script accepts one user name and password. The server
// pushes two DNS servers (10.8.0.1, where `serve_dns` answers, and 10.8.0.53) and a domain.
// Runs only inside a test sandbox.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vr_test::openvpn_server {

inline constexpr const char* kUser = "al\"ice\\";
inline constexpr const char* kPassword = "pa\"ss\\word";
inline constexpr const char* kServerAddress = "10.99.0.1";

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Starts `argv` (looked up on PATH) with standard output and error into `log`.
inline pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> words(argv);
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `argv` to its end; true when it exits with 0. Its output goes to `log`.
inline bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  const pid_t pid = spawn(argv, log);
  return pid > 0 && wait_exit(pid) == 0;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The far end's namespace and link, and the PKI, in `dir`. Fails the test when a step fails.
inline void prepare(const std::filesystem::path& dir) {
  const auto log = dir / "setup.log";
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "lo", "up"},
      {"ip", "netns", "add", "vrsrv"},
      {"ip", "link", "add", "vrtest0", "type", "veth", "peer", "name", "vrtest1", "netns", "vrsrv"},
      {"ip", "addr", "add", "10.99.0.2/24", "dev", "vrtest0"},
      {"ip", "link", "set", "vrtest0", "up"},
      {"ip", "-n", "vrsrv", "addr", "add", "10.99.0.1/24", "dev", "vrtest1"},
      {"ip", "-n", "vrsrv", "link", "set", "vrtest1", "up"},
      {"ip", "-n", "vrsrv", "link", "set", "lo", "up"},
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", (dir / "ca.key").string(), "-out", (dir / "ca.crt").string(), "-days", "2", "-subj",
       "/CN=verrinvpn test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (dir / "server.key").string(), "-out", (dir / "server.csr").string(), "-subj", "/CN=server"},
  };
  for (const auto& step : steps) ASSERT_TRUE(run(step, log)) << step[0] << " " << step[1] << ":\n" << read_text(log);
  write_text(dir / "server.ext",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyAgreement\nextendedKeyUsage=serverAuth\n");
  ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", (dir / "ca.crt").string(),
                   "-CAkey", (dir / "ca.key").string(), "-CAcreateserial", "-out", (dir / "server.crt").string(),
                   "-days", "2", "-extfile", (dir / "server.ext").string()},
                  log))
      << read_text(log);
  // via-file: the file holds the user name and the password on two lines.
  write_text(dir / "verify.sh",
             "#!/bin/sh\n"
             "[ \"$(sed -n 1p \"$1\")\" = 'al\"ice\\' ] && [ \"$(sed -n 2p \"$1\")\" = 'pa\"ss\\word' ]\n");
  std::filesystem::permissions(dir / "verify.sh", std::filesystem::perms::owner_all);
}

// One openvpn server in the far end. `proto` "udp" or "tcp-server".
class Server {
 public:
  Server(const std::filesystem::path& dir, std::string name, std::string proto, int port)
      : dir_(dir), log_(dir / (name + ".log")) {
    const auto config = dir / (name + ".conf");
    write_text(config, "dev tun\n"
                       "dev-type tun\n"
                       "topology subnet\n"
                       "server 10.8.0.0 255.255.255.0\n"
                       "proto " + proto + "\n"
                       "port " + std::to_string(port) + "\n"
                       "ca " + (dir / "ca.crt").string() + "\n"
                       "cert " + (dir / "server.crt").string() + "\n"
                       "key " + (dir / "server.key").string() + "\n"
                       "dh none\n"
                       "verify-client-cert none\n"
                       "username-as-common-name\n"
                       "script-security 2\n"
                       "auth-user-pass-verify " + (dir / "verify.sh").string() + " via-file\n"
                       "push \"dhcp-option DNS 10.8.0.1\"\n"
                       "push \"dhcp-option DNS 10.8.0.53\"\n"
                       "push \"dhcp-option DOMAIN vpn.test\"\n"
                       "keepalive 1 3\n"
                       "verb 3\n");
    pid_ = spawn({"ip", "netns", "exec", "vrsrv", "openvpn", "--config", config.string()}, log_);
    EXPECT_TRUE(eventually([&] { return read_text(log_).find("Initialization Sequence Completed") != std::string::npos; },
                           std::chrono::seconds(10)))
        << read_text(log_);
  }
  ~Server() { stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void stop() {
    for (pid_t* pid : {&dns_pid_, &pid_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGKILL);
      wait_exit(*pid);
      *pid = -1;
    }
  }
  std::string log() const { return read_text(log_); }

  // dnsmasq on the server's tunnel address, answering probe.vpn.test with 10.8.0.1.
  void serve_dns() {
    dns_pid_ = spawn({"ip", "netns", "exec", "vrsrv", "dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                      "--bind-interfaces", "--listen-address=10.8.0.1", "--address=/probe.vpn.test/10.8.0.1",
                      "--pid-file=" + (dir_ / "dnsmasq.pid").string()},
                     dir_ / "dnsmasq.log");
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  pid_t dns_pid_ = -1;
};

// A client profile for the server at `port`, the CA inline.
inline std::string client_profile(const std::filesystem::path& dir, const std::string& remote_proto, int port) {
  return "client\n"
         "dev tun\n"
         "remote " + std::string(kServerAddress) + " " + std::to_string(port) + " " + remote_proto + "\n"
         "remote-cert-tls server\n"
         "nobind\n"
         "<ca>\n" + read_text(dir / "ca.crt") + "</ca>\n";
}

}  // namespace vr_test::openvpn_server
