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

Server::Handler handler_of(Reply reply) {
  return [reply = std::move(reply)](const Logged&) { return reply; };
}

}  // namespace

void serve_demo(Server& server, const DemoAccount& account) {
  // Every route below the prefix, with the account's hold for its path.
  auto route = [&](std::string method, const std::string& path, Server::Handler handler) {
    if (const auto hold = account.holds.find(path); hold != account.holds.end()) {
      handler = [inner = std::move(handler), delay = hold->second, on = account.hold_switch](const Logged& request) {
        Reply reply = inner(request);
        if (!on || std::filesystem::exists(*on)) reply.delay = delay;
        return reply;
      };
    }
    server.on(std::move(method), account.prefix + path, std::move(handler));
  };
  route("POST", "/auth/request-code", [email = account.email](const Logged& request) {
    if (request.body.find("\"" + email + "\"") == std::string::npos) {
      return error(404, "unknown_email", "E-mail tidak terdaftar", "This e-mail is not registered");
    }
    return Reply::json(200, std::string(samples::kOk));
  });
  route("POST", "/auth/verify", [code = account.code](const Logged& request) {
    if (request.body.find("\"code\":\"" + code + "\"") == std::string::npos) {
      return error(400, "invalid_code", "Kode salah atau kedaluwarsa", "The code is wrong or has expired");
    }
    return Reply::json(200, std::string(samples::kVerify));
  });
  route("POST", "/auth/logout", signed_in(Reply::json(200, std::string(samples::kOk))));
  route("GET", "/me", signed_in(Reply::json(200, std::string(samples::kMe))));
  route("GET", "/geoip", signed_in(Reply::json(200, std::string(samples::kGeoIp))));
  Reply locations = Reply::json(200, std::string(samples::kLocations));
  locations.headers.emplace_back("ETag", "\"demo-locations-1\"");
  locations.honour_if_none_match = true;
  route("GET", "/locations", signed_in(locations));
  route("POST", "/services/501/connect",
        account.connect_answers ? signed_in(connect_answers(*account.connect_answers))
                                : signed_in(Reply::json(200, std::string(samples::kConnectWireguard))));
  Reply heartbeat = Reply::json(200, std::string(samples::kHeartbeat));
  heartbeat.delay = account.heartbeat_delay;
  route("POST", "/devices/7001/heartbeat", signed_in(heartbeat));
  route("POST", "/connect/report", signed_in(Reply::json(200, std::string(samples::kOk))));
  route("GET", "/app/version", handler_of(Reply::json(200, std::string(samples::kAppVersion))));
}

}  // namespace vr_test::standin
