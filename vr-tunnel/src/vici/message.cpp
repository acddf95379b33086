/*
 * Turns a Msg into VICI's byte elements and back. encode walks the entries in order and writes,
 * for each one, a kind byte and a name with a one-byte length. After the name comes a value with a
 * two-byte length, list items between start and end bytes, or a nested section written by
 * recursion. decode runs a Reader over the input and keeps a stack of open sections. Each finished
 * element is appended to the innermost open section, and a closed section is folded into its
 * parent. The builders and lookups on Msg only push to, and scan in order, its vector of entries.
 */
#include "vici/message.hpp"

#include "text.hpp"

#include <fmt/format.h>

#include <utility>

namespace vr_tunnel::vici {

namespace {

// Wire codes of the element kinds: encode writes them and decode dispatches on them, so decode
// refuses any other byte where an element starts.
enum Element : std::uint8_t {
  SectionStart = 1,
  SectionEnd = 2,
  KeyValue = 3,
  ListStart = 4,
  ListItem = 5,
  ListEnd = 6,
};

vr_core::Error fail(std::string text) { return vr_core::Error(std::move(text)); }

// Writes a one-byte length, then the name; 255 is the most one byte can hold, so a 300-byte name
// fails before anything is appended.
vr_core::Result<void> put_name(std::string_view name, std::string& out) {
  if (name.size() > 255) return fail(fmt::format("VICI name too long: {}", name));
  out.push_back(static_cast<char>(name.size()));
  out.append(name);
  return {};
}

// Writes a two-byte big-endian length, then the value; for a 300-byte value (0x012C) it pushes 1,
// then 44. Over 65535 fails with nothing appended.
vr_core::Result<void> put_value(std::string_view value, std::string& out) {
  if (value.size() > 65535) return fail("VICI value too long");
  out.push_back(static_cast<char>(value.size() >> 8));
  out.push_back(static_cast<char>(value.size() & 0xFF));
  out.append(value);
  return {};
}

// Reads elements off the front of the input; every shortfall is "VICI: truncated".
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool done() const { return in_.empty(); }

  // No bounds check here: every caller tests done() or the remaining size first.
  std::uint8_t byte() {
    const auto b = static_cast<std::uint8_t>(in_.front());
    in_.remove_prefix(1);
    return b;
  }

  // A one-byte length, then that many bytes turned into text with invalid UTF-8 replaced; empty
  // input or too few bytes is truncated.
  vr_core::Result<std::string> name() {
    if (in_.empty()) return fail("VICI: truncated");
    const std::size_t n = byte();
    VR_TRY(auto bytes, take(n));
    return vr_core::Result<std::string>(boost::system::in_place_value, vr_core::text::lossy_utf8(bytes));
  }

  vr_core::Result<Bytes> value() {
    // Both length bytes must be present before byte() is called twice.
    if (in_.size() < 2) return fail("VICI: truncated");
    // Big-endian: the high byte comes first.
    const std::size_t high = byte();
    const std::size_t low = byte();
    // With high 1 and low 44, n is 300.
    const std::size_t n = (high << 8) | low;
    VR_TRY(auto bytes, take(n));
    return vr_core::Result<Bytes>(boost::system::in_place_value, bytes);
  }

 private:
  // Splits off n bytes as a view into the caller's buffer; on a shortfall nothing is consumed.
  vr_core::Result<std::string_view> take(std::size_t n) {
    if (in_.size() < n) return fail("VICI: truncated");
    auto out = in_.substr(0, n);
    in_.remove_prefix(n);
    return out;
  }

  std::string_view in_;
};

// Called after ListStart and its name; reads items until ListEnd. Input that runs out first is
// truncated, and any other element, a section inside a list say, is refused.
vr_core::Result<List> read_list(Reader& r) {
  List items;
  for (;;) {
    if (r.done()) return fail("VICI: truncated");
    const auto b = r.byte();
    if (b == ListEnd) return items;
    if (b != ListItem) return fail(fmt::format("VICI: unexpected element {} in list", b));
    VR_TRY(auto item, r.value());
    items.push_back(std::move(item));
  }
}

}  // namespace

// Index 0 of Value is raw bytes; the string_view is copied into a new string.
Msg& Msg::pair(std::string_view key, std::string_view value) & {
  entries_.push_back(Entry{std::string(key), Value(std::in_place_index<0>, value)});
  return *this;
}

// The rvalue overloads let a temporary be chained, as Msg().pair(...).list(...), and hand back an
// rvalue reference to the same object.
Msg&& Msg::pair(std::string_view key, std::string_view value) && { return std::move(pair(key, value)); }

Msg& Msg::list(std::string_view key, std::initializer_list<std::string_view> items) & {
  List bytes;
  for (auto item : items) bytes.emplace_back(item);
  entries_.push_back(Entry{std::string(key), Value(std::in_place_index<1>, std::move(bytes))});
  return *this;
}

