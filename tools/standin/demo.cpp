#include "demo.hpp"

#include "connect_files.hpp"
#include "samples.hpp"

namespace vr_test::standin {
namespace {

constexpr std::string_view kToken = "demo-device-token-3f9a1c";

Reply error(unsigned status, std::string code, std::string id, std::string en) {
  return Reply::json(status, R"({"error":")" + code + R"(","message_id":")" + id + R"(","message_en":")" + en + R"("})");
}

// The handler's answer when the request carries the demo token, else 401.
Server::Handler signed_in(Server::Handler ok) {
  return [ok = std::move(ok)](const Logged& request) {
    if (request.header("Authorization") != "Bearer " + std::string(kToken)) {
      return error(401, "unauthorized", "Silakan masuk lagi", "Please sign in again");
    }
    return ok(request);
  };
}

Server::Handler signed_in(Reply ok) {
  return signed_in([ok = std::move(ok)](const Logged&) { return ok; });
}

}  // namespace

void serve_demo(Server& server, const DemoAccount& account) {
  const std::string& p = account.prefix;
  server.on("POST", p + "/auth/request-code", [email = account.email](const Logged& request) {
    if (request.body.find("\"" + email + "\"") == std::string::npos) {
      return error(404, "unknown_email", "E-mail tidak terdaftar", "This e-mail is not registered");
    }
    return Reply::json(200, std::string(samples::kOk));
  });
  server.on("POST", p + "/auth/verify", [code = account.code](const Logged& request) {
    if (request.body.find("\"code\":\"" + code + "\"") == std::string::npos) {
      return error(400, "invalid_code", "Kode salah atau kedaluwarsa", "The code is wrong or has expired");
    }
    return Reply::json(200, std::string(samples::kVerify));
  });
  server.on("POST", p + "/auth/logout", signed_in(Reply::json(200, std::string(samples::kOk))));
  server.on("GET", p + "/me", signed_in(Reply::json(200, std::string(samples::kMe))));
  server.on("GET", p + "/geoip", signed_in(Reply::json(200, std::string(samples::kGeoIp))));
  Reply locations = Reply::json(200, std::string(samples::kLocations));
  locations.headers.emplace_back("ETag", "\"demo-locations-1\"");
  locations.honour_if_none_match = true;
  server.on("GET", p + "/locations", signed_in(locations));
  server.on("POST", p + "/services/501/connect",
            account.connect_answers ? signed_in(connect_answers(*account.connect_answers))
                                    : signed_in(Reply::json(200, std::string(samples::kConnectWireguard))));
  Reply heartbeat = Reply::json(200, std::string(samples::kHeartbeat));
  heartbeat.delay = account.heartbeat_delay;
  server.on("POST", p + "/devices/7001/heartbeat", signed_in(heartbeat));
  server.on("POST", p + "/connect/report", signed_in(Reply::json(200, std::string(samples::kOk))));
  server.on("GET", p + "/app/version", Reply::json(200, std::string(samples::kAppVersion)));
}

}  // namespace vr_test::standin
