// The product end to end: the real verrinvpnd on the fake tunnel, talking to the real service
// stand-in program, driven over its IPC socket as an app would.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "e2e_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCode = "246810";
const std::string kToken = "Bearer demo-device-token-3f9a1c";

class EndToEnd : public ::testing::Test {
 protected:
  EndToEnd() {
    // mkdtemp rewrites the six X's in place, so the template has to be a writable array rather
    // than a literal.
    char dir_template[] = "/tmp/vr-e2e-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
  }
  ~EndToEnd() override { fs::remove_all(dir_); }

  // The stand-in and the daemon, both running; the test fails when either does not start.
  void start(std::vector<std::string> standin_options = {}) {
    standin_.emplace(dir_, std::move(standin_options));
    ASSERT_FALSE(standin_->base_url().empty());
    daemon_.emplace(dir_, standin_->base_url());
    // A daemon that does not get ready shows its standard error so far.
    ASSERT_TRUE(daemon_->ready()) << daemon_->process().err_so_far();
  }

  // Each call opens a fresh IPC connection, so a subscriber's events and another app's replies
  // never mix on one socket.
  vr_test::App app() { return vr_test::App(daemon_->connect()); }

  // Signs in with the demo code and waits for the status to say so.
  void sign_in(vr_test::App& subscriber, vr_test::App& app) {
    // A successful request_code answers with an empty object.
    EXPECT_EQ(app.data({{"cmd", "request_code"}, {"email", vr_test::kEmail}}), json::object());
    // The e-mail is padded with spaces and the code carries a dash. The daemon has to trim the one
    // and reduce the other to digits before calling the service.
    const auto verified = app.data({{"cmd", "verify"}, {"email", " " + vr_test::kEmail + " "}, {"code", "246-810"}});
    EXPECT_EQ(verified["service_id"], 501);
    EXPECT_EQ(verified["customer"]["email"], vr_test::kEmail);
    // Sign-in only counts as done once a status with signed_in true reaches the subscriber.
    subscriber.status_until([](const json& s) { return s["signed_in"] == true; });
  }

  fs::path dir_;
  // Optional so that start() can build it with per-test options after the fixture exists.
  std::optional<vr_test::Standin> standin_;
  std::optional<vr_test::DaemonProgram> daemon_;
};

TEST_F(EndToEnd, HelloRepliesWithTheseExactBytes) {
  start();
  auto client = daemon_->connect();
  client.send("{\"id\":1,\"cmd\":\"hello\",\"client\":\"e2e\",\"version\":\"1.0\"}\n");
  // Whole-line comparison, so member order, the daemon version and the protocol number are all
  // pinned.
  EXPECT_EQ(client.line(), R"({"id":1,"ok":true,"data":{"daemon_version":"0.1.6","protocol":1}})");
  // Member order does not matter, and the largest id comes back whole.
  client.send("{\"version\":\"1.0\",\"client\":\"e2e\",\"cmd\":0,\"id\":18446744073709551615}\n");
  // 18446744073709551615 is 2^64−1, the largest u64; it comes back exactly, not rounded through a
  // double. cmd 0 is read as a variant index, and index 0 is hello.
  EXPECT_EQ(client.line(), R"({"id":18446744073709551615,"ok":true,"data":{"daemon_version":"0.1.6","protocol":1}})");
}

