#include "ipc/message.hpp"

namespace vr_core::ipc {
namespace {

// Compact JSON with the escaping every IPC line relies on; invalid UTF-8 becomes U+FFFD
// rather than an exception.
void append_value(std::string& out, const nlohmann::json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

void IpcError::append_text(std::string& out) const {
  out += '{';
  append_key(out, "code");
  append_value(out, code);
  out += ',';
  append_key(out, "message_id");
  append_value(out, message_id);
  out += ',';
  append_key(out, "message_en");
  append_value(out, message_en);
  if (retry_after) {
    out += ',';
    append_key(out, "retry_after");
    out += std::to_string(*retry_after);
  }
  if (pay_url) {
    out += ',';
    append_key(out, "pay_url");
    append_value(out, *pay_url);
  }
  out += '}';
}

nlohmann::json IpcError::to_value() const {
  nlohmann::json value = {{"code", code}, {"message_id", message_id}, {"message_en", message_en}};
  if (retry_after) value["retry_after"] = *retry_after;
  if (pay_url) value["pay_url"] = *pay_url;
  return value;
}

Message Message::success(std::uint64_t id, nlohmann::json data) {
  return Message{Reply{id, true, std::move(data), std::nullopt}};
}

Message Message::failure(std::uint64_t id, IpcError error) {
  return Message{Reply{id, false, std::nullopt, std::move(error)}};
}

Message Message::status_event(nlohmann::json status) {
  return Message{Event{"status", std::move(status)}};
}

void Message::append_text(std::string& out) const {
  if (const auto* reply = std::get_if<Reply>(&form)) {
    out += '{';
    append_key(out, "id");
    out += std::to_string(reply->id);
    out += ',';
    append_key(out, "ok");
    out += reply->ok ? "true" : "false";
    if (reply->data) {
      out += ',';
      append_key(out, "data");
      append_value(out, *reply->data);
    }
    if (reply->error) {
      out += ',';
      append_key(out, "error");
      reply->error->append_text(out);
    }
    out += '}';
    return;
  }
  const auto& event = std::get<Event>(form);
  out += '{';
  append_key(out, "event");
  append_value(out, event.event);
  out += ',';
  append_key(out, "data");
  append_value(out, event.data);
  out += '}';
}

std::string Message::text() const {
  std::string out;
  append_text(out);
  return out;
}

}  // namespace vr_core::ipc
