// Request lines of the IPC protocol: one JSON object per line holding the app's "id", the
// command under "cmd" (its word, or its index in `Request::Command`) and the command's
// arguments beside them.
#pragma once

#include "json/error.hpp"
#include "models/enums.hpp"
#include "settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vr_core::ipc {

// A partial change of the settings. `locale` and `specific_server` tell three states apart:
// key missing (outer empty: no change), null (inner empty: clear) and a value (set). The
// other fields only tell "no change" (missing or null) from a value.
struct SettingsPatch {
  std::optional<std::optional<models::Locale>> locale;
  std::optional<bool> connect_on_start;
  std::optional<std::vector<std::string>> favorites;
  std::optional<std::optional<settings::SpecificServer>> specific_server;
  std::optional<bool> notify_updates;

  friend bool operator==(const SettingsPatch&, const SettingsPatch&) = default;
};

// One command with its arguments. Optional arguments are absent when missing or null.
struct Request {
  struct Hello {
    std::string client;
    std::string version;
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct RequestCode {
    std::string email;
    std::optional<models::Locale> locale;
    friend bool operator==(const RequestCode&, const RequestCode&) = default;
  };
  struct Verify {
    std::string email;
    std::string code;
    std::optional<std::string> device_name;
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  struct Logout {
    friend bool operator==(const Logout&, const Logout&) = default;
  };
  struct Account {
    friend bool operator==(const Account&, const Account&) = default;
  };
  struct SelectService {
    std::int64_t service_id = 0;
    friend bool operator==(const SelectService&, const SelectService&) = default;
  };
  struct UnselectService {
    friend bool operator==(const UnselectService&, const UnselectService&) = default;
  };
  struct Locations {
    bool refresh = false;
    friend bool operator==(const Locations&, const Locations&) = default;
  };
  struct Connect {
    std::optional<std::string> location_id;
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  struct DismissError {
    friend bool operator==(const DismissError&, const DismissError&) = default;
  };
  struct GetSettings {
    friend bool operator==(const GetSettings&, const GetSettings&) = default;
  };
  struct SetSettings {
    SettingsPatch patch;
    friend bool operator==(const SetSettings&, const SetSettings&) = default;
  };
  struct Logs {
    std::optional<std::uint64_t> lines;
    friend bool operator==(const Logs&, const Logs&) = default;
  };
  struct Subscribe {
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
  };
  struct UpdateDownload {
    std::optional<std::string> package;  // label of an alternative download
    friend bool operator==(const UpdateDownload&, const UpdateDownload&) = default;
  };

  // The alternatives' positions are the commands' indices on the wire (0 = "hello").
  using Command = std::variant<Hello, Status, RequestCode, Verify, Logout, Account, SelectService,
                               UnselectService, Locations, Connect, Disconnect, DismissError,
                               GetSettings, SetSettings, Logs, Subscribe, UpdateDownload>;
  Command command;

  // The "cmd" word of the command.
  std::string_view word() const;

  template <class C>
  bool is() const {
    return std::holds_alternative<C>(command);
  }

  friend bool operator==(const Request&, const Request&) = default;
};

// One request line.
struct Envelope {
  std::uint64_t id = 0;
  Request request;

  // Reads one whole line (untrimmed, without its line feed). The error's `to_string()` is the
  // reader's message with " at line 1 column C", the text a "bad_request" reply quotes.
  // Problems with the command or its arguments are found only once the whole object is read,
  // so they are reported at its closing brace.
  static json::Result<Envelope> deserialize(std::string_view line);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace vr_core::ipc
