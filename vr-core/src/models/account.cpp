// The request bodies of the account and session calls, written in declared key order.
#include "models/account.hpp"

#include "json/writer.hpp"

namespace vr_core::models {
namespace {

// Writes the enum as its word text, a JSON string.
template <WordEnum E>
void write_word(json::Sink& out, E value) {
  out.string(word(value));
}

// Unlike the optional keys of the bodies, which are left out, these keys are always written, with
// null when empty.
void write_optional_text(json::Sink& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// Keys go in a fixed order (name, platform, model, app_version), and all four are always present.
void write_device(json::Sink& out, const DeviceInfo& device) {
  out.begin_object();
  out.key("name");
  out.string(device.name);
  out.key("platform");
  write_word(out, device.platform);
  out.key("model");
  write_optional_text(out, device.model);
  out.key("app_version");
  write_optional_text(out, device.app_version);
  out.end_object();
}

}  // namespace

std::string to_json_text(const RequestCodeBody& body) {
  json::TextWriter out;
  out.begin_object();
  out.key("email");
  out.string(body.email);
  // With no locale the body is just {"email":"..."}; no null is written.
  if (body.locale) {
    out.key("locale");
    write_word(out, *body.locale);
  }
  out.end_object();
  // Moving out of the writer hands over its string rather than copying it.
  return std::move(out).text();
}

std::string to_json_text(const VerifyBody& body) {
  json::TextWriter out;
  out.begin_object();
  out.key("email");
  out.string(body.email);
  out.key("code");
  out.string(body.code);
  out.key("device");
  write_device(out, body.device);
  out.end_object();
  return std::move(out).text();
}

std::string to_json_text(const ConnectBody& body) {
  json::TextWriter out;
  out.begin_object();
  out.key("location_id");
  out.string(body.location_id);
  // The key is left out when the server_id is absent.
  if (body.server_id) {
    out.key("server_id");
    out.number(*body.server_id);
  }
  // An empty exclude set leaves the key out instead of writing [].
  if (!body.exclude_protocols.empty()) {
    out.key("exclude_protocols");
    out.begin_array();
    for (Protocol p : body.exclude_protocols) write_word(out, p);
    out.end_array();
  }
  out.end_object();
  return std::move(out).text();
}

std::string to_json_text(const HeartbeatBody& body) {
  json::TextWriter out;
  out.begin_object();
  out.key("connected");
  // Only "connected" is always present: with no other fields set the body is {"connected":false}.
  out.boolean(body.connected);
  if (body.server_id) {
    out.key("server_id");
    out.number(*body.server_id);
  }
  if (body.protocol) {
    out.key("protocol");
    write_word(out, *body.protocol);
  }
  if (body.service_id) {
    out.key("service_id");
    out.number(*body.service_id);
  }
  out.end_object();
  return std::move(out).text();
}

std::string to_json_text(const ReportBody& body) {
  json::TextWriter out;
  out.begin_object();
  out.key("server_id");
  out.number(body.server_id);
  out.key("protocol");
  write_word(out, body.protocol);
  out.key("outcome");
  write_word(out, body.outcome);
  // An absent duration leaves the key out; a present NaN writes "seconds":null.
  if (body.seconds) {
    out.key("seconds");
    out.number(*body.seconds);  // a non-finite value becomes null
  }
  if (body.service_id) {
    out.key("service_id");
    out.number(*body.service_id);
  }
  out.end_object();
  return std::move(out).text();
}

}  // namespace vr_core::models
