// vr-ipc-load: a load harness for the daemon's IPC server (run by hand, not a test).
//
//   vr-ipc-load [--connections N] [--senders N] [--rounds N] [--cycles N] [--sequential N]
//               [--flood N] [--daemon PATH] [--before PATH]
//   vr-ipc-load --members N [--answer-ms MS] [--seconds S] [--daemon PATH]
//
// Starts the service stand-in and `verrinvpnd run --fake-tunnel` (or the program --daemon
// names) in a temporary folder, then:
//   0. start-up: the time from starting the daemon until its socket accepts a connection, and
//      its resident memory and threads once idle;
//   1. sequential: one connection sends --sequential "status" requests (default 2000), each
//      after the reply to the one before; prints p50/p99 of the round trip;
//   signs in and opens N connections (default 200) that all subscribe, then:
//   2. round trips: in each round the first --senders connections (default 100) send a request
//      at the same moment; every reply must arrive; prints p50/p99 of send-to-reply;
//   3. fan-out: connect/disconnect cycles on the fake tunnel; every subscriber must see every
//      connected and disconnected state; prints the time from the first subscriber seeing a
//      change until the last one has (and from the request until the last one has);
//   4. flood beside a normal client: one connection sends --flood "status" requests (default
//      10000) and never reads, while another sends one "status" at a time; prints the other's
//      round trips during the flood;
//   5. memory: connections that never read are sent many requests (small replies past the line
//      bound, large log replies past the byte bound); the daemon must close them, and once they
//      are closed its resident memory must be back within 8 MiB of what it was before.
// With --members, only a flood of N users of the group "sudo" (uids 4201 and on): each holds
// 128 connections that send 64 "request_code" requests with a 60 KB e-mail and never read, and
// opens a new one for every connection the daemon closes, for --seconds (default 30), while the
// service stand-in answers each such request after --answer-ms (0: never). Meanwhile root sends
// "disconnect" and then "status" every 100 ms; prints the daemon's peak resident memory, root's
// slowest answers and how many connections the daemon closed.
// Ends with the figures in one table; with --before, the program it names runs the same way
// first and its figures stand beside the others, so that a change is judged in one run on the
// same machine load. Exits 1 when a check fails.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <atomic>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

bool g_failed = false;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what.c_str());
    g_failed = true;
  }
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A child process with its output in files; killed and reaped at the end.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, const fs::path& err,
        const std::vector<std::string>& env_extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> envp, argp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(SIGKILL); }
  pid_t pid() const { return pid_; }
  // Sends `signal` and reaps the process; its exit status (-1 when killed by a signal).
  int stop(int signal) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

long rss_kib(pid_t pid, const std::string& field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `bytes`; false when the peer is gone.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The top-level "state" of a status event line, found without parsing the whole line: the
// harness must not be slower than the daemon it measures.
std::string state_of(const std::string& line) {
  int depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      if (depth == 2 && line.compare(i, 9, "\"state\":\"") == 0) {
        const auto end = line.find('"', i + 9);
        return line.substr(i + 9, end - i - 9);
      }
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return "";
}

// One app connection as the harness watches it.
struct Conn {
  int fd = -1;
  std::string pending;
  bool ended = false;
  std::map<std::uint64_t, Clock::time_point> replies;  // id -> arrival
  std::map<std::uint64_t, std::string> reply_lines;     // id -> the reply, parsed when asked
  std::string state;                                    // of the latest status event
  std::vector<std::pair<std::string, Clock::time_point>> changes;  // state changes seen
  std::size_t events = 0;

  void take_line(std::string line, Clock::time_point now) {
    if (line.starts_with(R"({"id":)")) {
      const auto id = std::strtoull(line.c_str() + 6, nullptr, 10);
      replies[id] = now;
      reply_lines[id] = std::move(line);
      return;
    }
    if (!line.starts_with(R"({"event":)")) return;
    ++events;
    const std::string s = state_of(line);
    if (s != state) {
      state = s;
      changes.emplace_back(s, now);
    }
  }

  json reply(std::uint64_t id) const {
    const auto found = reply_lines.find(id);
    if (found == reply_lines.end()) return nullptr;
    return json::parse(found->second, nullptr, false);
  }
};

// Reads whatever is ready on `conns` until `done` holds or `limit` passes; false on time-out.
template <class Done>
bool pump(std::vector<Conn*>& conns, Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = Clock::now() + limit;
  std::vector<pollfd> fds(conns.size());
  char buffer[65536];
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    for (std::size_t i = 0; i < conns.size(); ++i) fds[i] = {conns[i]->ended ? -1 : conns[i]->fd, POLLIN, 0};
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left, 100))) < 0 && errno != EINTR) return false;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const auto n = ::recv(conns[i]->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) conns[i]->ended = true;
        continue;
      }
      auto& c = *conns[i];
      c.pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (auto nl = c.pending.find('\n'); nl != std::string::npos; nl = c.pending.find('\n', start)) {
        c.take_line(c.pending.substr(start, nl - start), now);
        start = nl + 1;
      }
      c.pending.erase(0, start);
    }
  }
  return true;
}

