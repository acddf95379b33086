// The small closed vocabularies shared by the service API, the local protocol, the state
// files and the connection logic, with their wire words.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vr_core::models {

enum class Protocol : std::uint8_t { Wireguard, Ikev2, Openvpn };
enum class Platform : std::uint8_t { Ios, Ipados, Macos, Android, Windows, Linux };
enum class Locale : std::uint8_t { Id, En };
enum class ServiceStatus : std::uint8_t { Pending, Active, Suspended, Terminated };
enum class Outcome : std::uint8_t { Ok, NoData, HandshakeFailed, Timeout, Kicked };

// Protocols iterate in declaration order, each once.
using ProtocolSet = std::set<Protocol>;

// Wire words of a unit enum, indexed by its numeric value. `EnumWords<E>::words` lists them in
// declaration order; `EnumWords<E>::log` (where present) the log forms.
template <class E>
struct EnumWords;

template <>
struct EnumWords<Protocol> {
  static constexpr std::array<std::string_view, 3> words{"wireguard", "ikev2", "openvpn"};
  static constexpr std::array<std::string_view, 3> log{"Wireguard", "Ikev2", "Openvpn"};
};
template <>
struct EnumWords<Platform> {
  static constexpr std::array<std::string_view, 6> words{"ios",     "ipados",  "macos",
                                                         "android", "windows", "linux"};
};
template <>
struct EnumWords<Locale> {
  static constexpr std::array<std::string_view, 2> words{"id", "en"};
};
template <>
struct EnumWords<ServiceStatus> {
  static constexpr std::array<std::string_view, 4> words{"pending", "active", "suspended",
                                                         "terminated"};
  static constexpr std::array<std::string_view, 4> log{"Pending", "Active", "Suspended",
                                                       "Terminated"};
};
template <>
struct EnumWords<Outcome> {
  static constexpr std::array<std::string_view, 5> words{"ok", "no_data", "handshake_failed",
                                                         "timeout", "kicked"};
  static constexpr std::array<std::string_view, 5> log{"Ok", "NoData", "HandshakeFailed",
                                                       "Timeout", "Kicked"};
};

template <class E>
concept WordEnum = requires { EnumWords<E>::words; };

template <WordEnum E>
constexpr std::string_view word(E e) {
  return EnumWords<E>::words[static_cast<std::size_t>(e)];
}

template <WordEnum E>
  requires requires { EnumWords<E>::log; }
constexpr std::string_view log_form(E e) {
  return EnumWords<E>::log[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive lookup of a wire word.
template <WordEnum E>
constexpr std::optional<E> from_word(std::string_view text) {
  const auto& words = EnumWords<E>::words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// "`a` or `b`" for two words, "one of `a`, `b`, `c`" for more: the tail of the
// unknown-variant message.
template <WordEnum E>
std::string expected_words() {
  const auto& words = EnumWords<E>::words;
  std::string out;
  if (words.size() == 2) {
    out = "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(words[i]) + "`";
  }
  return out;
}

// "[Wireguard, Openvpn]": a protocol list in log form.
std::string log_list(const ProtocolSet& set);

// A text that holds a secret (device token, preshared key). It has no display or log form on
// purpose: nothing formats it; `expose()` hands the text to the one place that uses it.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept;
  ~Secret() { wipe(); }

  const std::string& expose() const { return text_; }
  friend bool operator==(const Secret& a, const Secret& b);

 private:
  void wipe() noexcept;
  std::string text_;
};

}  // namespace vr_core::models
