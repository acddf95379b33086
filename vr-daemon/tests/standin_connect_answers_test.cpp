// The stand-in's connect answers from files: in order, the last repeating, read at each request,
// and chosen by the protocols a request excludes.
#include "connect_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using vr_test::standin::Logged;

class ConnectAnswers : public ::testing::Test {
 protected:
  ConnectAnswers() {
    char dir[] = "/tmp/vr-answers-XXXXXX";
    dir_ = ::mkdtemp(dir);
    handler_ = vr_test::standin::connect_answers(dir_);
  }
  ~ConnectAnswers() override { fs::remove_all(dir_); }

  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((dir_ / relative).parent_path());
    std::ofstream(dir_ / relative) << text;
  }
  std::pair<unsigned, std::string> ask(const std::string& body) {
    Logged request;
    request.method = "POST";
    request.body = body;
    const auto reply = handler_(request);
    return {reply.status, reply.body};
  }

  fs::path dir_;
  vr_test::standin::Server::Handler handler_;
};

TEST_F(ConnectAnswers, InOrderTheLastRepeating) {
  write("1", "200\n{\"n\":1}\n");
  write("2", "409\n{\"error\":\"no_protocol\"}");
  const std::string plain = R"({"location_id":"sg-sin"})";
  EXPECT_EQ(ask(plain), (std::pair<unsigned, std::string>{200, "{\"n\":1}\n"}));
  EXPECT_EQ(ask(plain), (std::pair<unsigned, std::string>{409, "{\"error\":\"no_protocol\"}"}));
  EXPECT_EQ(ask(plain).first, 409u);
  write("4", "200\n{\"n\":4}");  // written while running: the fourth request finds it
  EXPECT_EQ(ask(plain).second, "{\"n\":4}");
}

TEST_F(ConnectAnswers, ByTheExcludedProtocols) {
  write("1", "200\n{\"all\":true}");
  write("wireguard/1", "200\n{\"without\":\"wireguard\"}");
  write("wireguard,openvpn/1", "409\n{\"error\":\"no_protocol\"}");
  EXPECT_EQ(ask(R"({"location_id":"x","exclude_protocols":["wireguard"]})").second, "{\"without\":\"wireguard\"}");
  EXPECT_EQ(ask(R"({"location_id":"x","exclude_protocols":["wireguard","openvpn"]})").first, 409u);
  // No folder for this set: the main folder, whose count is its own.
  EXPECT_EQ(ask(R"({"location_id":"x","exclude_protocols":["ikev2"]})").second, "{\"all\":true}");
  EXPECT_EQ(ask(R"({"location_id":"x"})").second, "{\"all\":true}");
}

TEST_F(ConnectAnswers, NoFileIsAServerError) {
  const auto [status, body] = ask("{}");
  EXPECT_EQ(status, 500u);
  EXPECT_NE(body.find("no_answer_file"), std::string::npos);
}

}  // namespace
