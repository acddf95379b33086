/*
 * Checks how the IPC Status record becomes JSON through to_value and json::dump, and that Status
 * equality notices changes deep inside it. full_status fills every field, including an error state
 * with a reason, a failed download with a nested error, and one alternative download. This lets
 * the tests check the complete key set and the nested records, while a default Status shows the
 * empty shape. keys_of lists keys in iteration order, which the key-order test relies on.
 */
#include "ipc/status.hpp"

#include "json/value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace vr_core::ipc {
namespace {

// Keys come out in the object's iteration order, which for nlohmann::json's default object type is
// sorted by key.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> out;
  for (const auto& [key, _] : object.items()) out.push_back(key);
  return out;
}

// Equal status inputs give equal services. full_status builds both services and service from this,
// and the equality test compares copies of them.
models::Service service(models::ServiceStatus status) {
  return {.id = 9,
          .plan = {1, "basic", "Dasar", "Basic", "monthly"},
          .status = status,
          .wireguard_ready = true};
}

// full_status passes no retry_after. The equality test later sets it, so a change to an optional
// inside an optional error is seen.
IpcError download_error(std::optional<std::uint64_t> retry_after) {
  return {.code = "update_failed",
          .message_id = "Gagal",
          .message_en = "Failed",
          .retry_after = retry_after};
}

// Every optional field is set, so dumps show present values. The key list includes reason only
// because state is an error.
Status full_status() {
  Status s;
  s.daemon_version = "0.1.6";
  s.state = state::State::error(state::ErrorReason::TunnelLost);
  s.signed_in = true;
  s.customer = models::Customer{3, "Sari", "sari@example.com", models::Locale::Id};
  s.services = {service(models::ServiceStatus::Active)};
  s.service = service(models::ServiceStatus::Active);
  s.location = models::Location{.id = "sg-sin", .servers = {{7, "h", "1.2.3.4", "SG", true}}};
  s.server = models::ConnectServer{7, "h", "1.2.3.4", "SG", true, "sg-sin", "SG"};
  s.protocol = models::Protocol::Openvpn;
  s.port = models::Port{models::Transport::Tcp, 443};
  s.connected_since = 1700000000;
  s.attempt_started = 1700000001;
  s.public_ip = "198.51.100.1";
  s.notice = Notice::FallbackTcp;
  s.error = StatusError{
      .reason = state::ErrorReason::TunnelLost, .message_id = "Terputus", .message_en = "Lost"};
  s.warming_up = true;
  s.auto_retry_at = 1700000100;
  s.dns_elsewhere = true;
  s.backends = {"wireguard", "openvpn"};
  s.update_available = true;
  s.latest_version = "0.2.0";
  s.download_url = "https://dl.example.com/a.deb";
  s.sha256 = "ab";
  s.size_bytes = 100;
  s.released_at = "2026-12-01";
  s.alt_downloads = {{"rpm", "https://dl.example.com/a.rpm", {}, 7}};
  s.update_download = UpdateDownload{.state = DownloadState::Failed,
                                     .version = "0.2.0",
                                     .sha256 = "ab",
                                     .received = 5,
                                     .error = download_error(std::nullopt)};
  s.notify_updates = true;
  s.locale = models::Locale::En;
  return s;
}

// A record with only daemon_version set: optionals dump as null, lists as empty arrays and flags
// as false. state is disconnected with no reason key, and locale is id.
TEST(StatusValue, DisconnectedHasNoReasonAndNullOptionals) {
  const auto value = to_value(Status{.daemon_version = "0.1.6"});
  EXPECT_EQ(
      json::dump(value),
      R"({"alt_downloads":[],"attempt_started":null,"auto_retry_at":null,"backends":[],)"
      R"("connected_since":null,"customer":null,"daemon_version":"0.1.6","dns_elsewhere":false,)"
      R"("download_url":null,"error":null,"latest_version":null,"locale":"id","location":null,)"
      R"("notice":null,"notify_updates":false,"port":null,"protocol":null,"public_ip":null,)"
      R"("released_at":null,"server":null,"service":null,"services":[],"sha256":null,)"
      R"("signed_in":false,"size_bytes":null,"state":"disconnected","update_available":false,)"
      R"("update_download":null,"update_required":false,"warming_up":false})");
}