TEST_F(EndToEnd, BadRequestsAreAnsweredWithTheReadersMessage) {
  start();
  struct Case {
    std::string line;
    std::string reply;  // after {"id":N,"ok":false,"error":{"code":"bad_request",...,"message_en":"
  };
  // The seventeen commands in declaration order, so an integer cmd is valid only from 0 to 16.
  // That is why 17 is refused.
  const std::string one_of =
      "one of `hello`, `status`, `request_code`, `verify`, `logout`, `account`, `select_service`, "
      "`unselect_service`, `locations`, `connect`, `disconnect`, `dismiss_error`, `get_settings`, "
      "`set_settings`, `logs`, `subscribe`, `update_download`";
  // Each reply is "id|message". The part before the bar is the id echoed back, or 0 when the id
  // itself failed to parse or could not be read at all. For example, {"id":-3,...} answers with id
  // 0.
  const Case cases[] = {
      {R"({"id":7,"cmd":"nope"})", R"(7|unknown variant `nope`, expected )" + one_of + " at line 1 column 21"},
      {R"({"id":7,"cmd":"Status"})", R"(7|unknown variant `Status`, expected )" + one_of + " at line 1 column 23"},
      {R"({"id":7,"cmd":17})", "7|invalid value: integer `17`, expected variant index 0 <= i < 17 at line 1 column 17"},
      {R"({"id":-3,"cmd":"hello"})", "0|invalid value: integer `-3`, expected u64 at line 1 column 8"},
      {R"({"id":7.5,"cmd":"hello"})", "0|invalid type: floating point `7.5`, expected u64 at line 1 column 9"},
      {R"({"id":"7","cmd":"status"})", "0|invalid type: string \\\"7\\\", expected u64 at line 1 column 9"},
      {R"({"cmd":"status"})", "0|missing field `id` at line 1 column 16"},
      {R"({"id":4,"cmd":"locations"})", "4|missing field `refresh` at line 1 column 26"},
      {R"({"id":5,"cmd":"connect","location_id":5})",
       "5|invalid type: integer `5`, expected a string at line 1 column 40"},
      // Not plain JSON either, so no id can be taken from it.
      {R"({"id":6,"cmd":"status"}{"id":2})", "0|trailing characters at line 1 column 24"},
      {R"([1,2])", "0|invalid type: sequence, expected struct Envelope at line 1 column 0"},
      {"not json", "0|expected ident at line 1 column 2"},
  };
  // One connection serves every case, because a bad request does not close it; the logout at the
  // end proves this.
  auto client = daemon_->connect();
  for (const auto& c : cases) {
    client.send(c.line + "\n");
    // The split is at the first bar, and none of the messages contains one.
    const auto bar = c.reply.find('|');
    // message_id is the same fixed text for every case. Only message_en varies: "Invalid request:
    // " followed by the parser's message.
    EXPECT_EQ(client.line(), R"({"id":)" + c.reply.substr(0, bar) +
                                 R"(,"ok":false,"error":{"code":"bad_request","message_id":"Permintaan tidak valid.","message_en":"Invalid request: )" +
                                 c.reply.substr(bar + 1) + R"("}})")
        << c.line;
  }
  // The connection goes on.
  EXPECT_EQ(vr_test::App(std::move(client)).data({{"cmd", "logout"}}), json::object());
}

TEST_F(EndToEnd, SubscribeSendsTheStatusAtOnceAndItsReply) {
  start();
  // Once the start-up version check has been answered, nothing changes the status by itself.
  auto other = app();
  // latest_version turns non-null once the start-up version check is answered. After that, the
  // only status event expected is the one subscribe sends.
  ASSERT_TRUE(vr_test::eventually([&] { return !other.data({{"cmd", "status"}})["latest_version"].is_null(); }));

  auto client = daemon_->connect();
  client.send("{\"id\":3,\"cmd\":\"subscribe\"}\n");
  std::vector<json> lines;
  // The event and the reply may arrive in either order, so both lines are read and told apart by
  // the "event" key. A missing line parses as null.
  for (int i = 0; i < 2; ++i) lines.push_back(json::parse(client.line().value_or("null")));
  const auto event = lines[0].contains("event") ? lines[0] : lines[1];
  const auto reply = lines[0].contains("event") ? lines[1] : lines[0];
  EXPECT_EQ(reply, json::parse(R"({"id":3,"ok":true,"data":{}})"));
  EXPECT_EQ(event["event"], "status");
  const auto& status = event["data"];
  EXPECT_EQ(status["daemon_version"], "0.1.6");
  EXPECT_EQ(status["state"], "disconnected");
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_EQ(status["customer"], nullptr);
  EXPECT_EQ(status["backends"], json::parse(R"(["wireguard-fake","ikev2-fake","openvpn-fake"])"));
  EXPECT_FALSE(status.contains("reason"));
  // The status carries exactly 30 members, so adding or dropping a field fails here.
  EXPECT_EQ(status.size(), 30u) << status.dump();
  // A second subscribe only replies.
  client.send("{\"id\":4,\"cmd\":\"subscribe\"}\n");
  EXPECT_EQ(client.line(), R"({"id":4,"ok":true,"data":{}})");
  // No second status event follows within 300 ms.
  EXPECT_EQ(client.line(std::chrono::milliseconds(300)), std::nullopt);
}

