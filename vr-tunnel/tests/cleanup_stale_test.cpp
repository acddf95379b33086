// The start-up clean-up in the sandbox: its steps in order, charon's unload through a recording
// stand-in, and the lines it logs; the look at what is left, charon's part of it included.
#include "linux/factory.hpp"
#include "linux/ikev2.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "coro.hpp"
#include "fake_charon.hpp"
#include "log_capture.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using vr_tunnel::linux::Ikev2Unload;
using vr_tunnel::linux::LinuxFactory;
using Calls = std::vector<std::string>;

// Written into the ip log in place of an ip command, so the unload's order among the ip calls can
// be checked.
constexpr const char* kUnloaded = "(ikev2 unload)";

// For each family, both rules and the table are removed; every clean-up ends with this list,
// leftovers or not.
const Calls kRoutingDown{
    "-4 rule del priority 31801", "-4 rule del priority 31800", "-4 route flush table 51820",
    "-6 rule del priority 31801", "-6 rule del priority 31800", "-6 route flush table 51820",
};

// Writes its call into the `ip` log, so that its place among the commands shows.
class RecordingUnload final : public Ikev2Unload {
 public:
  // Appends a line instead of talking to charon.
  boost::asio::awaitable<void> unload() const override {
    std::ofstream(vr_test::ip_log_path(), std::ios::app) << kUnloaded << "\n";
    co_return;
  }
};

void clean_up() {
  // Each call builds a fresh factory with the recording unload and false as its first argument.
  const LinuxFactory factory(false, std::make_shared<RecordingUnload>());
  vr_test::run_coro(factory.cleanup_stale());
}

Calls concat(Calls head, const Calls& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// With nothing left over, only the routing commands run and nothing is logged.
TEST(CleanupStale, CleanHostRunsTheSixRoutingCommandsAndLogsNothing) {
  if (!vr_test::in_sandbox()) return;
  vr_test::LogCapture log;
  clean_up();
  EXPECT_EQ(vr_test::ip_calls(), kRoutingDown);
  EXPECT_EQ(log.lines(), Calls{});
}

TEST(CleanupStale, UnloadsFromCharonOnlyWhenAViciSocketExists) {
  if (!vr_test::in_sandbox()) return;
  // Each socket path is tried alone: any file there triggers the unload, which comes before
  // vrike0's deletion, and the resolv file is removed too.
  for (const char* socket : {"/run/charon.vici", "/run/strongswan/charon.vici"}) {
    vr_test::clear_ip_calls();
    fs::create_directories(fs::path(socket).parent_path());
    vr_test::write_file(socket, "");  // any kind of file counts as the socket
    vr_test::real_ip({"tuntap", "add", "vrike0", "mode", "tun"});
    vr_test::write_file(vr_test::runtime_dir() / "ikev2-resolv.conf", "nameserver 10.1.1.1\n");
    vr_test::LogCapture log;
    clean_up();
    EXPECT_EQ(vr_test::ip_calls(), concat({kUnloaded, "link del dev vrike0"}, kRoutingDown)) << socket;
    EXPECT_EQ(log.lines(), Calls{}) << "vrike0 goes with charon's leftovers, silently";
    EXPECT_FALSE(fs::exists(vr_test::runtime_dir() / "ikev2-resolv.conf"));
    fs::remove(socket);
  }
  // With both sockets removed, no unload line appears.
  vr_test::clear_ip_calls();
  clean_up();
  EXPECT_EQ(vr_test::ip_calls(), kRoutingDown);
}

TEST(CleanupStale, ALinkThatStaysIsWarnedAboutAndTheRestGoesOn) {
  if (!vr_test::in_sandbox()) return;
  for (const char* link : {"vrwg0", "vrovpn0"}) vr_test::real_ip({"tuntap", "add", link, "mode", "tun"});
  vr_test::script_ip("link del dev vrwg0", {.exit_code = 2, .err = "RTNETLINK answers: Operation not permitted\n"});
  vr_test::LogCapture log;
  clean_up();
  // Expected: a WARN for vrwg0, then an INFO line for each of the two links.
  EXPECT_EQ(log.lines(), (Calls{"WARN cannot delete vrwg0: ip link del dev vrwg0: RTNETLINK answers: Operation "
                                "not permitted",
                                "INFO removed stale interface vrwg0", "INFO removed stale interface vrovpn0"}));
  EXPECT_EQ(vr_test::ip_calls(), concat({"link del dev vrwg0", "link del dev vrovpn0"}, kRoutingDown));
  EXPECT_TRUE(fs::exists("/sys/class/net/vrwg0"));
  EXPECT_FALSE(fs::exists("/sys/class/net/vrovpn0"));
}

// What charon still holds of the daemon is named; a charon that does not answer the look is
// no proof of a clean host.
TEST(CleanupStale, TheLookNamesWhatCharonStillHolds) {
  if (!vr_test::in_sandbox()) return;
  using vr_testing::FakeCharon;
  using vr_tunnel::vici::Msg;
  // Script for a listing that reports a verrinvpn section, followed by the ok answer.
  const auto ours = [](const char* event) {
    return FakeCharon::Script{FakeCharon::event(event, Msg().section("verrinvpn", Msg().pair("state", "ESTABLISHED"))),
                              FakeCharon::ok()};
  };
  struct Case {
    const char* what;
    std::optional<FakeCharon::Script> conns, sas;  // none: charon's default, an empty listing
    Calls left;
  };
  // Each case programs at most one listing; silence keeps charon from answering, which must be
  // reported as unknown and not as clean.
  const Case cases[] = {
      {"nothing of ours", std::nullopt, std::nullopt, {}},
      {"the connection", ours("list-conn"), std::nullopt, {"IKEv2 connection verrinvpn in charon"}},
      {"the SA", std::nullopt, ours("list-sa"), {"IKEv2 SA verrinvpn in charon"}},
      {"no answer", FakeCharon::silence(), std::nullopt, {"IKEv2 state in charon unknown (charon does not answer)"}},
  };
  const LinuxFactory factory(false, std::make_shared<RecordingUnload>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCharon charon("/run/charon.vici");
    if (c.conns) charon.on("list-conns", *c.conns);
    if (c.sas) charon.on("list-sas", *c.sas);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vr_test::run_coro(factory.leftovers()), c.left);
    // A silent charon must not stall the look; 15s bounds its wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
  // The FakeCharon ended with its loop iteration, so no socket exists and the look is empty.
  EXPECT_EQ(vr_test::run_coro(factory.leftovers()), Calls{}) << "without a socket, charon is not asked";
}

}  // namespace
