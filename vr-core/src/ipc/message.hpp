// Everything the daemon writes to an app on the IPC socket: replies to request lines and
// pushed events, the error a failed reply carries, and the settings view the apps read.
#pragma once

#include "models/enums.hpp"
#include "settings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vr_core::ipc {

// The error of a failed reply: a machine-readable snake_case code and the same message in
// Indonesian (`message_id`) and English (`message_en`).
struct IpcError {
  std::string code;
  std::string message_id;
  std::string message_en;
  std::optional<std::uint64_t> retry_after;  // seconds until the request may be retried
  std::optional<std::string> pay_url;        // a payment page the service named

  friend bool operator==(const IpcError&, const IpcError&) = default;

  // Compact text in declared key order ("code", "message_id", "message_en", then
  // "retry_after" and "pay_url" only when present), appended to `out`.
  void append_text(std::string& out) const;
  // The value form, for an error nested in a JSON value: the same keys, absent ones left out.
  nlohmann::json to_value() const;
};

// One output line. A reply echoes a request's id; an event is pushed unasked.
struct Message {
  struct Reply {
    std::uint64_t id = 0;
    bool ok = false;
    std::optional<nlohmann::json> data;
    std::optional<IpcError> error;
    // The data already written as compact JSON text (shared), in place of `data`.
    std::shared_ptr<const std::string> written_data;
  };
  struct Event {
    std::string event;
    nlohmann::json data;
  };

  std::variant<Reply, Event> form;

  static Message success(std::uint64_t id, nlohmann::json data);
  // A success whose data is already compact JSON text, written into the line as it is.
  static Message success_written(std::uint64_t id, std::shared_ptr<const std::string> data);
  static Message failure(std::uint64_t id, IpcError error);
  static Message status_event(nlohmann::json status);

  // Appends the message as compact JSON without a line break (strings escape every control
  // character), so the caller's line feed ends exactly one line. Never fails.
  void append_text(std::string& out) const;
  std::string text() const;
};

// The settings as the apps read them ("get_settings", "set_settings").
struct UiSettings {
  std::optional<models::Locale> locale;            // the language the user chose, if any
  std::optional<models::Locale> effective_locale;  // the language in effect
  bool connect_on_start = false;
  std::vector<std::string> favorites;
  std::vector<std::string> recent;  // newest first
  std::optional<std::string> last_location_id;
  std::optional<settings::SpecificServer> specific_server;
  bool notify_updates = false;

  // All eight keys, absent values as null.
  nlohmann::json to_value() const;
};

}  // namespace vr_core::ipc