TEST_F(EndToEnd, SignInConnectDisconnectLogout) {
  start();
  auto subscriber = app();
  EXPECT_EQ(subscriber.data({{"cmd", "subscribe"}}), json::object());
  auto app = this->app();
  sign_in(subscriber, app);
  // The code went out as its digits only, the e-mail trimmed.
  const auto verify = standin_->wait_for_bodies("POST", "/auth/verify");
  ASSERT_EQ(verify.size(), 1u);
  EXPECT_EQ(verify[0]["email"], vr_test::kEmail);
  EXPECT_EQ(verify[0]["code"], kCode);
  EXPECT_EQ(verify[0]["device"]["platform"], "linux");

  const auto account = app.data({{"cmd", "account"}});
  EXPECT_EQ(account["services"].size(), 1u);
  EXPECT_EQ(account["services"][0]["id"], 501);
  const auto locations = app.data({{"cmd", "locations"}, {"refresh", true}});
  ASSERT_EQ(locations["locations"].size(), 2u);
  EXPECT_EQ(locations["locations"][0]["id"], "sg-sin");

  EXPECT_EQ(app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}}), json::object());
  // state_becomes returns the status that first shows the state, which carries protocol, server
  // and location.
  const auto connected = subscriber.state_becomes("connected");
  EXPECT_EQ(connected["protocol"], "wireguard");
  EXPECT_EQ(connected["server"]["id"], 11);
  EXPECT_EQ(connected["location"]["id"], "sg-sin");
  EXPECT_NE(connected["connected_since"], nullptr);

  const auto connect = standin_->wait_for_bodies("POST", "/services/501/connect");
  ASSERT_EQ(connect.size(), 1u);
  // The connect body holds only the location id.
  EXPECT_EQ(connect[0], json::parse(R"({"location_id":"sg-sin"})"));
  const auto reports = standin_->wait_for_bodies("POST", "/connect/report");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["server_id"], 11);
  EXPECT_EQ(reports[0]["protocol"], "wireguard");
  EXPECT_EQ(reports[0]["outcome"], "ok");
  EXPECT_EQ(reports[0]["service_id"], 501);
  EXPECT_TRUE(reports[0]["seconds"].is_number()) << reports[0].dump();
  const auto heartbeats = standin_->wait_for_bodies("POST", "/devices/7001/heartbeat");
  ASSERT_GE(heartbeats.size(), 1u);
  EXPECT_EQ(heartbeats[0], json::parse(R"({"connected":true,"server_id":11,"protocol":"wireguard","service_id":501})"));
  // Every heartbeat recorded so far carries the bearer token, not just the first.
  for (const auto& r : standin_->requests_to("POST", "/devices/7001/heartbeat")) EXPECT_EQ(r["authorization"], kToken);

  EXPECT_EQ(app.data({{"cmd", "disconnect"}}), json::object());
  subscriber.state_becomes("disconnected");
  // Waits for at least one heartbeat more than were seen while connected. The newest must then
  // report connected false and nothing else.
  const auto after = standin_->wait_for_bodies("POST", "/devices/7001/heartbeat", heartbeats.size() + 1);
  ASSERT_GT(after.size(), heartbeats.size());
  EXPECT_EQ(after.back(), json::parse(R"({"connected":false})"));

  // secrets.json exists only while signed in; the logout below must remove it.
  EXPECT_TRUE(fs::exists(daemon_->state_dir() / "secrets.json"));
  EXPECT_EQ(app.data({{"cmd", "logout"}}), json::object());
  const auto out = subscriber.status_until([](const json& s) { return s["signed_in"] == false; });
  EXPECT_EQ(out["customer"], nullptr);
  standin_->wait_for_bodies("POST", "/auth/logout");
  const auto logouts = standin_->requests_to("POST", "/auth/logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0]["authorization"], kToken);
  EXPECT_FALSE(fs::exists(daemon_->state_dir() / "secrets.json"));
  // call() returns the whole envelope, so a refused connect can be checked by its ok flag.
  EXPECT_EQ(app.call({{"cmd", "connect"}, {"location_id", "sg-sin"}})["ok"], false);
}

