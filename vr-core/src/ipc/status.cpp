/*
 * Builds the JSON value of the status the daemon reports to the apps. Three overloads nest: a
 * Status writes its own fields, lets state::write_into add the state's keys to the same object,
 * and calls the StatusError and UpdateDownload overloads for its nested parts, writing null when
 * either part is absent.
 */
#include "ipc/status.hpp"

#include "json/value.hpp"
#include "models/connect_json.hpp"

#include <nlohmann/json.hpp>

namespace vr_core::ipc {

// nlohmann::json objects are ordered maps, so whatever the order the keys are set in here (the
// declared one), they come out in byte order. json::to_value writes absent values as null.

nlohmann::json to_value(const StatusError& error) {
  // Unlike IpcError::to_value, this writes all five keys every time, with absent values as null.
  return {{"reason", json::to_value(error.reason)},
          {"message_id", json::to_value(error.message_id)},
          {"message_en", json::to_value(error.message_en)},
          {"retry_after", json::to_value(error.retry_after)},
          {"pay_url", json::to_value(error.pay_url)}};
}

nlohmann::json to_value(const UpdateDownload& download) {
  // version, sha256 and received are written as they stand; the other fields go through
  // json::to_value, so absent ones become null.
  return {{"state", json::to_value(download.state)},
          {"version", download.version},
          {"package", json::to_value(download.package)},
          {"sha256", download.sha256},
          {"received", download.received},
          {"total", json::to_value(download.total)},
          {"path", json::to_value(download.path)},
          // The error leaves out its absent keys, as in a reply.
          {"error", download.error ? download.error->to_value() : nlohmann::json(nullptr)}};
}

nlohmann::json to_value(const Status& s) {
  // Made an object first, so state::write_into is handed an object rather than a null value.
  nlohmann::json out = nlohmann::json::object();
  out["daemon_version"] = s.daemon_version;
  // The keys come out sorted, so where this call stands among the assignments does not change
  // their order in the text.
  state::write_into(out, s.state);
  out["signed_in"] = s.signed_in;
  out["customer"] = json::to_value(s.customer);
  out["services"] = json::to_value(s.services);
  out["service"] = json::to_value(s.service);
  out["location"] = json::to_value(s.location);
  out["server"] = json::to_value(s.server);
  out["protocol"] = json::to_value(s.protocol);
  out["port"] = json::to_value(s.port);
  out["connected_since"] = json::to_value(s.connected_since);
  out["attempt_started"] = json::to_value(s.attempt_started);
  out["public_ip"] = json::to_value(s.public_ip);
  out["notice"] = json::to_value(s.notice);
  // The nested error uses this file's StatusError overload, which keeps every key; an absent error
  // is a plain null.
  out["error"] = s.error ? to_value(*s.error) : nlohmann::json(nullptr);
  out["warming_up"] = s.warming_up;
  out["auto_retry_at"] = json::to_value(s.auto_retry_at);
  out["dns_elsewhere"] = s.dns_elsewhere;
  out["backends"] = json::to_value(s.backends);
  out["update_required"] = s.update_required;
  out["update_available"] = s.update_available;
  out["latest_version"] = json::to_value(s.latest_version);
  out["download_url"] = json::to_value(s.download_url);
  out["sha256"] = json::to_value(s.sha256);
  out["size_bytes"] = json::to_value(s.size_bytes);
  out["released_at"] = json::to_value(s.released_at);
  out["alt_downloads"] = json::to_value(s.alt_downloads);
  out["update_download"] =
      s.update_download ? to_value(*s.update_download) : nlohmann::json(nullptr);
  out["notify_updates"] = s.notify_updates;
  out["locale"] = json::to_value(s.locale);
  return out;
}

}  // namespace vr_core::ipc
