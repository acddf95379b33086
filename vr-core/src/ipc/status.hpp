// The whole connection and account status the daemon shows to the apps: built and published
// by the connection manager, pushed in "status" events and returned by the "status" command.
// It is only ever written, as a JSON value whose objects list their keys in byte order.
#pragma once

#include "ipc/message.hpp"
#include "models/account.hpp"
#include "models/app_version.hpp"
#include "models/connect.hpp"
#include "models/enums.hpp"
#include "models/locations.hpp"
#include "state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vr_core::ipc {

// A transient remark on the current attempt.
enum class Notice : std::uint8_t {
  Fallback,     // the attempt goes over OpenVPN, the backup route
  FallbackTcp,  // OpenVPN moved on to its TCP fallback port
  Kicked,       // the IKEv2 connection was taken over by another device
  NoData,       // the server sent no data
  Retry,        // an attempt failed and another one follows
  WarmingUp,    // the VPN account is still being set up; the attempt is repeated
};

enum class DownloadState : std::uint8_t { Downloading, Ready, Failed };

// The error shown with the error state.
struct StatusError {
  state::ErrorReason reason = state::ErrorReason::Unauthorized;
  std::optional<std::string> message_id;
  std::optional<std::string> message_en;
  std::optional<std::uint64_t> retry_after;
  std::optional<std::string> pay_url;

  friend bool operator==(const StatusError&, const StatusError&) = default;
};

// One app-update download, in progress or finished.
struct UpdateDownload {
  DownloadState state = DownloadState::Downloading;
  std::string version;
  std::optional<std::string> package;  // the alternative's label; none for the main download
  std::string sha256;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::string> path;  // the finished file, once ready
  std::optional<IpcError> error;

  friend bool operator==(const UpdateDownload&, const UpdateDownload&) = default;
};

// Fields in declared order; equality compares all of them, nested records field by field.
struct Status {
  std::string daemon_version;
  state::State state;  // flattened: "state", and "reason" in the error state only
  bool signed_in = false;
  std::optional<models::Customer> customer;
  std::vector<models::Service> services;
  std::optional<models::Service> service;
  std::optional<models::Location> location;
  std::optional<models::ConnectServer> server;
  std::optional<models::Protocol> protocol;
  std::optional<models::Port> port;
  std::optional<std::uint64_t> connected_since;  // Unix seconds
  std::optional<std::uint64_t> attempt_started;  // Unix seconds
  std::optional<std::string> public_ip;
  std::optional<Notice> notice;
  std::optional<StatusError> error;
  bool warming_up = false;
  std::optional<std::uint64_t> auto_retry_at;  // Unix seconds
  bool dns_elsewhere = false;
  std::vector<std::string> backends;
  bool update_required = false;
  bool update_available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> released_at;
  std::vector<models::AltDownload> alt_downloads;
  std::optional<UpdateDownload> update_download;
  bool notify_updates = false;
  models::Locale locale = models::Locale::Id;

  friend bool operator==(const Status&, const Status&) = default;
};

// Value forms: every key present, absent values as null (only the error state adds "reason";
// the IpcError inside a download leaves out its absent keys).
nlohmann::json to_value(const StatusError& error);
nlohmann::json to_value(const UpdateDownload& download);
nlohmann::json to_value(const Status& status);

}  // namespace vr_core::ipc

namespace vr_core {

template <>
struct models::EnumWords<ipc::Notice> {
  static constexpr std::array<std::string_view, 6> words{"fallback", "fallback_tcp", "kicked",
                                                         "no_data",  "retry",        "warming_up"};
};

template <>
struct models::EnumWords<ipc::DownloadState> {
  static constexpr std::array<std::string_view, 3> words{"downloading", "ready", "failed"};
};

}  // namespace vr_core