// Sends one request on `c` and waits for its reply.
json call(Conn& c, std::uint64_t id, json request) {
  request["id"] = id;
  send_all(c.fd, request.dump() + "\n");
  std::vector<Conn*> one{&c};
  pump(one, [&] { return c.replies.count(id) > 0; });
  return c.reply(id);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Options {
  int connections = 200;
  int senders = 100;
  int rounds = 50;
  int cycles = 10;
  int sequential = 2000;
  int flood = 10000;
  std::string daemon = VR_VERRINVPND_PATH;
  std::optional<std::string> before;  // a daemon measured first, for the "before" column
  int members = 0;                    // a flood of requests by this many users, alone
  int answer_ms = 200;
  int seconds = 30;
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    if (arg == "--daemon") {
      o.daemon = argv[++i];
      continue;
    }
    if (arg == "--before") {
      o.before = argv[++i];
      continue;
    }
    const int value = std::atoi(argv[++i]);
    if (arg == "--answer-ms" && value >= 0) {
      o.answer_ms = value;
      continue;
    }
    if (value <= 0) return std::nullopt;
    if (arg == "--members") {
      o.members = value;
      continue;
    }
    if (arg == "--seconds") {
      o.seconds = value;
      continue;
    }
    if (arg == "--sequential") o.sequential = value;
    else if (arg == "--flood") o.flood = value;
    else if (arg == "--connections") o.connections = value;
    else if (arg == "--senders") o.senders = value;
    else if (arg == "--rounds") o.rounds = value;
    else if (arg == "--cycles") o.cycles = value;
    else return std::nullopt;
  }
  if (o.senders > o.connections) return std::nullopt;
  return o;
}

// Round trips: every round, `senders` connections send one request at the same moment. The p99
// of send-to-reply, in ms.
double round_trips(std::vector<Conn>& conns, int senders, int rounds, std::uint64_t& next_id) {
  std::vector<Conn*> all;
  for (auto& c : conns) all.push_back(&c);
  std::vector<double> samples;
  std::pair<int, double> worst_round{0, 0};
  const auto begun = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const std::uint64_t id = ++next_id;
    const json request = round % 2 ? json{{"id", id}, {"cmd", "status"}}
                                    : json{{"id", id}, {"cmd", "hello"}, {"client", "load"}, {"version", "1"}};
    const std::string line = request.dump() + "\n";
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(senders));
    for (int i = 0; i < senders; ++i) {
      sent[static_cast<std::size_t>(i)] = Clock::now();
      send_all(conns[static_cast<std::size_t>(i)].fd, line);
    }
    const bool all_replied = pump(all, [&] {
      for (int i = 0; i < senders; ++i) {
        if (!conns[static_cast<std::size_t>(i)].replies.count(id)) return false;
      }
      return true;
    });
    check(all_replied, "round " + std::to_string(round) + ": a reply did not arrive");
    double round_max = 0;
    for (int i = 0; i < senders; ++i) {
      auto& c = conns[static_cast<std::size_t>(i)];
      if (!c.replies.count(id)) continue;
      const json reply = c.reply(id);
      check(reply.value("ok", false), "a request failed: " + reply.dump());
      samples.push_back(ms(c.replies[id] - sent[static_cast<std::size_t>(i)]));
      round_max = std::max(round_max, samples.back());
    }
    if (round_max > worst_round.second) worst_round = {round, round_max};
  }
  std::printf("round trip: %zu requests (%d rounds x %d connections at once) in %.0f ms: p50 %.2f ms, "
              "p99 %.2f ms, max %.2f ms (round %d)\n",
              samples.size(), rounds, senders, ms(Clock::now() - begun), percentile(samples, 0.5),
              percentile(samples, 0.99), percentile(samples, 1.0), worst_round.first);
  return percentile(samples, 0.99);
}