TEST_F(EndToEnd, LineFraming) {
  start();
  const std::string hello = R"("cmd":"hello","client":"e2e","version":"1")";
  // Builds a hello line of exactly `size` bytes. For a prefix of p bytes it adds size−p−2 x's,
  // then the two closing characters `"}`.
  auto padded = [&](int id, std::size_t size) {
    std::string line = "{\"id\":" + std::to_string(id) + "," + hello + ",\"pad\":\"";
    line += std::string(size - line.size() - 2, 'x') + "\"}";
    EXPECT_EQ(line.size(), size);
    return line;
  };
  // Gives 0 for a missing line (end of stream or timeout) and for a reply without an id.
  auto reply_id = [](const std::optional<std::string>& line) {
    return line ? json::parse(*line).value("id", std::uint64_t{0}) : std::uint64_t{0};
  };

  auto client = daemon_->connect();
  // Blank lines, however long, get nothing; a line of exactly 65536 bytes is a request; a CRLF
  // line reads like a LF one.
  client.send("\n   \t\n" + std::string(70000, ' ') + "\n");
  client.send(padded(2, 65536) + "\n");
  EXPECT_EQ(reply_id(client.line()), 2u);
  client.send("{\"id\":3," + hello + "}\r\n");
  EXPECT_EQ(reply_id(client.line()), 3u);
  // One byte more ends the reading: the replies still in flight arrive, then the end.
  client.send("{\"id\":4," + hello + "}\n" + padded(5, 65537) + "\n{\"id\":6," + hello + "}\n");
  EXPECT_EQ(reply_id(client.line()), 4u);
  EXPECT_TRUE(client.at_end());

  // Requests, the last without its line end, then a half-close: every reply, then the end.
  auto half = daemon_->connect();
  // The last request has no newline. The half-close below must still make the daemon treat it as a
  // complete line.
  half.send("{\"id\":7,\"cmd\":\"status\"}\n{\"id\":8," + hello + "}");
  half.close_writing();
  std::set<std::uint64_t> ids;
  // The replies may come in either order, so the ids are gathered in a set.
  for (int i = 0; i < 2; ++i) ids.insert(reply_id(half.line()));
  EXPECT_EQ(ids, (std::set<std::uint64_t>{7, 8}));
  EXPECT_TRUE(half.at_end());
}

// A stop while connected: the tunnel goes down and the last heartbeat says so; a second signal
// during that stop (the stand-in holds the heartbeat back a second) changes nothing.
class EndToEndSignals : public EndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(EndToEndSignals, StopInOrderAndSwallowASecondSignal) {
  start({"--heartbeat-delay", "1000"});
  auto subscriber = app();
  subscriber.data({{"cmd", "subscribe"}});
  auto app = this->app();
  sign_in(subscriber, app);
  app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}});
  subscriber.state_becomes("connected");
  const auto before = standin_->wait_for_bodies("POST", "/devices/7001/heartbeat").size();
  ASSERT_GE(before, 1u);

  const pid_t pid = daemon_->process().pid();
  ::kill(pid, GetParam());
  // The stop's heartbeat has been received but not yet answered, so the second signal lands during
  // the stop.
  ASSERT_TRUE(vr_test::eventually([&] {
    return standin_->requests_to("POST", "/devices/7001/heartbeat").size() > before;
  })) << daemon_->process().err_so_far();
  ::kill(pid, GetParam() == SIGTERM ? SIGINT : SIGTERM);  // while the last heartbeat is held
  const auto finished = daemon_->process().wait();
  EXPECT_EQ(finished.signal, 0) << finished.err;
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  // The orderly stop ends its log with this line.
  EXPECT_TRUE(finished.err.ends_with(" INFO stopped\n")) << finished.err;
  // An orderly stop removes the IPC socket.
  EXPECT_FALSE(fs::exists(daemon_->socket()));
  const auto last = standin_->wait_for_bodies("POST", "/devices/7001/heartbeat", before + 1).back();
  EXPECT_EQ(last["connected"], false) << last.dump();
}

