// vr-standin: the service stand-in as a program, serving the demo account until SIGINT or
// SIGTERM.
//
//   vr-standin [--port N] [--tls --ca-out FILE] [--code CODE]
//
// Prints the base URL to give the daemon (--api or VR_API_BASE_URL), the sign-in code it accepts
// and, with --tls, where the CA certificate was written (for SSL_CERT_FILE).
#include "demo.hpp"
#include "standin.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace {

int usage() {
  std::fprintf(stderr, "usage: vr-standin [--port N] [--tls --ca-out FILE] [--code CODE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace standin = vr_test::standin;
  std::uint16_t port = 0;
  bool tls = false;
  std::string ca_out;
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

  standin::Server server(tls ? standin::Tls::On : standin::Tls::Off, port);
  standin::serve_demo(server, account);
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
  return 0;
}
