#include "demo.hpp"

#include "connect_files.hpp"
#include "samples.hpp"

#include <nlohmann/json.hpp>

namespace vr_test::standin {
namespace {

constexpr std::string_view kToken = "demo-device-token-3f9a1c";

Reply error(unsigned status, std::string code, std::string id, std::string en) {
  // Nothing is escaped, so code and messages must hold no quote or backslash.
  return Reply::json(status, R"({"error":")" + code + R"(","message_id":")" + id + R"(","message_en":")" + en + R"("})");
}

// The handler's answer when the request carries the demo token, else 401.
Server::Handler signed_in(Server::Handler ok) {
  return [ok = std::move(ok)](const Logged& request) {
    // A missing Authorization header also compares unequal and answers 401.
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

// The sample connect answer, moved to the first server of the location the request asks for
// (among the sample locations): a switch of location must land on that location's server.
Reply connect_to_asked_location(const Logged& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  // A missing or non-string location_id leaves asked empty, which matches no location and ends in
  // 404.
  const auto asked = body.is_object() && body.contains("location_id") && body["location_id"].is_string()
                         ? body["location_id"].get<std::string>()
                         : std::string();
  const auto list = nlohmann::json::parse(samples::kLocations);
  for (const auto& location : list["locations"]) {
    if (location["id"] != asked) continue;
    const auto& server = location["servers"].at(0);
    auto answer = nlohmann::json::parse(samples::kConnectWireguard);
    answer["server"] = {{"id", server["id"]},          {"host", server["host"]},
                        {"ip", server["ip"]},          {"label", server["label"]},
                        {"online", server["online"]},  {"location_id", location["id"]},
                        {"country_code", location["country_code"]}};
    answer["profile"]["peer"]["endpoint"] = server["ip"].get<std::string>() + ":51820";
    // The replace handler turns invalid UTF-8 into replacement characters instead of throwing.
    return Reply::json(200, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return error(404, "not_found", "Lokasi tidak ditemukan", "No such location");
}

}  // namespace

void serve_demo(Server& server, const DemoAccount& account) {
  // Every route below the prefix, with the account's hold for its path.
  auto route = [&](std::string method, const std::string& path, Server::Handler handler) {
    if (const auto hold = account.holds.find(path); hold != account.holds.end()) {
      handler = [inner = std::move(handler), delay = hold->second, on = account.hold_switch](const Logged& request) {
        Reply reply = inner(request);
        // The hold replaces any delay the inner reply set, so a hold on the heartbeat path
        // overrides heartbeat_delay; the switch file is checked as each request is answered.
        if (!on || std::filesystem::exists(*on)) reply.delay = delay;
        return reply;
      };
    }
    server.on(std::move(method), account.prefix + path, std::move(handler));
  };
  route("POST", "/auth/request-code", [email = account.email](const Logged& request) {
    // The e-mail is matched as a quoted substring of the raw body, not as a parsed field.
    if (request.body.find("\"" + email + "\"") == std::string::npos) {
      return error(404, "unknown_email", "E-mail tidak terdaftar", "This e-mail is not registered");
    }
    return Reply::json(200, std::string(samples::kOk));
  });
  route("POST", "/auth/verify", [code = account.code](const Logged& request) {
    // This is an exact text match: a body written with spaces around the colon answers 400 even
    // with the right code.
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
  // The choice is made once at setup; since signed_in answers 401 before calling the file handler,
  // unsigned requests do not advance its count.
  route("POST", "/services/501/connect",
        account.connect_answers ? signed_in(connect_answers(*account.connect_answers))
                                : signed_in(connect_to_asked_location));
  Reply heartbeat = Reply::json(200, std::string(samples::kHeartbeat));
  heartbeat.delay = account.heartbeat_delay;
  route("POST", "/devices/7001/heartbeat", signed_in(heartbeat));
  route("POST", "/connect/report", signed_in(Reply::json(200, std::string(samples::kOk))));
  // Like request-code and verify, this route answers without a token.
  route("GET", "/app/version", handler_of(Reply::json(200, std::string(samples::kAppVersion))));
}

}  // namespace vr_test::standin
