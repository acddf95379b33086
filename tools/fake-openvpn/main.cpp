// vr-fake-openvpn: stands in for openvpn in the OpenVPN backend's tests. Started the way the daemon
// starts openvpn (`vr-fake-openvpn --config FILE`), it reads the management socket and pid file
// paths from FILE and plays the management side of openvpn 2.6 by a script:
//
//   VR_FAKE_OPENVPN         comma-separated words; without any it connects normally:
//                             exit          exit with status 1 at once
//                             signal        die by SIGKILL at once
//                             no-socket     never open the management socket
//                             flood         first fill both output pipes (long, invalid UTF-8)
//                             auth-token    print a pushed auth-token on standard output
//                             close-mgmt    close the management connection after the hold
//                             fatal         a >FATAL line after the hold release
//                             auth-failed   refuse the credentials
//                             silent        never reach CONNECTED
//                             up            run the up command before CONNECTED
//                             ignore-term   ignore SIGTERM and "signal SIGTERM"
//   VR_FAKE_OPENVPN_<port>  the same for a profile whose first remote has that port, in place of
//                           VR_FAKE_OPENVPN
//   VR_FAKE_OPENVPN_RECORD  file to append what it got: "arg ...", "env NAME=VALUE",
//                           "conf <line>", "mgmt <line>", and "cwd <its working folder>"
//   VR_FAKE_OPENVPN_LATER   comma-separated state names (or "close"), sent one per SIGUSR1
//                           after CONNECTED
//   VR_FAKE_OPENVPN_REMOTE  "host,port,protocol": with management-query-remote in FILE, asked as
//                           ">REMOTE:" before connecting, once "remote ACCEPT" comes, the server
//                           that CONNECTED then names
//
// Like openvpn it refuses to start when something already exists at the socket path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

volatile sig_atomic_t g_later_pending = 0;

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, sep);) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void record(const std::string& line) {
  const auto path = env_or("VR_FAKE_OPENVPN_RECORD", "");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// What the script asks for.
struct Script {
  std::set<std::string> words;
  bool has(const char* word) const { return words.count(word) > 0; }
};

struct Config {
  std::string management;
  std::string pid_file;
  std::string up_command;
  std::string runtime_dir;
  std::string dev = "tun0";
  std::string port = "1194";
  bool seen_remote = false;
  bool query_remote = false;
};

Config read_config(const std::string& path) {
  Config config;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    record("conf " + line);
    const auto words = split(line, ' ');
    if (words.empty()) continue;
    if (words[0] == "management" && words.size() >= 2) config.management = words[1];
    if (words[0] == "writepid" && words.size() >= 2) config.pid_file = words[1];
    if (words[0] == "dev" && words.size() >= 2) config.dev = words[1];
    if (words[0] == "remote" && words.size() >= 3 && !config.seen_remote) config.port = words[2];
    if (words[0] == "remote") config.seen_remote = true;
    if (words[0] == "management-query-remote") config.query_remote = true;
    if (words[0] == "setenv" && words.size() >= 3 && words[1] == "VR_RUNTIME_DIR") {
      config.runtime_dir = words[2];
    }
    if (words[0] == "up") {
      config.up_command = line.substr(3);
      if (config.up_command.size() >= 2 && config.up_command.front() == '\'') {
        config.up_command = config.up_command.substr(1, config.up_command.size() - 2);
      }
    }
  }
  return config;
}

