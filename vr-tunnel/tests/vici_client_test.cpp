// The VICI client against the fake charon: answers, failure texts, the time limit, and that a
// connection whose operation failed in transport refuses every later operation, so a late
// answer never passes for the next command's.
#include "vici/client.hpp"

#include "async_fixture.hpp"
#include "fake_charon.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vr_tunnel::vici {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using vr_testing::FakeCharon;
using Script = FakeCharon::Script;

// Builds a four-byte big-endian length prefix, most significant byte first: 524289 is 0x00080001,
// so it becomes the bytes 00 08 00 01.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A CMD_RESPONSE whose body is exactly `body_size` bytes.
std::string response_of_size(std::size_t body_size) {
  // Each element is a pair named "k": type byte 3, name length 1, the name, a two-byte big-endian
  // value length, then the value, so it costs 5 bytes more than its value.
  std::string elements;
  // One byte of the body goes to the packet type written after the prefix. For 524288 this leaves
  // 524287: seven full elements take 7 × 65540 = 458780, and the last gets 65502 bytes of value,
  // which uses up the remaining 65507 exactly.
  std::size_t left = body_size - 1;
  while (left > 0) {
    // The value length field has two bytes, so one element holds at most 65535 bytes of value.
    const std::size_t value = std::min<std::size_t>(left - 5, 65535);
    elements += "\x03\x01k"s + static_cast<char>(value >> 8) + static_cast<char>(value & 0xFF) +
                std::string(value, 'v');
    left -= value + 5;
  }
  // The prefix counts only the body after it, so the type byte plus the elements come to exactly
  // body_size bytes.
  return be32(static_cast<std::uint32_t>(body_size)) + "\x01"s + elements;
}

class ViciClient : public vr_test::AsyncTest {
 protected:
  // Removes the per-process directory together with the fake charon's socket file.
  ~ViciClient() override { std::filesystem::remove_all(dir_); }

