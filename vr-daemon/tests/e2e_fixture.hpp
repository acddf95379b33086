// The real programs for end-to-end tests: the service stand-in `vr-standin` with its demo account
// and `verrinvpnd run --fake-tunnel`, both in one temporary folder, and an app's side of the IPC
// socket that tells replies from status events.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "ipc_fixture.hpp"

namespace vr_test {

inline const std::string kDaemonProgram = VR_VERRINVPND_PATH;
inline const std::string kStandinProgram = VR_STANDIN_PATH;
// The demo account of the stand-in.
inline const std::string kEmail = "demo@example.com";

// The value of "key=" in the stand-in's start-up lines.
inline std::optional<std::string> printed_value(const std::string& out, const std::string& key) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The stand-in program with the demo account, logging every request it reads.
class Standin {
 public:
  explicit Standin(const std::filesystem::path& dir, std::vector<std::string> extra = {})
      : log_(dir / "standin-requests.jsonl"), process_(start(log_, std::move(extra))) {
    if (!eventually([&] { return printed_value(process_.out_so_far(), "code").has_value(); })) {
      ADD_FAILURE() << "the stand-in did not start: " << process_.err_so_far();
      return;
    }
    base_url_ = *printed_value(process_.out_so_far(), "base_url");
  }

  // The base URL to give the daemon, with the path of the demo account's API.
  const std::string& base_url() const { return base_url_; }

  // Every request read so far, oldest first: "method", "target", "authorization", "body".
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      // The last line may still be being written.
      auto request = nlohmann::json::parse(line, nullptr, false);
      if (!request.is_discarded()) out.push_back(std::move(request));
    }
    return out;
  }
  // The requests to `path` (under the base URL, without query), oldest first.
  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (auto& r : requests()) {
      const std::string target = r["target"];
      if (r["method"] == method && target.substr(0, target.find('?')) == kPrefix + path) out.push_back(r);
    }
    return out;
  }
  // Waits until `n` requests to `path` were read; their bodies parsed as JSON (null when empty).
  std::vector<nlohmann::json> wait_for_bodies(const std::string& method, const std::string& path,
                                              std::size_t n = 1) const {
    std::vector<nlohmann::json> bodies;
    eventually([&] { return requests_to(method, path).size() >= n; });
    for (auto& r : requests_to(method, path)) {
      const std::string body = r["body"];
      bodies.push_back(body.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(body));
    }
    return bodies;
  }

  static constexpr const char* kPrefix = "/api/app/v1";  // the base URL's path

 private:
  static Running start(const std::filesystem::path& log, std::vector<std::string> extra) {
    std::vector<std::string> argv{kStandinProgram, "--port", "0", "--log", log.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return start_program(argv);
  }

  std::filesystem::path log_;
  Running process_;
  std::string base_url_;
};

// How the daemon brings tunnels up: the fake backend, or the Linux backends (only inside the
// sandbox), which also get VR_STATE_DIR as the state folder, since the resolv.conf backup
// follows that variable alone.
enum class Tunnels { Fake, Linux };

// `verrinvpnd run --no-group` (with `--fake-tunnel` unless the tunnels are Linux ones) with its
// socket, state, runtime and update folders in `dir`, against `api`; `env` adds to or overrides
// the fixture's variables.
class DaemonProgram {
 public:
  // `program`: the daemon's executable, the build's own unless a test runs a copy.
  DaemonProgram(const std::filesystem::path& dir, const std::string& api, std::vector<std::string> extra = {},
                Tunnels tunnels = Tunnels::Fake, const Environment& env = {}, std::string program = kDaemonProgram)
      : socket_((dir / "run" / "verrinvpn.sock").string()), state_(dir / "state"), program_(std::move(program)),
        process_(start_program(arguments(api, std::move(extra), tunnels), environment(dir, tunnels, env))) {}

  // The sanitized daemon with the Linux backends served its socket 6-15 s after its start on
  // two cores kept busy by `stress` (its start-up clean-up's `ip` commands are most of it).
  static constexpr auto kStartBound = std::chrono::seconds(150);