void send_line(int fd, const std::string& line) {
  const std::string text = line + "\r\n";
  (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Long lines, invalid UTF-8 and more than a pipe buffer holds, on both streams.
void flood() {
  const std::string long_line(20000, 'x');
  const std::string bad = "\xff\xfe invalid \xc3 utf-8";
  for (int i = 0; i < 200; ++i) {
    std::fprintf(stdout, "%s %d\n%s\n", long_line.c_str(), i, bad.c_str());
    std::fprintf(stderr, "%s %d\n%s\n", long_line.c_str(), i, bad.c_str());
  }
  std::fflush(stdout);
  std::fflush(stderr);
}

// Runs the up command the way openvpn does: split at blanks, no shell, and an environment of
// openvpn's own making, none of the parent's. False when it fails.
bool run_up(const Config& config) {
  const auto argv_words = split(config.up_command, ' ');
  if (argv_words.empty()) return true;
  std::vector<std::string> env_words = {"dev=" + config.dev, "script_type=up",
                                        "foreign_option_1=dhcp-option DNS 10.8.0.1",
                                        "foreign_option_2=dhcp-option DNS 10.8.0.2",
                                        "foreign_option_3=dhcp-option DOMAIN vpn.test"};
  if (!config.runtime_dir.empty()) env_words.push_back("VR_RUNTIME_DIR=" + config.runtime_dir);
  std::vector<char*> argv;
  for (const auto& w : argv_words) argv.push_back(const_cast<char*>(w.c_str()));
  for (const char* extra : {"vrovpn0", "1500", "0", "10.8.0.2", "255.255.255.0", "init"}) {
    argv.push_back(const_cast<char*>(extra));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& w : env_words) envp.push_back(const_cast<char*>(w.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  record("up-status " + std::to_string(status));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void idle_forever() {
  while (true) ::pause();
}

int listen_on(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    std::fprintf(stderr, "vr-fake-openvpn: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// Reads one line; empty with `closed` set at the end. Interrupted by SIGUSR1 with `interrupted`.
std::string read_line(int fd, std::string& buffer, bool& closed, bool& interrupted) {
  interrupted = false;
  while (true) {
    const auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    // Polled, so that a signal arriving between two reads is not missed.
    if (g_later_pending) {
      interrupted = true;
      return {};
    }
    pollfd ready{.fd = fd, .events = POLLIN};
    if (::poll(&ready, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed = true;
      return {};
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

const char* kStamp = "1797423009";

std::string state_line(const std::string& name, const std::string& rest = ",,,,,,") {
  return std::string(">STATE:") + kStamp + "," + name + rest;
}

}  // namespace

int main(int argc, char** argv) {
  record("pid " + std::to_string(::getpid()));
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) record(std::string("cwd ") + cwd);
  for (int i = 0; i < argc; ++i) record(std::string("arg ") + argv[i]);
  for (char** e = environ; *e; ++e) record(std::string("env ") + *e);
  if (argc != 3 || std::string(argv[1]) != "--config") {
    std::fprintf(stderr, "usage: vr-fake-openvpn --config FILE\n");
    return 2;
  }
  const Config config = read_config(argv[2]);
  const Script script{[&config] {
    std::set<std::string> words;
    const auto by_port = "VR_FAKE_OPENVPN_" + config.port;
    const char* chosen = std::getenv(by_port.c_str()) ? by_port.c_str() : "VR_FAKE_OPENVPN";
    for (auto& w : split(env_or(chosen, ""), ',')) words.insert(w);
    return words;
  }()};

  if (script.has("exit")) {
    std::fprintf(stderr, "Options error: fake refuses the configuration\n");
    return 1;
  }
  if (script.has("signal")) ::raise(SIGKILL);
  if (script.has("ignore-term")) ::signal(SIGTERM, SIG_IGN);
  struct sigaction usr1 {};
  usr1.sa_handler = [](int) { g_later_pending = 1; };
  ::sigaction(SIGUSR1, &usr1, nullptr);
  if (script.has("flood")) flood();
  if (script.has("auth-token")) {
    std::printf("PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,"
                "auth-token SESS_ID_AT_s3cr3tT0ken,peer-id 0'\n");
    std::fflush(stdout);
  }
  if (script.has("no-socket") || config.management.empty()) idle_forever();

  const int listener = listen_on(config.management);
  if (!config.pid_file.empty()) {
    std::ofstream(config.pid_file) << ::getpid() << "\n";
  }
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return 1;
  send_line(conn, ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info");
  send_line(conn, ">HOLD:Waiting for hold release:0");
  if (script.has("close-mgmt")) {
    ::close(conn);
    idle_forever();
  }
  auto later = split(env_or("VR_FAKE_OPENVPN_LATER", ""), ',');
  const std::string remote = config.query_remote ? env_or("VR_FAKE_OPENVPN_REMOTE", "") : "";
  // "10.99.0.1,1194" of a CONNECTED line: the server asked about, or the fake's usual one.
  const std::string connected_to = remote.empty() ? "10.99.0.1,1194" : remote.substr(0, remote.rfind(','));
  std::string buffer;
  bool asked = false;
  while (true) {
    bool closed = false;
    bool interrupted = false;
    const std::string raw = read_line(conn, buffer, closed, interrupted);
    if (interrupted) {
      g_later_pending = 0;
      if (later.empty()) continue;
      const std::string next = later.front();
      later.erase(later.begin());
      if (next == "close") {
        ::shutdown(conn, SHUT_RDWR);
        ::close(conn);
        idle_forever();
      }
      send_line(conn, state_line(next, next == "CONNECTED" ? ",SUCCESS,10.8.0.2," + connected_to + ",," : ",,,,,,"));
      continue;
    }
    if (closed) {
      // openvpn keeps running when its management client goes away.
      idle_forever();
    }
    const std::string line = raw.empty() || raw.back() != '\r' ? raw : raw.substr(0, raw.size() - 1);
    record("mgmt " + line);
    if (line == "state on") {
      send_line(conn, "SUCCESS: real-time state notification set to ON");
    } else if (line == "hold release") {
      send_line(conn, "SUCCESS: hold release succeeded");
      if (!asked) {
        asked = true;
        if (script.has("fatal")) {
          send_line(conn, ">FATAL:Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)");
          return 1;
        }
        send_line(conn, ">PASSWORD:Need 'Auth' username/password");
      }
    } else if (line.rfind("username \"Auth\" ", 0) == 0) {
      send_line(conn, "SUCCESS: 'Auth' username entered, but not yet verified");
    } else if (line.rfind("password \"Auth\" ", 0) == 0 || line == "remote ACCEPT") {
      if (line == "remote ACCEPT") {
        send_line(conn, "SUCCESS: remote command succeeded");
      } else {
        send_line(conn, "SUCCESS: 'Auth' password entered, but not yet verified");
        if (!remote.empty()) {
          send_line(conn, ">REMOTE:" + remote);
          continue;
        }
      }
      send_line(conn, state_line("WAIT"));
      send_line(conn, state_line("AUTH"));
      if (script.has("auth-failed")) {
        send_line(conn, ">PASSWORD:Verification Failed: 'Auth'");
        send_line(conn, state_line("EXITING", ",auth-failure,,,,,"));
        return 1;
      }
      if (script.has("silent")) continue;
      if (script.has("up") && !run_up(config)) {
        send_line(conn, ">FATAL:up script failed");
        return 1;
      }
      send_line(conn, state_line("ASSIGN_IP", ",,10.8.0.2,,,,"));
      send_line(conn, state_line("CONNECTED", ",SUCCESS,10.8.0.2," + connected_to + ",,"));
    } else if (line == "signal SIGTERM") {
      if (script.has("ignore-term")) continue;
      send_line(conn, "SUCCESS: signal SIGTERM thrown");
      send_line(conn, state_line("EXITING", ",SIGTERM,,,,,"));
      return 0;
    } else {
      send_line(conn, "ERROR: unknown command, enter 'help' for more options");
    }
  }
}