// The same keys as the empty record plus reason, which to_value adds only for an error state; it
// sorts between public_ip and released_at.
TEST(StatusValue, ErrorStateKeysInByteOrder) {
  const auto value = to_value(full_status());
  EXPECT_EQ(keys_of(value),
            (std::vector<std::string>{
                "alt_downloads",   "attempt_started", "auto_retry_at",  "backends",
                "connected_since", "customer",        "daemon_version", "dns_elsewhere",
                "download_url",    "error",           "latest_version", "locale",
                "location",        "notice",          "notify_updates", "port",
                "protocol",        "public_ip",       "reason",         "released_at",
                "server",          "service",         "services",       "sha256",
                "signed_in",       "size_bytes",      "state",          "update_available",
                "update_download", "update_required", "warming_up"}));
  EXPECT_EQ(value["state"], "error");
  EXPECT_EQ(value["reason"], "tunnel_lost");
  EXPECT_EQ(value["notice"], "fallback_tcp");
  EXPECT_EQ(value["protocol"], "openvpn");
  EXPECT_EQ(value["locale"], "en");
  // Nested records also dump with sorted keys, and the port's transport appears under the key
  // protocol.
  EXPECT_EQ(json::dump(value["port"]), R"({"number":443,"protocol":"tcp"})");
  // The seven keys correspond to the seven values ConnectServer was built with in full_status.
  EXPECT_EQ(keys_of(value["server"]), (std::vector<std::string>{"country_code", "host", "id", "ip",
                                                                "label", "location_id", "online"}));
  // An absent sha256 in an alternative download dumps as null rather than being left out.
  EXPECT_EQ(
      json::dump(value["alt_downloads"]),
      R"([{"label":"rpm","sha256":null,"size_bytes":7,"url":"https://dl.example.com/a.rpm"}])");
  // backends keeps insertion order; only object keys are sorted.
  EXPECT_EQ(json::dump(value["backends"]), R"(["wireguard","openvpn"])");
}

TEST(StatusValue, NestedErrorRecords) {
  const auto value = to_value(full_status());
  // The status error keeps its absent values as null...
  EXPECT_EQ(json::dump(value["error"]),
            R"({"message_en":"Lost","message_id":"Terputus","pay_url":null,"reason":"tunnel_lost",)"
            R"("retry_after":null})");
  // ...while the reply error inside a download leaves them out.
  EXPECT_EQ(
      json::dump(value["update_download"]),
      R"({"error":{"code":"update_failed","message_en":"Failed","message_id":"Gagal"},)"
      R"("package":null,"path":null,"received":5,"sha256":"ab","state":"failed","total":null,)"
      R"("version":"0.2.0"})");

  // A finished download with package, total and path set and no error: error dumps as null next to
  // them.
  UpdateDownload ready{.state = DownloadState::Ready,
                       .version = "0.2.0",
                       .package = "rpm",
                       .sha256 = "cd",
                       .received = 7,
                       .total = 7,
                       .path = "/var/cache/verrinvpn/a.rpm"};
  EXPECT_EQ(json::dump(to_value(ready)),
            R"({"error":null,"package":"rpm","path":"/var/cache/verrinvpn/a.rpm","received":7,)"
            R"("sha256":"cd","state":"ready","total":7,"version":"0.2.0"})");
  // A StatusError given only reason, retry_after and pay_url dumps both messages as null.
  EXPECT_EQ(json::dump(to_value(StatusError{.reason = state::ErrorReason::DeviceLimit,
                                            .retry_after = 30,
                                            .pay_url = "https://pay.example.com"})),
            R"({"message_en":null,"message_id":null,"pay_url":"https://pay.example.com",)"
            R"("reason":"device_limit","retry_after":30})");
}

// Equality must compare deeply. Each change below touches one nested or optional member and must
// make the copy differ from base.
TEST(StatusEquality, NestedDifferencesCount) {
  const Status base = full_status();
  // Two separate calls build equal records, so the comparison is by value and full_status is
  // repeatable.
  EXPECT_EQ(base, full_status());

  // Each name goes into the failure message. Setting pay_url to an empty string must differ from
  // leaving it absent, just as resetting public_ip must.
  const std::pair<const char*, std::function<void(Status&)>> changes[] = {
      {"one service's status",
       [](Status& s) { s.services[0].status = models::ServiceStatus::Suspended; }},
      {"an alternative's size", [](Status& s) { s.alt_downloads[0].size_bytes = 8; }},
      {"the download error's retry time",
       [](Status& s) { s.update_download->error->retry_after = 5; }},
      {"the reason",
       [](Status& s) { s.state = state::State::error(state::ErrorReason::Upstream); }},
      {"a server's flag", [](Status& s) { s.location->servers[0].online = false; }},
      {"the port", [](Status& s) { s.port->number = 444; }},
      {"absent against present", [](Status& s) { s.public_ip.reset(); }},
      {"the status error's pay_url", [](Status& s) { s.error->pay_url = ""; }},
      {"the locale", [](Status& s) { s.locale = models::Locale::Id; }},
  };
  for (const auto& [name, change] : changes) {
    // Each change starts from a fresh copy of base, so changes never accumulate and each one is
    // tested alone.
    Status changed = base;
    change(changed);
    EXPECT_NE(changed, base) << name;
  }
}

}  // namespace
}  // namespace vr_core::ipc
