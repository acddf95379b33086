/*
 * Turns Sink events into JSON text in out_. The empty_ stack holds one flag per open container and
 * decides both the comma before an item and whether a closing bracket goes on its own line.
 * after_key_ links key() to the next value so that value gets no second separator. Keys and
 * strings go through append_quoted; integers go through std::to_chars and doubles through
 * append_float.
 */
#include "json/writer.hpp"

#include "json/float.hpp"
#include "json/plain_bytes.hpp"
#include "json/utf8.hpp"

#include <cassert>
#include <charconv>
#include <cmath>

namespace vr_core::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out += '"';
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && detail::kPlainBytes[p[run]]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == n) break;
    const unsigned char c = p[i];
    // A byte of 0x80 or more starts a multi-byte check: a valid sequence is copied whole, an
    // invalid one becomes U+FFFD, and the scan moves on by the length utf8::check reports.
    if (c >= 0x80) {
      auto seq = utf8::check(p + i, n - i);
      if (seq.valid) {
        out.append(s.data() + i, seq.length);
      } else {
        out += "\xEF\xBF\xBD";
      }
      i += seq.length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  out += '"';
}

void TextWriter::newline_indent() {
  out_ += '\n';
  // Two spaces for each open container: inside one object the indent is 2; end_object pops first,
  // so the closing brace lands at its parent's depth.
  out_.append(2 * empty_.size(), ' ');
}

void TextWriter::before_value() {
  // key() has already written the comma and the indent, so the value follows ": " directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container and so needs no separator.
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (layout_ == Layout::Pretty) newline_indent();
}

void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  empty_.push_back(true);
}

void TextWriter::key(std::string_view k) {
  assert(!empty_.empty() && !after_key_);
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (layout_ == Layout::Pretty) newline_indent();
  append_quoted(out_, k);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void TextWriter::end_object() {
  assert(!empty_.empty() && !after_key_);
  const bool was_empty = empty_.back();
  empty_.pop_back();
  // Only a non-empty container closes on its own line; an empty one stays "{}" or "[]".
  if (layout_ == Layout::Pretty && !was_empty) newline_indent();
  out_ += '}';
}

void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  empty_.push_back(true);
}

void TextWriter::end_array() {
  assert(!empty_.empty());
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (layout_ == Layout::Pretty && !was_empty) newline_indent();
  out_ += ']';
}

void TextWriter::written(std::string_view value_text) {
  before_value();
  // The text is appended unchecked; it must already match this writer's layout.
  out_ += value_text;
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void TextWriter::number(std::uint64_t u) {
  before_value();
  // 24 bytes hold the 20 digits of UINT64_MAX and the sign plus 19 digits of INT64_MIN.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void TextWriter::number(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void TextWriter::number(double d) {
  before_value();
  // JSON has no NaN or infinity, so these are written as null.
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  append_float(out_, d);
}

void TextWriter::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

}  // namespace vr_core::json
