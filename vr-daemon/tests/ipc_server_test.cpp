#include "ipc_server/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <thread>

#include "ipc_fixture.hpp"
#include "ipc_server/outbox.hpp"
#include "ipc_server/user_budget.hpp"
#include "ipc_server/status_fan_out.hpp"

namespace vr_daemon::ipc_server {
namespace {

using nlohmann::json;
using vr_test::Client;

// One connection served by `connection` against the stub manager, the app's end in `client`.
class IpcConnection : public ::testing::Test {
 protected:
  IpcConnection() {
    boost::asio::local::stream_protocol::socket server(runtime_.executor());
    boost::asio::local::stream_protocol::socket app(runtime_.executor());
    boost::asio::local::connect_pair(server, app);
    client_.emplace(app.release());
    served_ = runtime_.start(connection(std::move(server), manager_, status_, Budgets{}, Peer{}));
  }
  ~IpcConnection() override {
    client_.reset();
    if (!vr_test::ready_within(served_)) {
      ADD_FAILURE() << "the connection did not end";
      std::abort();
    }
  }

  json next_json() {
    const auto line = client_->line();
    if (!line) return "(end of stream)";
    return json::parse(*line);
  }

  // A request line of exactly `size` bytes, padded with an unknown key.
  static std::string request_of_size(std::uint64_t id, std::size_t size) {
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"status","pad":"")" + "}";
    line.insert(line.size() - 2, size - line.size(), 'x');
    return line;
  }

  vr_test::Runtime runtime_;
  std::shared_ptr<vr_test::StubManager> manager_ = std::make_shared<vr_test::StubManager>();
  std::shared_ptr<StatusFanOut> status_ = StatusFanOut::start(runtime_.executor(), manager_->status());
  std::optional<Client> client_;
  std::future<void> served_;
};