// Fan-out: each state change must reach every subscriber. The p50 from the request until the
// last subscriber has seen its change, in ms.
double fan_out(std::vector<Conn>& conns, Conn& control, int cycles, std::uint64_t& next_id) {
  std::vector<Conn*> all{&control};
  for (auto& c : conns) all.push_back(&c);
  std::vector<double> spread, from_request;
  int missed = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (const std::string target : {"connected", "disconnected"}) {
      for (auto& c : conns) c.changes.clear();
      const std::uint64_t id = ++next_id;
      const json request = target == "connected" ? json{{"id", id}, {"cmd", "connect"}, {"location_id", "sg-sin"}}
                                                 : json{{"id", id}, {"cmd", "disconnect"}};
      const auto sent = Clock::now();
      send_all(control.fd, request.dump() + "\n");
      const bool reached = pump(all, [&] {
        for (auto& c : conns) {
          if (c.state != target) return false;
        }
        return control.replies.count(id) > 0;
      });
      check(reached, "cycle " + std::to_string(cycle) + ": not every subscriber saw " + target);
      std::optional<Clock::time_point> first, last;
      for (auto& c : conns) {
        auto seen = std::find_if(c.changes.begin(), c.changes.end(), [&](auto& ch) { return ch.first == target; });
        if (seen == c.changes.end()) {
          ++missed;
          continue;
        }
        if (!first || seen->second < *first) first = seen->second;
        if (!last || seen->second > *last) last = seen->second;
      }
      if (first && last) {
        spread.push_back(ms(*last - *first));
        from_request.push_back(ms(*last - sent));
      }
    }
  }
  check(missed == 0, std::to_string(missed) + " subscriber(s) missed a state change");
  std::printf("fan-out to %zu subscribers over %zu state changes: first to last subscriber p50 %.2f ms, "
              "max %.2f ms; request to last subscriber p50 %.2f ms, max %.2f ms\n",
              conns.size(), spread.size(), percentile(spread, 0.5), percentile(spread, 1.0),
              percentile(from_request, 0.5), percentile(from_request, 1.0));
  return percentile(from_request, 0.5);
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One "status" at a time on `c`, `count` times (or until `until` passes); the round trips in µs.
std::vector<double> one_at_a_time(Conn& c, int count, std::uint64_t& next_id,
                                  std::optional<Clock::time_point> until = std::nullopt) {
  std::vector<double> samples;
  for (int i = 0; i < count && (!until || Clock::now() < *until); ++i) {
    const std::uint64_t id = ++next_id;
    const std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"status"})" "\n";
    const auto sent = Clock::now();
    send_all(c.fd, line);
    std::vector<Conn*> one{&c};
    if (!pump(one, [&] { return c.replies.count(id) > 0; })) {
      check(false, "a status reply did not arrive");
      break;
    }
    samples.push_back(us(c.replies[id] - sent));
    c.replies.erase(id);
    c.reply_lines.erase(id);
  }
  return samples;
}

void print_us(const char* what, const std::vector<double>& samples) {
  double sum = 0;
  for (double v : samples) sum += v;
  std::printf("%s: %zu round trips: p50 %.1f us, p99 %.1f us, max %.1f us, mean %.1f us\n", what,
              samples.size(), percentile(samples, 0.5), percentile(samples, 0.99), percentile(samples, 1.0),
              samples.empty() ? 0.0 : sum / static_cast<double>(samples.size()));
}

