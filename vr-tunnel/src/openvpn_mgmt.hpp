// The text side of driving openvpn: the directives appended to the service's (filtered)
// profile, the reading of management-interface lines, the credential answer, the masking of
// secrets in openvpn's own output, and the record the up hook hands to the daemon. Pure
// functions: no I/O, no logging, nothing fails.
//
// Commands the daemon writes to the management socket, one line each ending in "\n":
// "state on" and "hold release" right after connecting, "hold release" again on every hold,
// the two lines of `auth_reply` on every credential request, "remote ACCEPT" on every question
// which server to try (">REMOTE:", which tells the daemon the one openvpn takes), "signal
// SIGTERM" to stop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vr_tunnel::openvpn_mgmt {

// What the daemon adds to a profile. Paths are inserted as given, without quoting.
struct ConfigAdditions {
  std::string dev_name;                       // "vrovpn0"
  std::string management_path;                // the management Unix socket
  std::optional<std::string> up_command;      // "\"<daemon>\" hook-ovpn-up"; none: no scripts at all
  std::optional<std::string> pid_path;        // openvpn writes its pid there
  std::optional<std::string> runtime_dir;     // handed to the up script as VR_RUNTIME_DIR
  bool named_dev = true;                      // off: openvpn picks the tun device's name
};

// The profile (a final newline added when missing) followed by the daemon's block, which is
// always last so that its directives win over the profile's. openvpn gives its up script none
// of its own environment, so the runtime folder travels as a `setenv` (the filter drops the
// profile's own setenv lines). Single quotes are deleted from the up command.
std::string build_config(std::string_view profile, const ConfigAdditions& additions);

// One management line, parsed. `text` is the state name for State, empty for Hold, NeedAuth
// and AuthFailed, and otherwise the text the kind's comment names.
struct MgmtEvent {
  enum class Kind : std::uint8_t {
    Hold,        // ">HOLD:"
    NeedAuth,    // ">PASSWORD:Need 'Auth'..."
    AuthFailed,  // ">PASSWORD:Verification Failed..."
    State,       // ">STATE:": name, local address, server address and port
    Remote,      // ">REMOTE:host,port,protocol": the server openvpn tries next; text: protocol
    Fatal,       // ">FATAL:": the text after the prefix, untrimmed
    Info,        // ">LOG:" or ">INFO:": the whole line
    Success,     // "SUCCESS:": the rest, trimmed
    Error,       // "ERROR:": the rest, trimmed
    Other,       // anything else: the whole line
  };

  Kind kind = Kind::Other;
  std::string text;
  std::optional<std::string> local_ip;   // State only: the fourth field when not empty
  std::optional<std::string> remote_ip;  // State: the fifth field (the server) when not empty;
                                         // Remote: the host
  std::optional<std::string> remote_port;  // State: the sixth field when not empty; Remote: the port

  // "AuthFailed", `Fatal("...")`, `Error("...")` and likewise for the others, the text quoted
  // with quotes, backslashes and control characters escaped.
  std::string debug() const;

  friend bool operator==(const MgmtEvent&, const MgmtEvent&) = default;
};

// Reads one line (its trailing CR and LF stripped first). Prefixes are matched exactly in the
// order of MgmtEvent::Kind.
MgmtEvent parse_line(std::string_view line);

// `username "Auth" "<user>"\npassword "Auth" "<password>"\n`, values quoted for the management
// interface.
std::string auth_reply(std::string_view username, std::string_view password);

// The line with the values after "auth-token-user ", "auth-token " and "password " replaced by
// "[redacted]"; a value ends before a blank, a quote (double or single) or a comma.
std::string redact_log_line(std::string_view line);

// What the up hook learnt from openvpn's environment, written to "openvpn-up.json".
struct UpHookInfo {
  std::string dev;                   // the tun device ("dev"); empty when not set
  std::vector<std::string> dns;      // servers as openvpn gave them; consecutive repeats dropped
  std::vector<std::string> domains;  // DOMAIN and DOMAIN-SEARCH values in option order

  using Environment = std::vector<std::pair<std::string, std::string>>;

  // The "dns_server_*_address_*" values in environment order, then the DNS/DNS6 and
  // DOMAIN/DOMAIN-SEARCH values of the "dhcp-option" foreign options in their numeric order.
  static UpHookInfo from_env(const Environment& env);

  // {"dev":"...","dns":[...],"domains":[...]}: compact, no final newline.
  std::string to_json() const;

  // The reader of the file: all three keys required, unknown keys ignored, nothing but white
  // space after the object. None when the text does not parse.
  static std::optional<UpHookInfo> from_json(std::string_view text);

  friend bool operator==(const UpHookInfo&, const UpHookInfo&) = default;
};

}  // namespace vr_tunnel::openvpn_mgmt