Msg&& Msg::list(std::string_view key, std::initializer_list<std::string_view> items) && {
  return std::move(list(key, items));
}

Msg& Msg::section(std::string_view key, Msg sub) & {
  entries_.push_back(Entry{std::string(key), Value(std::in_place_index<2>, std::move(sub))});
  return *this;
}

Msg&& Msg::section(std::string_view key, Msg sub) && { return std::move(section(key, std::move(sub))); }

void Msg::append(Entry entry) { entries_.push_back(std::move(entry)); }

// Linear scan in entry order, so with a repeated name the earliest entry wins.
const Entry* Msg::find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.name == key) return &e;
  }
  return nullptr;
}

// If the first entry of that name is a list or section, the result is none; a later plain value of
// the same name is not looked at.
std::optional<std::string> Msg::str(std::string_view key) const {
  const Entry* e = find(key);
  if (e == nullptr) return std::nullopt;
  const auto* bytes = std::get_if<Bytes>(&e->value);
  if (bytes == nullptr) return std::nullopt;
  return vr_core::text::lossy_utf8(*bytes);
}

const Msg* Msg::sub(std::string_view key) const {
  const Entry* e = find(key);
  return e == nullptr ? nullptr : std::get_if<Msg>(&e->value);
}

// A "success" that is missing, not "yes", or a list or section all fail, with errmsg's text when
// errmsg is plain bytes.
vr_core::Result<void> Msg::success() const {
  if (str("success") == "yes") return {};
  return fail(str("errmsg").value_or("command failed"));
}

// Compares entries in order, so the same entries in another order are unequal.
bool operator==(const Msg& a, const Msg& b) { return a.entries_ == b.entries_; }

vr_core::Result<void> encode(const Msg& msg, std::string& out) {
  for (const auto& e : msg.entries()) {
    // The variant index is the kind: 0 raw bytes, 1 a list, 2 a section (the default branch).
    switch (e.value.index()) {
      case 0:
        out.push_back(KeyValue);
        VR_TRY_VOID(put_name(e.name, out));
        VR_TRY_VOID(put_value(std::get<0>(e.value), out));
        break;
      case 1:
        out.push_back(ListStart);
        VR_TRY_VOID(put_name(e.name, out));
        for (const auto& item : std::get<1>(e.value)) {
          out.push_back(ListItem);
          VR_TRY_VOID(put_value(item, out));
        }
        out.push_back(ListEnd);
        break;
      // Recursion follows the section depth; encode sets no depth limit of its own.
      default:
        out.push_back(SectionStart);
        VR_TRY_VOID(put_name(e.name, out));
        VR_TRY_VOID(encode(std::get<2>(e.value), out));
        out.push_back(SectionEnd);
        break;
    }
  }
  return {};
}

vr_core::Result<Msg> decode(std::string_view bytes) {
  // The open sections, innermost last; the unnamed bottom is the result.
  struct Open {
    std::string name;
    Msg msg;
  };
  // open starts with one unnamed entry that collects the top-level elements.
  std::vector<Open> open(1);
  Reader r(bytes);
  while (!r.done()) {
    const auto b = r.byte();
    switch (b) {
      case SectionStart: {
        VR_TRY(auto name, r.name());
        // Checked after the name is read and before the push. open.size() > 127 fails, so open
        // holds at most the bottom plus 127 sections, and the 128th nested SectionStart fails.
        if (open.size() > max_depth) return fail("VICI: nesting too deep");
        open.push_back(Open{std::move(name), Msg()});
        break;
      }
      case SectionEnd: {
        // Only the unnamed bottom is open, so there is no section to close.
        if (open.size() == 1) return fail("VICI: unbalanced section");
        // Moved out before pop_back so the finished section survives; it becomes a section entry
        // of the new innermost one.
        Open done = std::move(open.back());
        open.pop_back();
        open.back().msg.append(Entry{std::move(done.name), Value(std::in_place_index<2>, std::move(done.msg))});
        break;
      }
      case KeyValue: {
        VR_TRY(auto name, r.name());
        VR_TRY(auto value, r.value());
        open.back().msg.append(Entry{std::move(name), Value(std::in_place_index<0>, std::move(value))});
        break;
      }
      case ListStart: {
        VR_TRY(auto name, r.name());
        VR_TRY(auto items, read_list(r));
        open.back().msg.append(Entry{std::move(name), Value(std::in_place_index<1>, std::move(items))});
        break;
      }
      default:
        return fail(fmt::format("VICI: unknown element {}", b));
    }
  }
  // Input that ends with sections still open fails instead of returning a partial message.
  if (open.size() > 1) return fail("VICI: unterminated section");
  return std::move(open.front().msg);
}

}  // namespace vr_tunnel::vici