  static std::filesystem::path make_dir() {
    // The process id keeps separate test processes from sharing a socket path.
    auto dir = std::filesystem::temp_directory_path() / ("vici-client-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }

  // Made before the fake charon, whose socket lies in it.
  std::filesystem::path dir_ = make_dir();
  FakeCharon charon_{dir_ / "charon.vici"};

  // The connection, or why there is none.
  using Connected = std::pair<std::optional<Vici>, std::string>;
  // Gives the connection with "ok", or no connection with the failure text. limit bounds each
  // later operation; connect_limit bounds how long connect keeps asking a busy listener.
  Connected open(std::string path, std::chrono::milliseconds limit, std::chrono::milliseconds connect_limit = 3s) {
    // The coroutine lambda takes its inputs as parameters, not captures. Parameters are copied
    // into the coroutine frame, while captures would live in the lambda temporary, which is gone
    // before the coroutine finishes.
    return run([](std::string path, std::chrono::milliseconds limit,
                  std::chrono::milliseconds connect_limit) -> boost::asio::awaitable<Connected> {
      auto v = co_await Vici::connect(path, limit, connect_limit);
      if (!v) co_return Connected{std::nullopt, v.error().message()};
      co_return Connected{std::move(*v), "ok"};
    }(std::move(path), limit, connect_limit));
  }
  // Throws the connect failure text, so a fixture that cannot connect fails the test with that
  // text.
  Vici connect(std::chrono::milliseconds limit = 2s) {
    auto v = open(charon_.path().string(), limit);
    if (!v.first) throw std::runtime_error(v.second);
    return std::move(*v.first);
  }
  // Turns a result into one string, so that table cases compare answers and failures the same way.
  static std::string text(const vr_core::Result<Msg>& r) { return r ? "ok" : r.error().message(); }
};

// The events sent before the answer are passed over; request returns only the answer.
TEST_F(ViciClient, RequestReturnsTheAnswerAfterEvents) {
  const Msg answer = Msg().pair("success", "yes").pair("n", "1");
  charon_.on("cmd", Script{FakeCharon::event("log", Msg().pair("a", "1")), FakeCharon::event("x", Msg()),
                           FakeCharon::answer(answer)});
  auto vici = connect();
  auto r = run(vici.request("cmd", Msg().pair("ike", "verrinvpn")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, answer);
  ASSERT_EQ(charon_.requests("cmd").size(), 1u);
  EXPECT_EQ(charon_.requests("cmd")[0], Msg().pair("ike", "verrinvpn"));
}

TEST_F(ViciClient, FailureTextsAndWhetherTheConnectionStaysOpen) {
  struct Case {
    const char* what;
    Script script;
    std::string error;  // "ok" for an answer
    bool stays_open;
  };
  // Cases marked to stay open end in a well-formed answer, even a refusal. The others are
  // transport or framing failures, after which the connection keeps that failure. The body limit
  // is inclusive: 524288 reads, while 524289 is rejected.
  const Case cases[] = {
      {"largest body", {FakeCharon::raw(response_of_size(524288))}, "ok", true},
      {"unknown command", {FakeCharon::type_only(FakeCharon::PacketType::CmdUnknown)}, "VICI: unknown command cmd", true},
      {"refused", {FakeCharon::refuse("no way")}, "ok", true},
      {"confirm instead of answer", {FakeCharon::type_only(FakeCharon::PacketType::EventConfirm)},
       "VICI: unexpected packet 5", false},
      {"silence", FakeCharon::silence(), "VICI cmd timed out", false},
      {"closed before a packet", {FakeCharon::close()},
       "VICI read (charon closed the socket?): unexpected end of file", false},
      {"closed inside the length", {FakeCharon::raw("\x00\x00"s), FakeCharon::close()},
       "VICI read (charon closed the socket?): unexpected end of file", false},
      {"length 0", {FakeCharon::raw(be32(0))}, "VICI: bad packet length 0", false},
      {"length above the limit", {FakeCharon::raw(be32(524289))}, "VICI: bad packet length 524289", false},
      {"closed inside the body", {FakeCharon::raw(be32(16) + "\x01"s), FakeCharon::close()}, "VICI read: early eof",
       false},
      {"event of the type byte alone", {FakeCharon::raw(be32(1) + "\x07"s)}, "VICI: truncated event", false},
      {"event name past the end", {FakeCharon::raw(be32(3) + "\x07\x05" "ab"s)}, "VICI: truncated event", false},
      {"answer that does not decode", {FakeCharon::raw(be32(2) + "\x01\x09"s)}, "VICI: unknown element 9", false},
  };
  // Each case gets a fresh connection, because a failing case leaves its connection unusable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    charon_.on("cmd", c.script);
    // A limit far above the at-once failure of a closed connection, which a wait for it would
    // exceed tenfold.
    auto vici = connect(3s);
    EXPECT_EQ(text(run(vici.request("cmd", Msg()))), c.error);
    // The command count before the second request shows whether a closed connection sent anything.
    const auto before = charon_.commands().size();
    const auto started = std::chrono::steady_clock::now();
    auto next = run(vici.request("next", Msg()));
    if (c.stays_open) {
      EXPECT_EQ(text(next), "ok");
    } else {
      EXPECT_EQ(text(next), c.error);
      EXPECT_EQ(charon_.commands().size(), before) << "a closed connection sent a command";
      // A closed connection has to fail at once, not after the 3 s limit.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
    }
  }
}

// The answer comes 400 ms after the command, past the 150 ms limit. The sleep lets it reach the
// socket before the second request, which must still report the first request's timeout and send
// nothing.
TEST_F(ViciClient, ALateAnswerNeverPassesForTheNextOne) {
  charon_.on("slow", Script{FakeCharon::wait(400ms), FakeCharon::answer(Msg().pair("late", "yes"))});
  auto vici = connect(150ms);
  EXPECT_EQ(text(run(vici.request("slow", Msg()))), "VICI slow timed out");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(text(run(vici.request("next", Msg()))), "VICI slow timed out");
  EXPECT_EQ(charon_.commands(), std::vector<std::string>{"slow"});
}

// A 256-byte name fails while encoding, before anything is written, so the connection stays usable
// and charon sees only "next".
TEST_F(ViciClient, NameTooLongSendsNothing) {
  auto vici = connect();
  const std::string name(256, 'c');
  EXPECT_EQ(text(run(vici.request(name, Msg()))), "VICI name too long: " + name);
  EXPECT_EQ(text(run(vici.request("next", Msg()))), "ok");
  EXPECT_EQ(charon_.commands(), std::vector<std::string>{"next"});
}

// The fake answers with events under two names, and only the subscribed name's events are kept, in
// their order. It receives three packets: one named list-sa before the command, the command with
// its message, and one named list-sa after it.
TEST_F(ViciClient, StreamCollectsItsEventsInOrder) {
  const Msg answer = Msg().pair("success", "yes");
  charon_.on("list-sas", Script{FakeCharon::event("list-sa", Msg().pair("n", "1")),
                                FakeCharon::event("list-sas", Msg().pair("n", "x")),
                                FakeCharon::event("list-sa", Msg()), FakeCharon::answer(answer)});
  auto vici = connect();
  auto r = run(vici.stream("list-sas", "list-sa", Msg().pair("noblock", "yes")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->events, (std::vector<Msg>{Msg().pair("n", "1"), Msg()}));
  EXPECT_EQ(r->answer, answer);
  const auto got = charon_.received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 3);
  EXPECT_EQ(got[0].name, "list-sa");
  EXPECT_EQ(got[1].type, 0);
  EXPECT_EQ(got[1].name, "list-sas");
  EXPECT_EQ(got[1].msg, Msg().pair("noblock", "yes"));
  EXPECT_EQ(got[2].type, 4);
  EXPECT_EQ(got[2].name, "list-sa");
}

// Once the answer has arrived, a failure while unregistering does not change the stream's result.
TEST_F(ViciClient, StreamIgnoresWhatFollowsTheUnregistration) {
  // A bad packet after the answer is what the client reads in place of the confirmation.
  charon_.on("list-sas", Script{FakeCharon::event("list-sa", Msg().pair("n", "1")), FakeCharon::ok(),
                                FakeCharon::raw(be32(0))});
  auto vici = connect();
  auto r = run(vici.stream("list-sas", "list-sa", Msg()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->events.size(), 1u);
}

TEST_F(ViciClient, StreamFailures) {
  struct Case {
    const char* what;
    Script registration;
    Script command;
    std::string error;
    bool command_sent;
  };
  // Failures while registering stop before the command is sent. Failures after the confirmation
  // come with the command already sent.
  const Case cases[] = {
      {"unknown event", {FakeCharon::type_only(FakeCharon::PacketType::EventUnknown)}, {FakeCharon::ok()},
       "VICI: unknown event list-sa", false},
      {"answer instead of confirm", {FakeCharon::ok()}, {FakeCharon::ok()}, "VICI: unexpected packet 1", false},
      {"silent registration", FakeCharon::silence(), {FakeCharon::ok()}, "VICI list-sas timed out", false},
      {"silent command", {FakeCharon::type_only(FakeCharon::PacketType::EventConfirm)}, FakeCharon::silence(),
       "VICI list-sas timed out", true},
      {"unknown command", {FakeCharon::type_only(FakeCharon::PacketType::EventConfirm)},
       {FakeCharon::type_only(FakeCharon::PacketType::CmdUnknown)}, "VICI: unknown command list-sas", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    charon_.on_register("list-sa", c.registration);
    charon_.on("list-sas", c.command);
    // The fake charon keeps requests across cases, so each case counts only its own.
    const auto before = charon_.requests("list-sas").size();
    // The short limit keeps the silent cases quick.
    auto vici = connect(300ms);
    auto r = run(vici.stream("list-sas", "list-sa", Msg()));
    EXPECT_EQ(r ? "ok" : r.error().message(), c.error);
    EXPECT_EQ(charon_.requests("list-sas").size() - before, c.command_sent ? 1u : 0u);
  }
}

TEST_F(ViciClient, ConnectFailures) {
  // A missing path gives ENOENT's text. A plain file that is not a socket gives ECONNREFUSED's
  // text.
  EXPECT_EQ(open((dir_ / "absent.vici").string(), 1s).second, "VICI connect: No such file or directory");
  const auto file = dir_ / "plain";
  { std::ofstream(file) << "x"; }
  EXPECT_EQ(open(file.string(), 1s).second, "VICI connect: Connection refused");
}

TEST_F(ViciClient, AFullListenQueueIsRetriedUntilTheConnectLimit) {
  FakeCharon busy(dir_ / "busy.vici", FakeCharon::FullQueue{});
  // The queue stays full, so connect keeps retrying until its 300 ms limit ends and sends no
  // command.
  EXPECT_EQ(open(busy.path().string(), 1s, 300ms).second, "VICI connect timed out");
  EXPECT_EQ(busy.commands(), std::vector<std::string>{});

  // Room in the queue while the connect asks again: a working connection.
  std::thread accept_soon([&] {
    std::this_thread::sleep_for(100ms);
    busy.accept_again();
  });
  auto opened = open(busy.path().string(), 2s);
  // Joined before any assert can return, so the thread never outlives busy.
  accept_soon.join();
  ASSERT_TRUE(opened.first) << opened.second;
  EXPECT_EQ(text(run(opened.first->request("cmd", Msg()))), "ok");
  EXPECT_EQ(busy.commands(), std::vector<std::string>{"cmd"});
}

}  // namespace
}  // namespace vr_tunnel::vici
