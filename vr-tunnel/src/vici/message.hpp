// strongSwan's VICI message: an ordered list of named entries, each a value (raw bytes), a list
// of values or a nested section, with its byte encoding. Plain code over buffers: no I/O, no
// state between calls, no logging.
//
//   auto req = Msg().pair("ike", "verrinvpn").list("vips", {"0.0.0.0", "::"})
//                   .section("local", Msg().pair("auth", "eap"));
//
// Entries keep the order they were built or received in; a name may repeat and lookups take
// its first entry.
#pragma once

#include "result.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vr_tunnel::vici {

// Raw bytes as charon sent them (values and list items need not be text).
using Bytes = std::string;

struct Entry;

class Msg {
 public:
  // Appenders: the value or items are copied byte for byte. They never fail; the wire limits
  // (names below 256 bytes, values below 65536) are checked by `encode`.
  Msg& pair(std::string_view key, std::string_view value) &;
  Msg&& pair(std::string_view key, std::string_view value) &&;
  Msg& list(std::string_view key, std::initializer_list<std::string_view> items) &;
  Msg&& list(std::string_view key, std::initializer_list<std::string_view> items) &&;
  Msg& section(std::string_view key, Msg sub) &;
  Msg&& section(std::string_view key, Msg sub) &&;
  void append(Entry entry);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // The first entry named exactly `key`, whatever its kind; null when there is none.
  const Entry* find(std::string_view key) const;
  // The first entry named `key` as text (invalid UTF-8 becomes U+FFFD); none when absent or
  // when that first entry is a list or a section.
  std::optional<std::string> str(std::string_view key) const;
  // The first entry named `key` when it is a section; null otherwise.
  const Msg* sub(std::string_view key) const;
  // A command's answer judged: "success" exactly "yes"; else the text of "errmsg", or
  // "command failed" without one.
  vr_core::Result<void> success() const;

  friend bool operator==(const Msg& a, const Msg& b);

 private:
  std::vector<Entry> entries_;
};

using List = std::vector<Bytes>;

// Str, List, Section: the alternative's index is the kind.
using Value = std::variant<Bytes, List, Msg>;

struct Entry {
  std::string name;
  Value value;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Sections nest at most this deep in what `decode` accepts; deeper input is refused, so no walk
// or destructor of a decoded message recurses without bound.
inline constexpr int max_depth = 127;

// Appends the message's elements to `out`. Fails with "VICI name too long: {name}" or "VICI
// value too long"; what was appended by then stays in `out`.
vr_core::Result<void> encode(const Msg& msg, std::string& out);

// The message that `bytes` encode, every byte of them. Fails with "VICI: truncated",
// "VICI: unbalanced section", "VICI: unterminated section", "VICI: unexpected element {} in
// list", "VICI: unknown element {}" or "VICI: nesting too deep".
vr_core::Result<Msg> decode(std::string_view bytes);

}  // namespace vr_tunnel::vici
