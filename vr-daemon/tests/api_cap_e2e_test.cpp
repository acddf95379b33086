// The real daemon against a service whose answers never end: each call fails at the API client's
// cap as a network error, and the daemon's memory grows by a few times the cap at most.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e_fixture.hpp"
#include "standin.hpp"

namespace {

namespace fs = std::filesystem;
namespace standin = vr_test::standin;

// The process's peak resident size (VmHWM), in KiB; 0 when unreadable.
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

TEST(ServiceAnswerCap, EndlessAnswersFailAsNetworkErrorsAndCostTheDaemonLittle) {
  constexpr std::uint64_t kCapKib = 4 * 1024;
  constexpr std::uint64_t kCalls = 3;
  char dir_template[] = "/tmp/vr-cap-XXXXXX";
  const fs::path dir = ::mkdtemp(dir_template);
  standin::Server service(standin::Tls::Off);
  standin::Reply endless = standin::Reply::json(200, R"({"locations":[)" + std::string(64 * 1024, ' '));
  endless.framing = standin::Reply::Framing::Chunked;
  endless.piece_size = 16 * 1024;
  endless.endless = true;
  service.on("GET", "/locations", endless);
  {
    vr_test::DaemonProgram daemon(dir, service.base_url());
    ASSERT_TRUE(daemon.ready()) << daemon.process().err_so_far();
    const auto before = peak_rss_kib(daemon.process().pid());
    ASSERT_GT(before, 0u);
    vr_test::App app(daemon.connect());
    for (std::uint64_t call = 0; call < kCalls; ++call) {
      const auto reply = app.call({{"cmd", "locations"}, {"refresh", true}});
      // A network error: the code of an answer that never came (a status would give its own).
      const bool network_error =
          reply.is_object() && reply.value("ok", true) == false && reply["error"]["code"] == "upstream";
      EXPECT_TRUE(network_error) << reply.dump();
    }
    const auto after = peak_rss_kib(daemon.process().pid());
    // Per call, the body grows to the cap, doubling as it goes, and the sanitizers' quarantine
    // keeps what each call freed: about 2.5 times the cap. Unbounded, three calls took 2.4 GB.
    EXPECT_LT(after - before, kCalls * 6 * kCapKib) << "peak RSS " << before << " KiB before, " << after << " KiB after";
    std::printf("daemon peak RSS: %llu KiB before, %llu KiB after %llu capped answers\n",
                static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
                static_cast<unsigned long long>(kCalls));
  }
  fs::remove_all(dir);
}

}  // namespace
