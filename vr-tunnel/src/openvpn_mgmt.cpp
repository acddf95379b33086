/*
 * Builds and reads the text exchanged with openvpn. The config builder appends a fixed directive
 * block after the profile. The line parser dispatches on prefixes to the state and remote field
 * splitters. The log redactor masks values after secret keywords. The up-hook record is gathered
 * from openvpn's environment and carried to the daemon as JSON through the Describe
 * specialisation.
 */
#include "openvpn_mgmt.hpp"

#include "json/record.hpp"
#include "ovpn.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace vr_tunnel::openvpn_mgmt {
namespace {

std::string_view after_prefix(std::string_view line, std::string_view prefix) {
  // Callers test the prefix with starts_with first; substr alone does not check it.
  return line.substr(prefix.size());
}

// Every comma yields a field, so empty text gives one empty field and "a,,b" gives "a", "" and
// "b".
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    const auto comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

MgmtEvent state_event(std::string_view rest) {
  MgmtEvent event{.kind = MgmtEvent::Kind::State};
  const auto fields = split_commas(rest);
  if (fields.size() >= 2) event.text = std::string(fields[1]);
  if (fields.size() >= 4 && !fields[3].empty()) event.local_ip = std::string(fields[3]);
  if (fields.size() >= 5 && !fields[4].empty()) event.remote_ip = std::string(fields[4]);
  if (fields.size() >= 6 && !fields[5].empty()) event.remote_port = std::string(fields[5]);
  return event;
}

// The host may be an IPv6 address, whose colons are no commas: the port and the protocol are the
// last two fields.
MgmtEvent remote_event(std::string_view rest) {
  // For "2001:db8::1,1194,udp" the last comma gives text "udp", the one before it splits off host
  // "2001:db8::1" and port "1194"; "1194,udp" sets only the text.
  MgmtEvent event{.kind = MgmtEvent::Kind::Remote};
  const auto last = rest.rfind(',');
  if (last == std::string_view::npos) return event;
  event.text = std::string(rest.substr(last + 1));
  rest = rest.substr(0, last);
  const auto port = rest.rfind(',');
  if (port == std::string_view::npos) return event;
  // An empty host or port is left unset rather than stored as an empty string.
  if (port > 0) event.remote_ip = std::string(rest.substr(0, port));
  if (port + 1 < rest.size()) event.remote_port = std::string(rest.substr(port + 1));
  return event;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string build_config(std::string_view profile, const ConfigAdditions& additions) {
  std::string out(profile);
  // Without the newline the block's first line would join the profile's last line.
  if (out.empty() || out.back() != '\n') out += '\n';
  const auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("");
  line("# --- added by verrinvpnd ---");
  if (additions.named_dev) {
    line("dev " + additions.dev_name);
    line("dev-type tun");
  } else {
    line("dev tun");
  }
  // Declared before disable-dco, so that an openvpn not knowing disable-dco skips it instead of
  // rejecting the file.
  line("ignore-unknown-option disable-dco");
  line("disable-dco");
  line("auth-user-pass");
  line("auth-nocache");
  line("auth-retry interact");
  line("management " + additions.management_path + " unix");
  line("management-query-passwords");
  line("management-hold");
  // openvpn asks before each server it tries, so the daemon learns the port and transport of the
  // one it connects to, also from a <connection> block.
  line("management-query-remote");
  line("pull-filter ignore \"block-outside-dns\"");
  // Packet sizes of a compressed data channel tell an observer about their content: openvpn
  // refuses any compression, also one the server pushes.
  line("allow-compression no");
  line("connect-retry 2 2");
  line("connect-timeout 30");
  // Across openvpn's own restarts (ping-restart) the device, its routes and the DNS set on it
  // stay, so that traffic waits in the tunnel instead of leaving by the host's routes.
  line("persist-tun");
  if (additions.runtime_dir) line("setenv VR_RUNTIME_DIR " + *additions.runtime_dir);
  if (additions.up_command) {
    std::string command = *additions.up_command;
    // The command is wrapped in single quotes below, so a quote inside it would end the quoting
    // early.
    std::erase(command, '\'');
    line("script-security 2");
    line("up '" + command + "'");
  } else {
    // Level 1 lets openvpn run no user-defined scripts, as none is configured.
    line("script-security 1");
  }
  if (additions.pid_path) line("writepid " + *additions.pid_path);
  line("verb 3");
  return out;
}

std::string MgmtEvent::debug() const {
  static constexpr std::array<std::string_view, 10> names{
      "Hold", "NeedAuth", "AuthFailed", "State", "Remote", "Fatal", "Info", "Success", "Error", "Other"};
  // Indexed by the enum's value, so the array must list the ten names in Kind's order.
  const auto name = names[static_cast<std::size_t>(kind)];
  switch (kind) {
    case Kind::Hold:
    case Kind::NeedAuth:
    case Kind::AuthFailed:
      return std::string(name);
    case Kind::State:
      // Only the name and local address are shown; remote_ip and remote_port are left out.
      return fmt::format("State {{ name: {}, local_ip: {} }}", vr_core::text::debug_quoted(text),
                         local_ip ? "Some(" + vr_core::text::debug_quoted(*local_ip) + ")"
                                  : std::string("None"));
    default:
      return fmt::format("{}({})", name, vr_core::text::debug_quoted(text));
  }
}

MgmtEvent parse_line(std::string_view line) {
  using Kind = MgmtEvent::Kind;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A blank line gives the default event: Other with empty text.
  if (line.empty()) return {};
  if (line.starts_with(">HOLD:")) return {.kind = Kind::Hold};
  if (line.starts_with(">PASSWORD:")) {
    const auto rest = after_prefix(line, ">PASSWORD:");
    if (rest.starts_with("Need 'Auth'")) return {.kind = Kind::NeedAuth};
    if (rest.starts_with("Verification Failed")) return {.kind = Kind::AuthFailed};
    // A password request of any other type keeps the whole line.
    return {.kind = Kind::Other, .text = std::string(line)};
  }
  if (line.starts_with(">STATE:")) return state_event(after_prefix(line, ">STATE:"));
  if (line.starts_with(">REMOTE:")) return remote_event(after_prefix(line, ">REMOTE:"));
  if (line.starts_with(">FATAL:")) {
    return {.kind = Kind::Fatal, .text = std::string(after_prefix(line, ">FATAL:"))};
  }
  if (line.starts_with(">LOG:") || line.starts_with(">INFO:")) {
    return {.kind = Kind::Info, .text = std::string(line)};
  }
  if (line.starts_with("SUCCESS:")) {
    return {.kind = Kind::Success,
            .text = std::string(vr_core::text::trim(after_prefix(line, "SUCCESS:")))};
  }
  if (line.starts_with("ERROR:")) {
    return {.kind = Kind::Error,
            .text = std::string(vr_core::text::trim(after_prefix(line, "ERROR:")))};
  }
  return {.kind = Kind::Other, .text = std::string(line)};
}

std::string auth_reply(std::string_view username, std::string_view password) {
  return "username \"Auth\" " + vr_core::profile::ovpn_mgmt_quote(username) + "\n" +
         "password \"Auth\" " + vr_core::profile::ovpn_mgmt_quote(password) + "\n";
}

std::string redact_log_line(std::string_view line) {
  static constexpr std::array<std::string_view, 3> needles{"auth-token-user ", "auth-token ",
                                                           "password "};
  std::string out;
  out.reserve(line.size());
  while (true) {
    std::size_t at = std::string_view::npos;
    std::size_t length = 0;
    // Picks the earliest match among the needles, so "auth-token-user x" is handled by its own
    // needle, whose trailing space "auth-token " does not match there.
    for (const auto needle : needles) {
      const auto found = line.find(needle);
      if (found < at) {
        at = found;
        length = needle.size();
      }
    }
    if (at == std::string_view::npos) {
      out += line;
      return out;
    }
    // The keyword itself is kept; only the value after it is replaced. "auth-token abc,x" becomes
    // "auth-token [redacted],x".
    out += line.substr(0, at + length);
    // Each pass removes at least the keyword, so the loop ends.
    line.remove_prefix(at + length);
    const auto end = line.find_first_of(" \",'");
    out += "[redacted]";
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
}

UpHookInfo UpHookInfo::from_env(const Environment& env) {
  UpHookInfo info;
  std::vector<std::pair<std::uint32_t, std::string_view>> foreign;
  for (const auto& [name, value] : env) {
    if (name == "dev") {
      info.dev = value;
    } else if (name.starts_with("dns_server_") && name.find("_address_") != std::string::npos) {
      info.dns.push_back(value);
    } else if (name.starts_with("foreign_option_")) {
      // Names whose suffix is not a decimal within 32 bits are skipped.
      const auto number = vr_core::text::parse_decimal(
          std::string_view(name).substr(std::string_view("foreign_option_").size()),
          std::numeric_limits<std::uint32_t>::max());
      if (number) foreign.emplace_back(static_cast<std::uint32_t>(*number), value);
    }
  }
  // Sorting by number puts foreign_option_10 after foreign_option_2 whatever the environment
  // order.
  std::sort(foreign.begin(), foreign.end());
  for (const auto& [number, value] : foreign) {
    const auto option = words(value);
    // Skips options with fewer than three words and anything other than dhcp-option.
    if (option.size() < 3 || option[0] != "dhcp-option") continue;
    if (option[1] == "DNS" || option[1] == "DNS6") {
      info.dns.emplace_back(option[2]);
    } else if (option[1] == "DOMAIN" || option[1] == "DOMAIN-SEARCH") {
      info.domains.emplace_back(option[2]);
    }
  }
  // Drops only adjacent repeats: an address given by dns_server and again by a dhcp-option later
  // stays twice unless the two entries end up next to each other.
  info.dns.erase(std::unique(info.dns.begin(), info.dns.end()), info.dns.end());
  return info;
}

}  // namespace vr_tunnel::openvpn_mgmt

// The field names here are the JSON keys that to_json writes and from_json requires.
template <>
struct vr_core::json::Describe<vr_tunnel::openvpn_mgmt::UpHookInfo> {
  using Info = vr_tunnel::openvpn_mgmt::UpHookInfo;
  static constexpr std::string_view name = "UpHookInfo";
  static constexpr auto fields =
      std::make_tuple(json::field("dev", &Info::dev), json::field("dns", &Info::dns),
                      json::field("domains", &Info::domains));
};

namespace vr_tunnel::openvpn_mgmt {

std::string UpHookInfo::to_json() const { return vr_core::json::to_text(*this); }

std::optional<UpHookInfo> UpHookInfo::from_json(std::string_view text) {
  auto info = vr_core::json::from_text<UpHookInfo>(text);
  if (!info) return std::nullopt;
  // Moves the parsed record out of the result instead of copying it.
  return std::move(*info);
}

}  // namespace vr_tunnel::openvpn_mgmt