// Sends `count` "status" requests on a new connection that never reads, as far as the daemon
// takes them (a send that makes no progress for a second ends it), then closes it. The number
// of requests sent.
int flood_without_reading(const std::string& socket, int count) {
  const int fd = connect_to(socket);
  if (fd < 0) return 0;
  std::string burst;
  for (int i = 0; i < count; ++i) burst += R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":"status"})" "\n";
  std::string_view rest = burst;
  auto progress = Clock::now();
  while (!rest.empty() && Clock::now() - progress < std::chrono::seconds(1)) {
    const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      progress = Clock::now();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  const auto sent = std::count(burst.begin(), burst.end() - static_cast<std::ptrdiff_t>(rest.size()), '\n');
  ::close(fd);
  return static_cast<int>(sent);
}

// Sends `request` on a connection that never reads, as fast as the daemon takes it, until the
// daemon closes the connection or `count` requests were sent. True when it was closed.
bool flood_non_reader(const std::string& socket, json request, int count, int& sent) {
  const int fd = connect_to(socket);
  if (fd < 0) return false;
  send_all(fd, R"({"id":1,"cmd":"subscribe"})" "\n");
  bool closed = false;
  for (sent = 0; sent < count && !closed; ++sent) {
    request["id"] = sent + 2;
    closed = !send_all(fd, request.dump() + "\n");
  }
  if (!closed) {
    // The daemon's writer is blocked: the queue grows until the bound closes the connection.
    pollfd p{fd, POLLRDHUP, 0};
    closed = ::poll(&p, 1, 10000) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
  }
  ::close(fd);
  return closed;
}

// The base URL the stand-in started in `dir` prints, once it has; empty after five seconds.
std::string standin_base_url(const fs::path& dir) {
  std::string base_url;
  for (int i = 0; i < 500 && base_url.empty(); ++i) {
    std::istringstream out(read_file(dir / "standin.out"));
    std::string line;
    while (std::getline(out, line)) {
      if (line.starts_with("base_url=")) base_url = line.substr(9);
    }
    if (base_url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base_url;
}

// The stand-in (with `args`) and the daemon `daemon_path` in `dir`, the socket open to every
// local user; the daemon's socket path, or none (with the failure told) when one did not start.
struct Rig {
  std::optional<Child> standin, daemon;
  std::string socket;
};
bool start_rig(Rig& rig, const fs::path& dir, const std::string& daemon_path, std::vector<std::string> standin_args) {
  std::vector<std::string> argv{VR_STANDIN_PATH, "--port", "0"};
  argv.insert(argv.end(), standin_args.begin(), standin_args.end());
  rig.standin.emplace(argv, dir / "standin.out", dir / "standin.err", std::vector<std::string>{});
  const std::string base_url = standin_base_url(dir);
  if (base_url.empty()) {
    check(false, "the stand-in did not start");
    return false;
  }
  rig.socket = (dir / "verrinvpn.sock").string();
  rig.daemon.emplace(std::vector<std::string>{daemon_path, "run", "--fake-tunnel", "--no-group", "--socket", rig.socket,
                                              "--state-dir", (dir / "state").string(), "--api", base_url},
                     dir / "daemon.out", dir / "daemon.err",
                     std::vector<std::string>{"VR_UPDATE_DIR=" + (dir / "updates").string(),
                                              "VR_RUNTIME_DIR=" + (dir / "runtime").string()});
  for (int i = 0; i < 10000; ++i) {
    const int probe = connect_to(rig.socket);
    if (probe >= 0) {
      ::close(probe);
      ::chmod(dir.c_str(), 0755);
      ::chmod(rig.socket.c_str(), 0666);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  check(false, "the daemon did not start:\n" + read_file(dir / "daemon.err"));
  return false;
}

// One flooding user's side, in a process of its own as `uid` with group `gid`: `connections`
// at once, each sending `burst` and never reading, a new one for each the daemon closes, until
// `until`. Writes the number of connections the daemon closed to `out`.
[[noreturn]] void flooding_user(const std::string& socket, uid_t uid, gid_t gid, int connections,
                                const std::string& burst, Clock::time_point until, const fs::path& out) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(100);
  std::atomic<long> closed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        const int fd = connect_to(socket);
        if (fd < 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        const timeval patience{.tv_sec = 0, .tv_usec = 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        std::string_view rest = burst;
        bool gone = false;
        while (!rest.empty() && !gone && Clock::now() < until) {
          const auto n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
          gone = n < 0 && errno != EAGAIN && errno != EINTR;
        }
        while (!gone && Clock::now() < until) {
          pollfd p{fd, POLLRDHUP, 0};
          gone = ::poll(&p, 1, 100) > 0;
        }
        if (gone) ++closed;
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::ofstream(out) << closed.load();
  ::_exit(0);
}

// The flood of requests by `options.members` users beside root's requests.
void member_flood(const Options& options) {
  char dir_template[] = "/tmp/vr-ipc-load-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  const group* sudo = ::getgrnam("sudo");
  if (!sudo) {
    check(false, "no group sudo");
    return;
  }
  // An answer held this long is never given within the flood (the daemon gives up after 30 s).
  const int hold_ms = options.answer_ms > 0 ? options.answer_ms : 1000 * 1000 * 1000;
  Rig rig;
  if (!start_rig(rig, dir, options.daemon, {"--hold", "/auth/request-code=" + std::to_string(hold_ms)})) return;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_kib = rss_kib(rig.daemon->pid());

  const std::string email = std::string(60 * 1000 - 12, 'e') + "@example.com";
  std::string burst;
  for (int i = 1; i <= 64; ++i) {
    burst += R"({"id":)" + std::to_string(i) + R"(,"cmd":"request_code","email":")" + email + "\"}\n";
  }
  const auto until = Clock::now() + std::chrono::seconds(options.seconds);
  std::vector<pid_t> members;
  for (int m = 0; m < options.members; ++m) {
    const pid_t child = ::fork();
    if (child == 0) {
      flooding_user(rig.socket, static_cast<uid_t>(4201 + m), sudo->gr_gid, 128, burst, until,
                    dir / ("member" + std::to_string(m)));
    }
    members.push_back(child);
  }
  std::atomic<bool> flooding = true;
  std::atomic<long> peak_kib = idle_kib;
  std::thread watch([&] {
    while (flooding) {
      peak_kib = std::max(peak_kib.load(), rss_kib(rig.daemon->pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Conn root;
  root.fd = connect_to(rig.socket);
  std::uint64_t next_id = 1;
  std::map<std::string, std::vector<double>> took;
  int failed = 0;
  while (Clock::now() < until) {
    for (const char* cmd : {"disconnect", "status"}) {
      const auto sent = Clock::now();
      const json reply = call(root, ++next_id, {{"cmd", cmd}});
      took[cmd].push_back(ms(Clock::now() - sent));
      if (!reply.is_object() || !reply.value("ok", false)) ++failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const pid_t child : members) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  flooding = false;
  watch.join();
  long closed = 0;
  for (int m = 0; m < options.members; ++m) closed += std::atol(read_file(dir / ("member" + std::to_string(m))).c_str());
  std::printf("%d flooding member(s), 128 connections each, 64 request_code of 60 KB per connection, service %s, "
              "%d s:\n",
              options.members,
              options.answer_ms > 0 ? ("answering in " + std::to_string(options.answer_ms) + " ms").c_str() : "never answering",
              options.seconds);
  std::printf("  daemon RSS idle %ld KiB, peak %ld KiB (%.1f MiB), VmHWM %ld KiB\n", idle_kib, peak_kib.load(),
              static_cast<double>(peak_kib.load()) / 1024, rss_kib(rig.daemon->pid(), "VmHWM:"));
  for (const auto& [cmd, samples] : took) {
    std::printf("  root's %s: %zu answers, p50 %.1f ms, max %.1f ms\n", cmd.c_str(), samples.size(),
                percentile(samples, 0.5), percentile(samples, 1.0));
  }
  std::printf("  root's requests that failed: %d; connections the daemon closed: %ld\n", failed, closed);
  check(failed == 0, "a request of root's failed");
  ::close(root.fd);
  rig.daemon->stop(SIGTERM);
  rig.standin->stop(SIGTERM);
  if (!g_failed) fs::remove_all(dir);
}

// The figures of one daemon's run, in the units of the table; NaN where a phase did not run.
struct Figures {
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  double status_p50_us = kNone;
  double round_trip_p99_ms = kNone;
  double fan_out_p50_ms = kNone;
  double flood_p99_us = kNone;
  double growth_mib = kNone;
  double idle_rss_mib = kNone;
  double start_ms = kNone;
};

// The whole run against the daemon program `daemon_path`, in a temporary folder of its own.
Figures measure(const Options& options, const std::string& daemon_path) {
  Figures figures;
  char dir_template[] = "/tmp/vr-ipc-load-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  std::printf("== %s\n", daemon_path.c_str());

  Child standin({VR_STANDIN_PATH, "--port", "0"}, dir / "standin.out", dir / "standin.err", {});
  const std::string base_url = standin_base_url(dir);
  if (base_url.empty()) {
    check(false, "the stand-in did not start");
    return figures;
  }
  const std::string socket = (dir / "verrinvpn.sock").string();
  // DEBUG fills the log buffer (one line per hello), so that "logs" replies are large.
  const auto spawned = Clock::now();
  Child daemon({daemon_path, "run", "--fake-tunnel", "--no-group", "--socket", socket, "--state-dir",
                (dir / "state").string(), "--api", base_url},
               dir / "daemon.out", dir / "daemon.err",
               {"VR_LOG=debug", "VR_UPDATE_DIR=" + (dir / "updates").string(),
                "VR_RUNTIME_DIR=" + (dir / "runtime").string()});
  int probe = -1;
  while (probe < 0 && Clock::now() - spawned < std::chrono::seconds(10)) {
    probe = connect_to(socket);
    if (probe < 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (probe < 0) {
    check(false, "the daemon did not start:\n" + read_file(dir / "daemon.err"));
    return figures;
  }
  figures.start_ms = ms(Clock::now() - spawned);
  std::printf("start to socket ready: %.1f ms\n", figures.start_ms);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle_kib = rss_kib(daemon.pid());
  figures.idle_rss_mib = static_cast<double>(idle_kib) / 1024;
  std::printf("idle: daemon RSS %ld KiB, %ld threads\n", idle_kib, rss_kib(daemon.pid(), "Threads:"));

  std::uint64_t next_id = 100;
  Conn control;
  control.fd = probe;
  check(call(control, ++next_id, {{"cmd", "request_code"}, {"email", "demo@example.com"}}).value("ok", false),
        "request_code");
  check(call(control, ++next_id, {{"cmd", "verify"}, {"email", "demo@example.com"}, {"code", "246810"}})
            .value("ok", false),
        "verify");
  check(call(control, ++next_id, {{"cmd", "locations"}, {"refresh", false}}).value("ok", false), "locations");

  const auto sequential = one_at_a_time(control, options.sequential, next_id);
  figures.status_p50_us = percentile(sequential, 0.5);
  print_us("one status at a time", sequential);
  std::printf("signed in: daemon RSS %ld KiB, %ld threads\n", rss_kib(daemon.pid()), rss_kib(daemon.pid(), "Threads:"));

  std::vector<Conn> conns(static_cast<std::size_t>(options.connections));
  std::vector<Conn*> all;
  for (auto& c : conns) {
    c.fd = connect_to(socket);
    check(c.fd >= 0, "connect");
    send_all(c.fd, R"({"id":1,"cmd":"subscribe"})" "\n");
    all.push_back(&c);
  }
  const bool subscribed = pump(all, [&] {
    return std::all_of(conns.begin(), conns.end(), [](auto& c) { return c.replies.count(1) && c.events > 0; });
  });
  check(subscribed, "every connection subscribed and got its first status");
  // Subscribing starts an account refresh whose answer the manager saves to the state folder;
  // a busy disk's sync is not the IPC's cost, so the round trips wait until it is done.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::printf("%zu connections subscribed; daemon RSS %ld KiB\n", conns.size(), rss_kib(daemon.pid()));

  figures.round_trip_p99_ms = round_trips(conns, options.senders, options.rounds, next_id);
  figures.fan_out_p50_ms = fan_out(conns, control, options.cycles, next_id);

  {
    const auto baseline = one_at_a_time(control, 200, next_id);
    std::vector<double> during;
    int flooded = 0;
    std::thread flooder([&] { flooded = flood_without_reading(socket, options.flood); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    during = one_at_a_time(control, 100000, next_id, Clock::now() + std::chrono::seconds(2));
    flooder.join();
    print_us("beside no flood", baseline);
    std::printf("a connection sent %d status requests without reading\n", flooded);
    print_us("beside the flood", during);
    figures.flood_p99_us = percentile(during, 0.99);
    check(!during.empty() && percentile(during, 0.99) < 10000, "a round trip beside the flood took 10 ms or more");
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_before = rss_kib(daemon.pid());
  int sent = 0;
  const bool lines_bound =
      flood_non_reader(socket, {{"cmd", "hello"}, {"client", "load"}, {"version", "1"}}, 200000, sent);
  check(lines_bound, "a non-reader with many small replies was not closed");
  std::printf("non-reader, small replies: closed=%s after %d requests; daemon RSS %ld -> %ld KiB\n",
              lines_bound ? "yes" : "no", sent, rss_before, rss_kib(daemon.pid()));
  const json logs = call(control, ++next_id, {{"cmd", "logs"}, {"lines", 2000}});
  const auto logs_size = logs.dump().size();
  const bool bytes_bound = flood_non_reader(socket, {{"cmd", "logs"}, {"lines", 2000}}, 4000, sent);
  check(bytes_bound, "a non-reader with large replies was not closed");
  std::printf("non-reader, %zu-byte log replies: closed=%s after %d requests; daemon RSS %ld KiB (peak %ld KiB)\n",
              logs_size, bytes_bound ? "yes" : "no", sent, rss_kib(daemon.pid()), rss_kib(daemon.pid(), "VmHWM:"));
  // Status changes toward a subscriber that never reads, then the others still answer at once.
  {
    const int quiet = connect_to(socket);
    send_all(quiet, R"({"id":1,"cmd":"subscribe"})" "\n");
    fan_out(conns, control, options.cycles, next_id);
    ::close(quiet);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the closed connections' memory goes back
  const long rss_after = rss_kib(daemon.pid());
  figures.growth_mib = static_cast<double>(rss_after - rss_before) / 1024;
  std::printf("daemon RSS: %ld KiB before the non-readers, %ld KiB after they were closed (growth %ld KiB, "
              "peak %ld KiB)\n",
              rss_before, rss_after, rss_after - rss_before, rss_kib(daemon.pid(), "VmHWM:"));
  check(rss_after - rss_before < 8 * 1024, "daemon memory grew by 8 MiB or more");
  round_trips(conns, options.senders, 10, next_id);

  for (auto& c : conns) ::close(c.fd);
  ::close(control.fd);
  const int status = daemon.stop(SIGTERM);
  check(status == 0, "the daemon did not stop with status 0");
  standin.stop(SIGTERM);
  if (!g_failed) fs::remove_all(dir);
  return figures;
}

std::string cell(double value, const char* unit) {
  if (std::isnan(value)) return "-";
  char text[64];
  std::snprintf(text, sizeof text, value < 10 ? "%.2f %s" : "%.1f %s", value, unit);
  return text;
}

// The figures side by side: the daemon measured first (if any), then the one under test.
void print_table(const std::optional<Figures>& before, const Figures& now, const Options& options) {
  struct Row {
    std::string what;
    double Figures::*field;
    const char* unit;
    const char* aim;
  };
  const std::vector<Row> rows{
      {"one status at a time, p50", &Figures::status_p50_us, "us", "30 us"},
      {std::to_string(options.senders) + " connections at once, p99", &Figures::round_trip_p99_ms, "ms", "1 ms"},
      {std::to_string(options.connections) + " subscribers: request to last event, p50", &Figures::fan_out_p50_ms,
       "ms", "5 ms"},
      {"a flood beside a normal client, its p99", &Figures::flood_p99_us, "us", "keep"},
      {"growth after non-readers close", &Figures::growth_mib, "MiB", "keep (< 8 MiB)"},
      {"idle resident memory", &Figures::idle_rss_mib, "MiB", "8 MiB"},
      {"start to socket ready", &Figures::start_ms, "ms", "20 ms"},
  };
  std::printf("\n| figure | %s%s | aim |\n|---|%s---|---|\n", before ? "before | " : "", "now",
              before ? "---|" : "");
  for (const auto& row : rows) {
    std::printf("| %s | %s%s | %s |\n", row.what.c_str(),
                before ? (cell((*before).*row.field, row.unit) + " | ").c_str() : "",
                cell(now.*row.field, row.unit).c_str(), row.aim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: vr-ipc-load [--connections N] [--senders N] [--rounds N] [--cycles N] [--sequential N] "
                 "[--flood N] [--daemon PATH] [--before PATH]\n"
                 "       vr-ipc-load --members N [--answer-ms MS] [--seconds S] [--daemon PATH]\n");
    return 2;
  }
  if (options->members > 0) {
    member_flood(*options);
    std::printf("%s\n", g_failed ? "FAILED" : "ok");
    return g_failed ? 1 : 0;
  }
  std::optional<Figures> before;
  if (options->before) before = measure(*options, *options->before);
  const Figures now = measure(*options, options->daemon);
  print_table(before, now, *options);
  std::printf("%s\n", g_failed ? "FAILED" : "ok");
  return g_failed ? 1 : 0;
}
