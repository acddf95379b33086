// Streaming JSON output: the event interface `Sink` that record encoders write to, and the text
// writer behind it (compact for IPC lines and request bodies, pretty for state files).
//
// Text escaping: only `"`, `\` and characters below 32 are escaped (\b \t \n \f \r, the rest as
// \u00xx in lower-case hex); everything else, UTF-8 included, is written as is. Invalid UTF-8 in
// a string is replaced by U+FFFD, so the output is always valid UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vr_core::json {

// Receives one JSON value as events. Callers keep the events well formed: inside an object,
// `key` before each value; `end_object`/`end_array` close the innermost open container.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void number(std::uint64_t u) = 0;
  virtual void number(std::int64_t i) = 0;
  // A non-finite double is written as null.
  virtual void number(double d) = 0;
  virtual void string(std::string_view s) = 0;

  // Overloads so that every integer type picks a definite one.
  void number(unsigned v) { number(static_cast<std::uint64_t>(v)); }
  void number(unsigned long long v) { number(static_cast<std::uint64_t>(v)); }
  void number(int v) { number(static_cast<std::int64_t>(v)); }
  void number(long long v) { number(static_cast<std::int64_t>(v)); }
};

enum class Layout : std::uint8_t {
  Compact,  // no white space at all: {"a":1,"b":[true,null]}
  Pretty,   // two-space indent, "key": value, "{}" and "[]" when empty, no final newline
};

// Writes JSON text into a string it owns.
class TextWriter final : public Sink {
 public:
  explicit TextWriter(Layout layout = Layout::Compact) : layout_(layout) {}

  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void number(std::uint64_t u) override;
  void number(std::int64_t i) override;
  void number(double d) override;
  void string(std::string_view s) override;
  using Sink::number;
  // A value already written as JSON text in this writer's layout, taken as it is.
  void written(std::string_view value_text);
  // Room for `bytes` of text, so that a text of about that size is made in one allocation.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();
  Layout layout_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written into it yet
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string by the escaping rules above.
void append_quoted(std::string& out, std::string_view s);

}  // namespace vr_core::json