TEST_F(IpcConnection, FramesLinesAndAnswersEachRequest) {
  client_->send("\n   \n\t\r\n");                                  // blank: no reply
  client_->send(std::string(70000, ' ') + "\n");                   // blank though long
  client_->send("{\"id\":1,\"cmd\":\"status\"}\r\n");               // CRLF
  client_->send(request_of_size(2, 65536) + "\n");                 // exactly the limit
  client_->send("{\"id\":3,\"cmd\":\"account\"}");                  // last line, no newline
  client_->close_writing();                                        // half-close
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const auto reply = next_json();
    ASSERT_TRUE(reply.contains("id")) << reply;
    EXPECT_EQ(reply["ok"], true);
    ids.insert(reply["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(client_->at_end());
}

TEST_F(IpcConnection, OverlongLineEndsReadingAfterEarlierReplies) {
  manager_->hold("account");
  client_->send("{\"id\":1,\"cmd\":\"account\"}\n");
  manager_->wait_for_requests(1);
  client_->send(request_of_size(2, 65537) + "\n{\"id\":3,\"cmd\":\"status\"}\n");
  // Reading has stopped, yet the request still with the manager gets its reply.
  EXPECT_EQ(client_->line(std::chrono::milliseconds(200)), std::nullopt);
  manager_->release("account");
  EXPECT_EQ(client_->line(), R"({"id":1,"ok":true,"data":{"cmd":"account"}})");
  EXPECT_TRUE(client_->at_end());
  EXPECT_EQ(manager_->wait_for_requests(1), std::vector<std::string>{"account"});
}

// The app still sending when reading stops reads the replies and then the end of the stream,
// not a reset that could take the last replies with it.
TEST_F(IpcConnection, ClosingAfterAnOverlongLineEndsTheStreamCleanly) {
  client_->send("{\"id\":1,\"cmd\":\"status\"}\n" + request_of_size(2, 65537) + "\n");
  client_->send(std::string(100000, 'z'));  // more the daemon will never read as a request
  EXPECT_EQ(client_->line(), R"({"id":1,"ok":true,"data":{"cmd":"status"}})");
  EXPECT_TRUE(client_->at_end());
  EXPECT_FALSE(client_->was_reset());
}

TEST_F(IpcConnection, AtMostSixtyFourRequestsAreInFlight) {
  manager_->hold("status");
  std::string burst;
  for (int i = 1; i <= 100; ++i) burst += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"status\"}\n";
  client_->send(burst);
  ASSERT_EQ(manager_->wait_for_requests(64).size(), 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The reader waits for an answer before it takes the next request.
  EXPECT_EQ(manager_->wait_for_requests(64).size(), 64u);
  manager_->release("status");
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 100; ++i) ids.insert(next_json()["id"].get<std::uint64_t>());
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(manager_->wait_for_requests(100).size(), 100u);
}

TEST_F(IpcConnection, RepliesComeInTheOrderOfTheAnswers) {
  manager_->hold("account");
  client_->send("{\"id\":10,\"cmd\":\"account\"}\n{\"id\":11,\"cmd\":\"status\"}\n");
  EXPECT_EQ(client_->line(), R"({"id":11,"ok":true,"data":{"cmd":"status"}})");
  manager_->release("account");
  EXPECT_EQ(client_->line(), R"({"id":10,"ok":true,"data":{"cmd":"account"}})");
}

TEST_F(IpcConnection, ManagerErrorsGoBackWithTheRequestId) {
  manager_->set_reply([](const vr_core::ipc::Request&) {
    return vr_test::answer(vr_core::ipc::IpcError{.code = "daemon_stopping",
                                         .message_id = "Layanan latar sedang berhenti.",
                                         .message_en = "The background service is stopping."});
  });
  client_->send("{\"id\":5,\"cmd\":\"logout\"}\n");
  EXPECT_EQ(client_->line(),
            R"({"id":5,"ok":false,"error":{"code":"daemon_stopping","message_id":"Layanan latar sedang berhenti.","message_en":"The background service is stopping."}})");
}

TEST_F(IpcConnection, LinesThatAreNotRequestsGetBadRequest) {
  struct Case {
    std::string line;
    std::uint64_t id;
  };
  const Case cases[] = {
      {R"({"id":7,"cmd":"no_such_command"})", 7},
      {R"({"id":7,"id":8,"cmd":"status"})", 8},
      {R"({"id":-3,"cmd":"status"})", 0},
      {R"({"id":7.5,"cmd":"status"})", 0},
      {R"({"id":"7","cmd":"status"})", 0},
      {R"({"id":18446744073709551616,"cmd":"x"})", 0},
      {R"({"cmd":"status"})", 0},
      {R"([7])", 0},
      {"not json", 0},
      {R"({"id":9,"cmd":"status"} trailing)", 0},
  };
  for (const auto& c : cases) {
    client_->send(c.line + "\n");
    const auto reply = next_json();
    EXPECT_EQ(reply["id"], c.id) << c.line;
    EXPECT_EQ(reply["ok"], false) << c.line;
    EXPECT_FALSE(reply.contains("data")) << c.line;
    EXPECT_EQ(reply["error"]["code"], "bad_request") << c.line;
    EXPECT_EQ(reply["error"]["message_id"], "Permintaan tidak valid.") << c.line;
    EXPECT_TRUE(reply["error"]["message_en"].get<std::string>().starts_with("Invalid request: "))
        << c.line << " " << reply;
  }
  // The connection goes on.
  client_->send("{\"id\":1,\"cmd\":\"status\"}\n");
  EXPECT_EQ(next_json()["id"], 1);
}

TEST_F(IpcConnection, InvalidUtf8EndsReading) {
  client_->send("{\"id\":1,\"cmd\":\"status\"}\n\xff\xfe\n{\"id\":2,\"cmd\":\"status\"}\n");
  EXPECT_EQ(next_json()["id"], 1);
  EXPECT_TRUE(client_->at_end());
}

TEST_F(IpcConnection, SubscribePushesTheStatusAtOnceAndAfterEachChange) {
  vr_core::ipc::Status status;
  status.daemon_version = "0.1.6";
  manager_->publish(status);
  client_->send("{\"id\":1,\"cmd\":\"subscribe\"}\n");
  std::vector<json> first = {next_json(), next_json()};
  if (first[0].contains("id")) std::swap(first[0], first[1]);
  EXPECT_EQ(first[0]["event"], "status");
  EXPECT_EQ(first[0]["data"], vr_core::ipc::to_value(status));
  EXPECT_EQ(first[1], json::parse(R"({"id":1,"ok":true,"data":{"cmd":"subscribe"}})"));

  // A second subscribe only gets its reply.
  client_->send("{\"id\":2,\"cmd\":\"subscribe\"}\n");
  EXPECT_EQ(next_json()["id"], 2);
  EXPECT_EQ(client_->line(std::chrono::milliseconds(100)), std::nullopt);

  status.signed_in = true;
  manager_->publish(status);
  const auto event = next_json();
  EXPECT_EQ(event["event"], "status");
  EXPECT_EQ(event["data"]["signed_in"], true);

  // The manager gone: the push ends and the connection carries on.
  manager_->end_status();
  client_->send("{\"id\":3,\"cmd\":\"status\"}\n");
  EXPECT_EQ(next_json()["id"], 3);
}

// An app that sends but never reads: its queue is bounded by lines and by bytes.
TEST_F(IpcConnection, PiledUpRepliesCloseTheConnection) {
  manager_->set_reply([](const vr_core::ipc::Request&) { return vr_test::answer(json{{"pad", std::string(1000, 'y')}}); });
  // A full share of requests is read before any answer, then the answers come as fast as the
  // reader passes requests on.
  manager_->hold("status");
  std::string burst;
  for (int i = 0; i < 5000; ++i) burst += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"status\"}\n";
  std::thread sender([&] { client_->send(burst); });
  ASSERT_EQ(manager_->wait_for_requests(64).size(), 64u);
  manager_->release("status");
  // The app reads nothing until the daemon gives up on it.
  pollfd hangup{client_->fd(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&hangup, 1, 10000), 1);
  sender.join();
  const std::string received = client_->rest();
  const auto lines = static_cast<std::size_t>(std::count(received.begin(), received.end(), '\n'));
  EXPECT_LT(lines, 5000u);
  EXPECT_TRUE(client_->at_end());
}

TEST(IpcOutbox, OverflowsByBytesToo) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Outbox outbox(fds[0]);
  const auto sender = outbox.take_sender();
  const std::string mib(1024 * 1024, 'm');
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(sender.push(mib)) << i;
  EXPECT_FALSE(sender.push(std::string("x")));
  EXPECT_TRUE(outbox.overflowed());
  // The socket was shut down: the peer sees the end at once.
  char byte;
  EXPECT_EQ(::recv(fds[1], &byte, 1, 0), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A line goes to the socket at once while the writer waits, partly when the socket is full (the
// writer then puts out the rest before anything later), or through the queue while the writer
// is busy. Whichever way each goes, the app reads every line whole and in the order it was
// given, big lines (many times the socket's buffer) and small ones mixed.
TEST(IpcOutbox, LinesStayWholeAndInOrderWhicheverWayTheyGoOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int small_buffer = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    const std::size_t size = i % 7 == 0 ? 200000 : i % 3 == 0 ? 5000 : 20;
    lines.push_back(std::to_string(i) + ":" + std::string(size, static_cast<char>('a' + i % 26)));
  }
  std::string received;
  std::thread app([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  {
    vr_test::Runtime runtime;
    Outbox outbox(fds[0]);
    auto writer = runtime.start([](Outbox::Writer lines, int fd) -> boost::asio::awaitable<void> {
      while (auto line = co_await lines.next()) {
        std::string text(line->text());
        text += '\n';
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
          ADD_FAILURE() << "the writer's send failed";
          co_return;
        }
      }
    }(outbox.take_writer(), fds[0]));
    {
      const auto sender = outbox.take_sender();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_TRUE(i % 2 ? sender.push(lines[i]) : sender.push(std::make_shared<const std::string>(lines[i])));
        // Now and then the app catches up, so that the writer waits again.
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    ASSERT_TRUE(vr_test::ready_within(writer, std::chrono::seconds(60)));
    EXPECT_FALSE(outbox.overflowed());
  }
  ::shutdown(fds[0], SHUT_WR);
  app.join();
  std::string expected;
  for (const auto& line : lines) expected += line + "\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Past a user's budget the connection with the most held is shed, and only that one; what was
// written or dropped, and a connection that ended, count no more; other users' accounts, root's
// among them, are apart. Bytes and the count of items are both bounded.
TEST(IpcUserBudget, PastAUsersBudgetItsLargestConnectionIsShed) {
  struct Step {
    char share;          // a, b, c, d (user 1000), r (root), o (user 1001)
    char op;             // + charge, - credit, 0 clear, x leave
    std::size_t bytes = 0;
    std::size_t count = 0;
  };
  struct Case {
    const char* name;
    UserBudget::Limits limits;
    std::vector<Step> steps;
    std::string shed;
  };
  const Case cases[] = {
      {"bytes",
       {.bytes = 1000},
       {{'a', '+', 400}, {'b', '+', 300}, {'c', '+', 200}, {'r', '+', 1000}, {'o', '+', 1000}, {'b', '-', 100},
        {'c', '+', 250},                    // 1050: c holds the most
        {'c', '+', 5000}, {'a', '+', 500},  // a shed connection counts no more; 1100: a holds the most
        {'d', '+', 700}, {'d', 'x'}, {'b', '+', 700}, {'b', '0'}, {'b', '+', 900},  // d's bytes left with it
        {'b', '+', 101}},
       "cab"},
      {"count",
       {.bytes = 1000, .count = 3},
       {{'a', '+', 10, 1}, {'b', '+', 20, 1}, {'b', '+', 20, 1}, {'r', '+', 10, 3}, {'o', '+', 10, 3},
        {'a', '+', 10, 1},  // four: b holds the most bytes
        {'a', '+', 10, 1}, {'c', '+', 0, 1}, {'a', '-', 10, 1}, {'c', '+', 0, 1}, {'c', '+', 0, 1}},
       "ba"},
      {"the most by bytes, then by count",
       {.count = 2},
       {{'a', '+', 5, 1}, {'b', '+', 5, 1}, {'b', '+', 0, 1}},
       "b"},
  };
  for (const auto& c : cases) {
    const UserBudget budget(c.limits);
    std::string shed;
    std::map<char, UserBudget::Share> shares;
    for (const char name : std::string("abcdro")) {
      const std::uint32_t uid = name == 'r' ? 0 : name == 'o' ? 1001 : 1000;
      shares.emplace(name, budget.join(uid, [&shed, name] { shed += name; }));
    }
    for (const auto& step : c.steps) {
      auto& share = shares.at(step.share);
      if (step.op == '+') share.charge(step.bytes, step.count);
      if (step.op == '-') share.credit(step.bytes, step.count);
      if (step.op == '0') share.clear();
      if (step.op == 'x') share = UserBudget::Share();
    }
    EXPECT_EQ(shed, c.shed) << c.name;
  }
}

// Outboxes of one user share its budget: the one that holds the most is shed (its socket shut
// down), the others and another user's go on; a line counts until the writer asks for the next.
TEST(IpcOutbox, ConnectionsOfOneUserShareItsBudget) {
  constexpr std::size_t kKib = 1024;
  const UserBudget budget({.bytes = 64 * kKib});
  std::array<int[2], 3> pairs;
  for (auto& fds : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  vr_test::Runtime runtime;
  {
    Outbox first(pairs[0][0], budget, 1000), second(pairs[1][0], budget, 1000), root(pairs[2][0], budget, 0);
    // Writers that are not waiting: every line is queued.
    auto first_writer = first.take_writer();
    auto second_writer = second.take_writer();
    auto root_writer = root.take_writer();
    const auto to_first = first.take_sender(), to_second = second.take_sender(), to_root = root.take_sender();
    EXPECT_TRUE(to_first.push(std::string(40 * kKib, 'a')));
    EXPECT_TRUE(to_second.push(std::string(20 * kKib, 'b')));
    EXPECT_TRUE(to_root.push(std::string(60 * kKib, 'r')));
    EXPECT_TRUE(to_second.push(std::string(10 * kKib, 'b')));  // 70 KiB: the first holds the most
    EXPECT_TRUE(first.overflowed());
    EXPECT_FALSE(to_first.push(std::string("x")));
    char byte;
    EXPECT_EQ(::recv(pairs[0][1], &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_FALSE(second.overflowed());
    EXPECT_FALSE(root.overflowed());

    auto take = [&](Outbox::Writer& writer) {
      auto line = runtime.start(writer.next());
      EXPECT_TRUE(vr_test::ready_within(line));
      return line.get();
    };
    EXPECT_EQ(take(second_writer)->text().size(), 20 * kKib);
    EXPECT_TRUE(to_second.push(std::string(34 * kKib, 'b')));  // 64 KiB with the line taken
    EXPECT_FALSE(second.overflowed());
    EXPECT_EQ(take(second_writer)->text().size(), 10 * kKib);  // the first line is written
    EXPECT_TRUE(to_second.push(std::string(20 * kKib, 'b')));
    EXPECT_FALSE(second.overflowed());
    EXPECT_FALSE(to_second.push(std::string(1 * kKib, 'b')));  // past the budget: shed itself
    EXPECT_TRUE(second.overflowed());
    EXPECT_FALSE(root.overflowed());
  }
  for (auto& fds : pairs) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// Every subscriber is queued the one text of a status, not a copy of its own; a dropped
// subscription gets nothing more, and the end of the status channel releases the rest.
TEST(IpcStatusFanOut, SubscribersShareOneTextPerStatus) {
  vr_test::Runtime runtime;
  auto manager = std::make_shared<vr_test::StubManager>();
  const auto fan_out = StatusFanOut::start(runtime.executor(), manager->status());
  Outbox a(-1), b(-1);
  auto to_a = a.take_writer();
  auto to_b = b.take_writer();
  auto next_of = [&](Outbox::Writer& writer) {
    auto line = runtime.start(writer.next());
    EXPECT_TRUE(vr_test::ready_within(line));
    return line.get();
  };
  auto of_a = fan_out->subscribe(a.take_sender());
  auto of_b = fan_out->subscribe(b.take_sender());
  auto first_a = next_of(to_a), first_b = next_of(to_b);
  ASSERT_TRUE(first_a && first_b);
  EXPECT_EQ(first_a->text().data(), first_b->text().data());
  EXPECT_EQ(json::parse(first_a->text())["data"]["signed_in"], false);

  vr_core::ipc::Status status;
  status.signed_in = true;
  manager->publish(status);
  auto second_a = next_of(to_a), second_b = next_of(to_b);
  ASSERT_TRUE(second_a && second_b);
  EXPECT_EQ(second_a->text().data(), second_b->text().data());
  EXPECT_EQ(json::parse(second_a->text())["data"]["signed_in"], true);

  // b's only sender went with its subscription: its queue ends.
  of_b = {};
  EXPECT_EQ(next_of(to_b), std::nullopt);
  status.signed_in = false;
  manager->publish(status);
  const auto third_a = next_of(to_a);
  ASSERT_TRUE(third_a);
  EXPECT_EQ(json::parse(third_a->text())["data"]["signed_in"], false);

  manager->end_status();
  EXPECT_EQ(next_of(to_a), std::nullopt);
}

}  // namespace
}  // namespace vr_daemon::ipc_server
