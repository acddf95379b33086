#include "models/app_version.hpp"

#include <fmt/format.h>

namespace vr_core::models {
namespace {

// A text as a debug form shows it: quoted, with quotes, backslashes and control characters
// escaped.
void append_debug_text(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <class T, class Fn>
void append_optional(std::string& out, const std::optional<T>& value, Fn&& append_value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(*value);
  out += ')';
}

}  // namespace

std::string debug_form(const ApiErrorBody& body) {
  std::string out = "ApiErrorBody { error: ";
  append_debug_text(out, body.error);
  out += ", message_id: ";
  append_debug_text(out, body.message_id);
  out += ", message_en: ";
  append_debug_text(out, body.message_en);
  const auto text = [&](const std::string& t) { append_debug_text(out, t); };
  out += ", field: ";
  append_optional(out, body.field, text);
  out += ", pay_url: ";
  append_optional(out, body.pay_url, text);
  out += ", status: ";
  append_optional(out, body.status, [&](ServiceStatus s) { out += log_form(s); });
  out += ", service_id: ";
  append_optional(out, body.service_id, [&](std::int64_t id) { out += std::to_string(id); });
  out += ", max_devices: ";
  append_optional(out, body.max_devices, [&](std::uint32_t n) { out += std::to_string(n); });
  out += " }";
  return out;
}

}  // namespace vr_core::models
