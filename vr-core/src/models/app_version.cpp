/*
 * Renders an ApiErrorBody as one line of debug text, with every field in declared order. Text
 * fields go through text::debug_quoted, and each optional goes through append_optional, which
 * writes None, or Some( ) wrapped around the value's own form.
 */
#include "models/app_version.hpp"

#include "text.hpp"

#include <fmt/format.h>

namespace vr_core::models {
namespace {

// append_value gets the contained value and appends to the same string it captured, so a
// service_id of 42 becomes "Some(42)".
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
  out += text::debug_quoted(body.error);
  out += ", message_id: ";
  out += text::debug_quoted(body.message_id);
  out += ", message_en: ";
  out += text::debug_quoted(body.message_en);
  // This one lambda quotes both field and pay_url.
  const auto quoted = [&](const std::string& t) { out += text::debug_quoted(t); };
  out += ", field: ";
  append_optional(out, body.field, quoted);
  out += ", pay_url: ";
  append_optional(out, body.pay_url, quoted);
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
