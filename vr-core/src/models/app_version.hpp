// The service's app-version answer with its alternative packages, and the error body the
// service sends with every failed call. Both are only read; alternative packages are also
// shown to the apps in the status.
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

// One alternative package of an app version, asked for by its label.
struct AltDownload {
  std::string label;
  std::string url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;

  friend bool operator==(const AltDownload&, const AltDownload&) = default;
};

// The answer of GET /app/version.
struct AppVersion {
  Platform platform = Platform::Linux;
  std::string min_version;
  std::string latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> released_at;  // passed on as received, never interpreted
  std::vector<AltDownload> alt_downloads;  // empty when the key is absent

  friend bool operator==(const AppVersion&, const AppVersion&) = default;
};

// The body of a failed service call.
struct ApiErrorBody {
  std::string error;       // the service's snake_case code
  std::string message_id;  // Indonesian text
  std::string message_en;  // English text
  std::optional<std::string> field;
  std::optional<std::string> pay_url;
  std::optional<ServiceStatus> status;
  std::optional<std::int64_t> service_id;
  std::optional<std::uint32_t> max_devices;

  friend bool operator==(const ApiErrorBody&, const ApiErrorBody&) = default;
};

// "ApiErrorBody { error: \"...\", ..., max_devices: None }": every field in declared order, as
// carried in the debug form of an API error.
std::string debug_form(const ApiErrorBody& body);

}  // namespace vr_core::models

// Answers are read with `json::from_text<T>(body)`; the value form of an alternative download
// (or a list of them) is `json::to_value(x)`, absent values as null. In the array form the
// leading values up to the last field without a default must be given; the rest may be left
// off.
namespace vr_core::json {

template <>
struct Describe<models::AltDownload> {
  static constexpr std::string_view name = "AltDownload";
  static constexpr auto fields = std::make_tuple(
      field("label", &models::AltDownload::label), field("url", &models::AltDownload::url),
      field("sha256", &models::AltDownload::sha256, Presence::Defaulted),
      field("size_bytes", &models::AltDownload::size_bytes, Presence::Defaulted));
};

template <>
struct Describe<models::AppVersion> {
  static constexpr std::string_view name = "AppVersion";
  static constexpr auto fields = std::make_tuple(
      field("platform", &models::AppVersion::platform),
      field("min_version", &models::AppVersion::min_version),
      field("latest_version", &models::AppVersion::latest_version),
      field("download_url", &models::AppVersion::download_url, Presence::Optional),
      field("sha256", &models::AppVersion::sha256, Presence::Defaulted),
      field("size_bytes", &models::AppVersion::size_bytes, Presence::Defaulted),
      field("released_at", &models::AppVersion::released_at, Presence::Defaulted),
      field("alt_downloads", &models::AppVersion::alt_downloads, Presence::Defaulted));
};

template <>
struct Describe<models::ApiErrorBody> {
  static constexpr std::string_view name = "ApiErrorBody";
  static constexpr auto fields = std::make_tuple(
      field("error", &models::ApiErrorBody::error),
      field("message_id", &models::ApiErrorBody::message_id),
      field("message_en", &models::ApiErrorBody::message_en),
      field("field", &models::ApiErrorBody::field, Presence::Defaulted),
      field("pay_url", &models::ApiErrorBody::pay_url, Presence::Defaulted),
      field("status", &models::ApiErrorBody::status, Presence::Defaulted),
      field("service_id", &models::ApiErrorBody::service_id, Presence::Defaulted),
      field("max_devices", &models::ApiErrorBody::max_devices, Presence::Defaulted));
};

}  // namespace vr_core::json