// Names the two instances after their first signal.
INSTANTIATE_TEST_SUITE_P(TermAndInt, EndToEndSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

// The signals the process ignores (SigIgn of /proc/PID/status).
std::uint64_t ignored_signals(pid_t pid) {
  // The ignored-signal mask of a running process, read from procfs.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The value after "SigIgn:" is a hexadecimal bit mask in which signal n is bit n−1; stoull
    // skips the tab in front of it.
    if (line.starts_with("SigIgn:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  // 0 when the line is absent or the file could not be read.
  return 0;
}

// Standard error a pipe whose reader has gone, as after `verrinvpnd run 2>&1 | head -1`: the
// lines after that fail to be written, and the daemon goes on to an orderly stop.
TEST_F(EndToEnd, AStandardErrorWithoutReaderEndsNothing) {
  standin_.emplace(dir_);
  ASSERT_FALSE(standin_->base_url().empty());
  const auto pipe = dir_ / "stderr";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening the read end with O_NONBLOCK returns at once. Because a reader now exists, the shell's
  // open of the write end does not block either.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto socket = (dir_ / "run" / "verrinvpn.sock").string();
  // The shell sends its standard error into the FIFO given as $0, then execs the daemon, so the
  // pid waited on is the daemon's own.
  auto daemon = vr_test::start_program(
      {"sh", "-c", "exec \"$@\" 2>\"$0\"", pipe.string(), vr_test::kDaemonProgram, "run", "--fake-tunnel",
       "--no-group", "--socket", socket, "--state-dir", (dir_ / "state").string(), "--api", standin_->base_url()},
      {{"VR_LOG", "info"}, {"VR_RUNTIME_DIR", (dir_ / "runtime").string()}, {"VR_UPDATE_DIR", (dir_ / "updates").string()},
       {"VR_STATE_DIR", std::nullopt}, {"VR_SOCKET", std::nullopt}, {"VR_API_BASE_URL", std::nullopt}});
  // The daemon must have installed its stop handlers before the SIGTERM sent at the end.
  ASSERT_TRUE(vr_test::eventually([&] {
    return vr_test::DaemonProgram::answers(socket) && vr_test::catches_stop_signals(daemon.pid());
  }));
  // Bit SIGPIPE−1 set means SIGPIPE is ignored. Writes to the readerless FIFO then fail with EPIPE
  // instead of ending the process.
  EXPECT_NE(ignored_signals(daemon.pid()) >> (SIGPIPE - 1) & 1, 0u);
  char first[256];
  // One read proves that the start-up log went to the FIFO before the reader is closed.
  EXPECT_GT(::read(reader, first, sizeof first), 0) << "the daemon logs its start";
  ::close(reader);

  auto subscriber = vr_test::App(vr_test::Client::connect(socket));
  subscriber.data({{"cmd", "subscribe"}});
  auto app = vr_test::App(vr_test::Client::connect(socket));
  sign_in(subscriber, app);  // logged, and written nowhere
  app.data({{"cmd", "connect"}, {"location_id", "sg-sin"}});
  subscriber.state_becomes("connected");
  ::kill(daemon.pid(), SIGTERM);
  const auto finished = daemon.wait();
  // SIGTERM still leads to a normal exit with code 0, not death by a signal.
  EXPECT_EQ(finished.signal, 0);
  EXPECT_EQ(finished.exit_code, 0);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(EndToEnd, StartFailuresExitWith1AndSayWhy) {
  // A daemon already running, so one case can find its socket answering.
  start();
  vr_test::write_file(dir_ / "file", "");
  fs::create_directories(dir_ / "other");
  vr_test::write_file(dir_ / "other" / "plain", "");
  const std::string api = standin_->base_url();
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string error;
  };
  const Case cases[] = {
      {"socket folder is a file", {"--socket", (dir_ / "file" / "s.sock").string()}, "Not a directory"},
      {"a plain file at the socket path", {"--socket", (dir_ / "other" / "plain").string()},
       (dir_ / "other" / "plain").string() + ": exists and is not a socket"},
      {"state folder under a file", {"--socket", (dir_ / "other" / "s.sock").string(), "--state-dir",
                                     (dir_ / "file" / "state").string()}, "Not a directory"},
      {"another daemon is listening", {"--socket", daemon_->socket()},
       daemon_->socket() + ": another daemon is listening"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{vr_test::kDaemonProgram, "run", "--fake-tunnel", "--no-group", "--api", api};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // run_program waits for the process to exit, and each case starts from the same base
    // arguments.
    const auto finished = vr_test::run_program(argv, {{"VR_LOG", "info"}, {"VR_UPDATE_DIR", (dir_ / "u").string()}});
    EXPECT_EQ(finished.exit_code, 1) << c.name << "\n" << finished.err;
    // The refusal is the last line on standard error.
    EXPECT_TRUE(finished.err.ends_with("ERROR cannot start: " + c.error + "\n")) << c.name << "\n" << finished.err;
    // A daemon that never started never logs "stopped".
    EXPECT_EQ(finished.err.find("stopped"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(fs::is_regular_file(dir_ / "other" / "plain"));  // not removed to make room
  // The running daemon still answers after the failed starts aimed at its socket.
  EXPECT_EQ(vr_test::App(daemon_->connect()).data({{"cmd", "hello"}, {"client", "e2e"}, {"version", "1"}})["protocol"],
            1);
}

}  // namespace
