// The socat session of README.md, replayed against the demo's daemon (the real verrinvpnd on the
// fake tunnel and the real service stand-in): each request is sent as the README writes it, and
// its reply must have the shape the README shows, so the protocol section cannot drift from the
// code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One request line of the session and the reply the README shows for it.
struct Exchange {
  std::string line;
  json request;
  json reply;
};

// The lines of the README's fenced block that begins with the socat command, without that line.
std::vector<std::string> session_lines(const fs::path& readme) {
  std::ifstream in(readme);
  std::vector<std::string> block;
  bool in_block = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("```")) {
      if (in_block && !block.empty() && block.front().starts_with("$ socat ")) {
        return {block.begin() + 1, block.end()};
      }
      in_block = !in_block;
      block.clear();
      continue;
    }
    if (in_block) block.push_back(line);
  }
  return {};
}

// The session's requests in order, each with the reply of its id. Event lines are left out.
std::vector<Exchange> readme_session(const fs::path& readme) {
  std::vector<Exchange> exchanges;
  std::vector<json> replies;
  for (const auto& line : session_lines(readme)) {
    auto message = json::parse(line, nullptr, false);
    EXPECT_TRUE(message.is_object()) << "not a JSON object in the README's session: " << line;
    if (!message.is_object()) continue;
    if (message.contains("cmd")) exchanges.push_back({line, message, nullptr});
    if (message.contains("ok")) replies.push_back(message);
  }
  for (auto& exchange : exchanges) {
    for (const auto& reply : replies) {
      if (reply["id"] == exchange.request["id"]) exchange.reply = reply;
    }
    EXPECT_FALSE(exchange.reply.is_null()) << "the README shows no reply to " << exchange.line;
  }
  return exchanges;
}

// The value with every string, number and boolean replaced by the name of its type, and every
// array by the shape of its first element.
json shape(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) out[key] = shape(member);
    return out;
  }
  if (value.is_array()) return value.empty() ? json::array() : json::array({shape(value.front())});
  if (value.is_string()) return "string";
  if (value.is_number()) return "number";
  if (value.is_boolean()) return "boolean";
  return nullptr;
}

// Sends the line and returns the reply with the request's id; status events are skipped.
json exchange(vr_test::Client& client, const Exchange& step) {
  client.send(step.line + "\n");
  while (const auto line = client.line(std::chrono::seconds(20))) {
    auto message = json::parse(*line);
    if (message.contains("id") && message["id"] == step.request["id"]) return message;
  }
  ADD_FAILURE() << "no reply to " << step.line;
  return nullptr;
}

// Whether a status reply shows what the README's does: its shape and its state.
bool shows(const json& reply, const json& readme) {
  const json::json_pointer state("/data/state");
  return shape(reply) == shape(readme) && reply.value(state, json()) == readme.value(state, json());
}

class ReadmeSession : public ::testing::Test {
 protected:
  ReadmeSession() {
    char dir_template[] = "/tmp/vr-readme-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
  }
  ~ReadmeSession() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(ReadmeSession, RepliesHaveTheShapesTheReadmeShows) {
  const auto session = readme_session(VR_README_PATH);
  ASSERT_FALSE(session.empty()) << "no fenced block in " << VR_README_PATH << " begins with \"$ socat \"";
  std::set<std::string> commands;
  for (const auto& step : session) commands.insert(step.request.value("cmd", ""));
  for (const auto* cmd : {"request_code", "verify", "connect", "disconnect"}) {
    EXPECT_TRUE(commands.contains(cmd)) << "the README's session does not send " << cmd;
  }

  vr_test::Standin standin(dir_);
  ASSERT_FALSE(standin.base_url().empty());
  vr_test::DaemonProgram daemon(dir_, standin.base_url());
  ASSERT_TRUE(daemon.ready()) << daemon.process().err_so_far();
  auto client = daemon.connect();
  for (const auto& step : session) {
    json reply = exchange(client, step);
    ASSERT_TRUE(reply.is_object());
    // The tunnel comes up and goes down after the replies to connect and disconnect: a status
    // is asked again until it shows the README's.
    if (step.request["cmd"] == "status") {
      vr_test::eventually(
          [&] {
            if (shows(reply, step.reply)) return true;
            reply = exchange(client, step);
            return false;
          },
          std::chrono::seconds(20));
    }
    EXPECT_EQ(shape(reply), shape(step.reply)) << step.line << "\n got: " << reply.dump()
                                               << "\n README: " << step.reply.dump();
    EXPECT_EQ(reply["ok"], step.reply["ok"]) << step.line;
    if (step.reply.contains("error")) {
      EXPECT_EQ(reply["error"]["code"], step.reply["error"]["code"]) << step.line;
    }
    if (step.request["cmd"] == "status") {
      EXPECT_EQ(reply["data"]["state"], step.reply["data"]["state"]) << step.line;
    }
  }
}

}  // namespace
