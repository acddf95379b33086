// vr-standin: the service stand-in as a program, serving the demo account until SIGINT or
// SIGTERM.
//
//   vr-standin [--port N] [--tls --ca-out FILE] [--code CODE] [--log FILE] [--heartbeat-delay MS]
//              [--connect-answers DIR] [--hold PATH=MS]... [--hold-switch FILE]
//
// Prints the base URL to give the daemon (--api or VR_API_BASE_URL), the sign-in code it accepts
// and, with --tls, where the CA certificate was written (for SSL_CERT_FILE). With --log, every
// request read is appended to FILE as one JSON line as soon as it arrives ("method", "target",
// "authorization" or null, "body"), so that a test can check what the daemon sent.
// --heartbeat-delay holds every heartbeat answer back, to make the daemon's stop take a while.
// --hold holds every answer to PATH (below the base URL's path, as "/me") back MS milliseconds,
// a slow service for one call; it may be given for several paths. With --hold-switch, only the
// requests read while FILE exists are held.
// --connect-answers answers connect requests from the files a test writes in DIR, in order, the
// last repeating, optionally by the protocols a request excludes (see connect_files.hpp).
#include "demo.hpp"
#include "standin.hpp"

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vr-standin [--port N] [--tls --ca-out FILE] [--code CODE] [--log FILE] "
               "[--heartbeat-delay MS] [--connect-answers DIR] [--hold PATH=MS]... [--hold-switch FILE]\n");
  return 2;
}

nlohmann::json logged_line(const vr_test::standin::Logged& request) {
  const auto authorization = request.header("Authorization");
  return {{"method", request.method},
          {"target", request.target},
          {"authorization", authorization ? nlohmann::json(*authorization) : nlohmann::json(nullptr)},
          {"body", request.body}};
}

// Appends the server's requests to `out` as they arrive, until `stop` is set.
void log_requests(const vr_test::standin::Server& server, std::ofstream& out, const std::atomic<bool>& stop) {
  std::size_t written = 0;
  while (!stop.load()) {
    server.wait_for_requests(written + 1, std::chrono::milliseconds(100));
    const auto requests = server.requests();
    for (; written < requests.size(); ++written) {
      out << logged_line(requests[written]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    out.flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace standin = vr_test::standin;
  std::uint16_t port = 0;
  bool tls = false;
  std::string ca_out;
  std::string log_path;
  standin::DemoAccount account;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = value();
      if (!v) return usage();
      port = static_cast<std::uint16_t>(std::strtoul(v, nullptr, 10));
    } else if (arg == "--tls") {
      tls = true;
    } else if (arg == "--ca-out") {
      const char* v = value();
      if (!v) return usage();
      ca_out = v;
    } else if (arg == "--code") {
      const char* v = value();
      if (!v) return usage();
      account.code = v;
    } else if (arg == "--log") {
      const char* v = value();
      if (!v) return usage();
      log_path = v;
    } else if (arg == "--heartbeat-delay") {
      const char* v = value();
      if (!v) return usage();
      account.heartbeat_delay = std::chrono::milliseconds(std::strtoul(v, nullptr, 10));
    } else if (arg == "--hold") {
      const char* v = value();
      const std::string_view hold = v ? v : "";
      const auto eq = hold.rfind('=');
      if (eq == std::string_view::npos) return usage();
      account.holds[std::string(hold.substr(0, eq))] =
          std::chrono::milliseconds(std::strtoul(std::string(hold.substr(eq + 1)).c_str(), nullptr, 10));
    } else if (arg == "--hold-switch") {
      const char* v = value();
      if (!v) return usage();
      account.hold_switch = v;
    } else if (arg == "--connect-answers") {
      const char* v = value();
      if (!v) return usage();
      account.connect_answers = v;
    } else {
      return usage();
    }
  }
  if (tls && ca_out.empty()) return usage();

  // Signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      std::fprintf(stderr, "vr-standin: cannot write %s\n", log_path.c_str());
      return 1;
    }
  }
  // A taken port is the likely failure: said in one line, for the demo script to show.
  std::optional<standin::Server> listening;
  try {
    listening.emplace(tls ? standin::Tls::On : standin::Tls::Off, port);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "vr-standin: cannot listen on 127.0.0.1 port %u: %s\n", static_cast<unsigned>(port),
                 e.code().message().c_str());
    return 1;
  }
  auto& server = *listening;
  standin::serve_demo(server, account);
  std::atomic<bool> stop_logging{false};
  std::thread logger;
  if (log.is_open()) logger = std::thread([&] { log_requests(server, log, stop_logging); });
  if (tls) {
    std::ofstream out(ca_out);
    out << server.pki().ca_pem;
    if (!out) {
      std::fprintf(stderr, "vr-standin: cannot write %s\n", ca_out.c_str());
      return 1;
    }
    std::printf("ca=%s\n", ca_out.c_str());
  }
  std::printf("base_url=%s%s\nemail=%s\ncode=%s\n", server.base_url().c_str(), account.prefix.c_str(),
              account.email.c_str(), account.code.c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  stop_logging = true;
  if (logger.joinable()) logger.join();
  return 0;
}
