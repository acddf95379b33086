/*
 * Turns replies, events, errors and the settings view into JSON. One routine, write_error, drives
 * both a text writer and a value builder through json::Sink, so an error has the same keys in a
 * reply line and nested in a value. write_message builds a whole line on a text writer, which also
 * lets it splice in data already written as text. Each public method makes a fresh writer, runs
 * one of these routines and returns or appends the resulting text or value.
 */
#include "ipc/message.hpp"

#include "json/value.hpp"

namespace vr_core::ipc {
namespace {

// Keys go out in declared order; the two optional ones are left out when empty rather than written
// as null.
void write_error(const IpcError& e, json::Sink& out) {
  out.begin_object();
  out.key("code");
  out.string(e.code);
  out.key("message_id");
  out.string(e.message_id);
  out.key("message_en");
  out.string(e.message_en);
  if (e.retry_after) {
    out.key("retry_after");
    out.number(*e.retry_after);
  }
  if (e.pay_url) {
    out.key("pay_url");
    out.string(*e.pay_url);
  }
  out.end_object();
}

void write_message(const Message& message, json::TextWriter& out) {
  out.begin_object();
  if (const auto* reply = std::get_if<Message::Reply>(&message.form)) {
    out.key("id");
    out.number(reply->id);
    out.key("ok");
    out.boolean(reply->ok);
    // written_data is checked first, so a reply holding both forms writes only the shared text,
    // and a reply with neither writes no "data" key. The error is written after the data whatever
    // `ok` holds.
    if (reply->written_data) {
      out.key("data");
      out.written(*reply->written_data);
    } else if (reply->data) {
      out.key("data");
      json::write_value(*reply->data, out);
    }
    if (reply->error) {
      out.key("error");
      write_error(*reply->error, out);
    }
  } else {
    // Event is the only other alternative of the variant.
    const auto& event = std::get<Message::Event>(message.form);
    out.key("event");
    out.string(event.event);
    out.key("data");
    json::write_value(event.data, out);
  }
  out.end_object();
}

}  // namespace

void IpcError::append_text(std::string& out) const {
  json::TextWriter w;
  write_error(*this, w);
  out += w.text();
}

nlohmann::json IpcError::to_value() const {
  json::ValueBuilder b;
  write_error(*this, b);
  return std::move(b).take();
}

Message Message::success(std::uint64_t id, nlohmann::json data) {
  // written_data stays null, so write_message falls back to `data`.
  return Message{Reply{id, true, std::move(data), std::nullopt}};
}

Message Message::success_written(std::uint64_t id, std::shared_ptr<const std::string> data) {
  return Message{Reply{id, true, std::nullopt, std::nullopt, std::move(data)}};
}

Message Message::failure(std::uint64_t id, IpcError error) {
  return Message{Reply{id, false, std::nullopt, std::move(error)}};
}

Message Message::status_event(nlohmann::json status) {
  return Message{Event{"status", std::move(status)}};
}

void Message::append_text(std::string& out) const {
  json::TextWriter w;
  write_message(*this, w);
  out += w.text();
}

std::string Message::text() const {
  json::TextWriter w;
  // A reply around written data (the status, once per request) is that text and a few bytes.
  if (const auto* reply = std::get_if<Reply>(&form); reply && reply->written_data) {
    // Example: a 4,000-byte status text reserves 4,064 bytes, enough for the id, "ok" and braces
    // without growing the buffer again.
    w.reserve(reply->written_data->size() + 64);
  }
  write_message(*this, w);
  return std::move(w).text();
}

nlohmann::json UiSettings::to_value() const {
  // An unset locale becomes JSON null instead of a word.
  const auto word_or_null = [](const std::optional<models::Locale>& l) {
    return l ? nlohmann::json(models::word(*l)) : nlohmann::json(nullptr);
  };
  return {
      {"locale", word_or_null(locale)},
      {"effective_locale", word_or_null(effective_locale)},
      {"connect_on_start", connect_on_start},
      {"favorites", favorites},
      {"recent", recent},
      {"last_location_id", last_location_id ? nlohmann::json(*last_location_id) : nullptr},
      {"specific_server", json::to_value(specific_server)},
      {"notify_updates", notify_updates},
  };
}

}  // namespace vr_core::ipc