  // Waits until the daemon serves its socket and catches the stop signals.
  bool ready() {
    return eventually([&] { return answers(socket_) && catches_stop_signals(process_.pid()); }, kStartBound);
  }

  const std::string& socket() const { return socket_; }
  const std::filesystem::path& state_dir() const { return state_; }
  Running& process() { return process_; }
  Client connect() const { return Client::connect(socket_); }

  static bool answers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

 private:
  std::vector<std::string> arguments(const std::string& api, std::vector<std::string> extra, Tunnels tunnels) const {
    std::vector<std::string> argv{program_, "run", "--no-group", "--socket", socket_, "--state-dir",
                                  state_.string(), "--api", api};
    if (tunnels == Tunnels::Fake) argv.insert(argv.begin() + 2, "--fake-tunnel");
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  Environment environment(const std::filesystem::path& dir, Tunnels tunnels, const Environment& overrides) const {
    Environment env{{"VR_LOG", "info"},
                    {"VR_RUNTIME_DIR", (dir / "runtime").string()},
                    {"VR_UPDATE_DIR", (dir / "updates").string()},
                    {"VR_STATE_DIR", tunnels == Tunnels::Linux ? std::optional(state_.string()) : std::nullopt},
                    {"VR_SOCKET", std::nullopt},
                    {"VR_API_BASE_URL", std::nullopt},
                    {"VR_TEST_EXCLUDE", std::nullopt},
                    {"VR_FAKE_VERSION", std::nullopt}};
    for (const auto& [name, value] : overrides) env[name] = value;
    return env;
  }

  std::string socket_;
  std::filesystem::path state_;
  std::string program_;
  Running process_;
};

// An app on the IPC socket: requests with fresh ids, replies matched by id, status events kept in
// arrival order.
class App {
 public:
  explicit App(Client client) : client_(std::move(client)) {}

  // Sends `request` (an object without "id") and waits for its reply.
  nlohmann::json call(nlohmann::json request, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const std::uint64_t id = ++last_id_;
    request["id"] = id;
    client_.send(request.dump() + "\n");
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const auto message = next(until);
      if (!message) break;
      if (message->contains("id") && (*message)["id"] == id) return *message;
    }
    ADD_FAILURE() << "no reply to " << request.dump();
    return nullptr;
  }
  // The reply's data, failing the test when the reply is not ok.
  nlohmann::json data(nlohmann::json request) {
    auto reply = call(request);
    EXPECT_EQ(reply.value("ok", false), true) << request.dump() << " -> " << reply.dump();
    return reply.is_object() && reply.contains("data") ? reply["data"] : nlohmann::json(nullptr);
  }

  // The first status event (kept or arriving) whose data meets `wanted`; events before it are
  // consumed. Null after `limit`.
  nlohmann::json status_until(const std::function<bool(const nlohmann::json&)>& wanted,
                              std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (!events_.empty()) {
        auto event = std::move(events_.front());
        events_.pop_front();
        if (wanted(event["data"])) return event["data"];
      }
      if (!next(until)) return nullptr;
    }
  }
  nlohmann::json state_becomes(const std::string& state) {
    auto status = status_until([&](const nlohmann::json& s) { return s["state"] == state; });
    EXPECT_FALSE(status.is_null()) << "the state did not become " << state;
    return status;
  }

  Client& client() { return client_; }

 private:
  // Reads one line; events are kept, replies returned. None at the end or after `until`.
  std::optional<nlohmann::json> next(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const auto line = client_.line(left);
    if (!line) return std::nullopt;
    auto message = nlohmann::json::parse(*line);
    if (message.contains("event")) {
      events_.push_back(message);
      return nlohmann::json::object();
    }
    return message;
  }

  Client client_;
  std::uint64_t last_id_ = 0;
  std::deque<nlohmann::json> events_;
};

}  // namespace vr_test
