// The service's account and session records: the request bodies the daemon sends (sign-in,
// connect, heartbeat, report) and the answers it reads (acknowledgements, public address,
// sign-in result, the account with its customer, device and services).
//
// Request bodies are written straight to compact text in their declared key order; answers
// are read strictly; customers and services are also shown to the apps as JSON values, whose
// objects list their keys in byte order.
#pragma once

#include "json/record.hpp"
#include "models/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vr_core::models {

// ---- Request bodies ----------------------------------------------------------------------

// POST /auth/request-code.
struct RequestCodeBody {
  std::string email;
  std::optional<Locale> locale;  // left out when absent
};

// This device, as described when a sign-in code is verified.
struct DeviceInfo {
  std::string name;
  Platform platform = Platform::Linux;
  std::optional<std::string> model;        // written as null when absent
  std::optional<std::string> app_version;  // written as null when absent
};

// POST /auth/verify.
struct VerifyBody {
  std::string email;
  std::string code;
  DeviceInfo device;
};

// POST /services/{service_id}/connect.
struct ConnectBody {
  std::string location_id;
  std::optional<std::int64_t> server_id;  // left out when absent
  ProtocolSet exclude_protocols;          // left out when empty
};

// POST /devices/{device_id}/heartbeat; the optional keys are left out when absent.
struct HeartbeatBody {
  bool connected = false;
  std::optional<std::int64_t> server_id;
  std::optional<Protocol> protocol;
  std::optional<std::int64_t> service_id;
};

// POST /connect/report.
struct ReportBody {
  std::int64_t server_id = 0;
  Protocol protocol = Protocol::Wireguard;
  Outcome outcome = Outcome::Ok;
  std::optional<double> seconds;  // left out when absent; null when not finite
  std::optional<std::int64_t> service_id;
};

// Compact JSON text of a body, keys in declared order. Never fails.
std::string to_json_text(const RequestCodeBody& body);
std::string to_json_text(const VerifyBody& body);
std::string to_json_text(const ConnectBody& body);
std::string to_json_text(const HeartbeatBody& body);
std::string to_json_text(const ReportBody& body);

// ---- Answers -----------------------------------------------------------------------------

// The plain acknowledgement of request-code, logout and report.
struct Ok {
  bool ok = false;
};

struct GeoIp {
  std::string ip;
};

struct HeartbeatResponse {
  bool ok = false;
  std::uint64_t next_heartbeat_seconds = 0;
};

struct Customer {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  Locale locale = Locale::Id;

  friend bool operator==(const Customer&, const Customer&) = default;
};

struct VerifyResponse {
  Secret token;
  std::int64_t device_id = 0;
  Customer customer;
};

struct MeDevice {
  std::int64_t id = 0;
  std::string name;
  Platform platform = Platform::Linux;

  friend bool operator==(const MeDevice&, const MeDevice&) = default;
};

struct Plan {
  std::int64_t id = 0;
  std::string slug;
  std::string name_id;
  std::string name_en;
  std::string billing_cycle;

  friend bool operator==(const Plan&, const Plan&) = default;
};

// One subscription of the customer. The dates are kept as the service writes them.
struct Service {
  std::int64_t id = 0;
  Plan plan;
  ServiceStatus status = ServiceStatus::Pending;
  std::optional<std::string> expires_at;
  std::optional<std::string> next_due_date;
  std::optional<std::string> vpn_username;
  bool wireguard_ready = false;

  friend bool operator==(const Service&, const Service&) = default;
};

// GET /me.
struct Me {
  Customer customer;
  MeDevice device;
  std::vector<Service> services;
};

}  // namespace vr_core::models

// Field lists of the answers and of the records shown to the apps. Answers are read with
// `json::from_text<T>(body)` (strict: one value, white space around it, errors ending
// " at line L column C"); `json::to_value(x)` gives the value form of a customer, plan or
// service (every key present, absent texts as null). In the array form every field, optional
// ones included, must be given.
namespace vr_core::json {

template <>
struct Describe<models::Ok> {
  static constexpr std::string_view name = "Ok";
  static constexpr auto fields = std::make_tuple(field("ok", &models::Ok::ok));
};

template <>
struct Describe<models::GeoIp> {
  static constexpr std::string_view name = "GeoIp";
  static constexpr auto fields = std::make_tuple(field("ip", &models::GeoIp::ip));
};

template <>
struct Describe<models::HeartbeatResponse> {
  static constexpr std::string_view name = "HeartbeatResponse";
  static constexpr auto fields = std::make_tuple(
      field("ok", &models::HeartbeatResponse::ok),
      field("next_heartbeat_seconds", &models::HeartbeatResponse::next_heartbeat_seconds));
};

template <>
struct Describe<models::Customer> {
  static constexpr std::string_view name = "Customer";
  static constexpr auto fields = std::make_tuple(
      field("id", &models::Customer::id), field("name", &models::Customer::name),
      field("email", &models::Customer::email), field("locale", &models::Customer::locale));
};

template <>
struct Describe<models::VerifyResponse> {
  static constexpr std::string_view name = "VerifyResponse";
  static constexpr auto fields =
      std::make_tuple(field("token", &models::VerifyResponse::token),
                      field("device_id", &models::VerifyResponse::device_id),
                      field("customer", &models::VerifyResponse::customer));
};

template <>
struct Describe<models::MeDevice> {
  static constexpr std::string_view name = "MeDevice";
  static constexpr auto fields =
      std::make_tuple(field("id", &models::MeDevice::id), field("name", &models::MeDevice::name),
                      field("platform", &models::MeDevice::platform));
};

template <>
struct Describe<models::Plan> {
  static constexpr std::string_view name = "Plan";
  static constexpr auto fields = std::make_tuple(
      field("id", &models::Plan::id), field("slug", &models::Plan::slug),
      field("name_id", &models::Plan::name_id), field("name_en", &models::Plan::name_en),
      field("billing_cycle", &models::Plan::billing_cycle));
};

template <>
struct Describe<models::Service> {
  static constexpr std::string_view name = "Service";
  static constexpr auto fields =
      std::make_tuple(field("id", &models::Service::id), field("plan", &models::Service::plan),
                      field("status", &models::Service::status),
                      field("expires_at", &models::Service::expires_at, Presence::Optional),
                      field("next_due_date", &models::Service::next_due_date, Presence::Optional),
                      field("vpn_username", &models::Service::vpn_username, Presence::Optional),
                      field("wireguard_ready", &models::Service::wireguard_ready));
};

template <>
struct Describe<models::Me> {
  static constexpr std::string_view name = "Me";
  static constexpr auto fields = std::make_tuple(field("customer", &models::Me::customer),
                                                 field("device", &models::Me::device),
                                                 field("services", &models::Me::services));
};

}  // namespace vr_core::json
