// JSON forms of the connect answer: the strict read of the service's answer body, and the value
// forms of the server and port shown in the status.
//
// The answer is read with `json::from_text<models::ConnectResponse>(body)`: the variant is
// chosen by the "protocol" key, which may stand anywhere in the object (or first in the array
// form). The profiles carry secrets, so their field lists stay inside the reader and they have
// no written form; `json::to_value(server)` and `json::to_value(port)` give the value forms
// (an absent server or port is null).
#pragma once

#include "json/record.hpp"
#include "models/connect.hpp"

#include <string_view>
#include <tuple>

namespace vr_core::json {

template <>
struct Describe<models::Port> {
  static constexpr std::string_view name = "Port";
  static constexpr auto fields = std::make_tuple(field("protocol", &models::Port::protocol),
                                                 field("number", &models::Port::number));
};

template <>
struct Describe<models::ConnectServer> {
  static constexpr std::string_view name = "ConnectServer";
  static constexpr auto fields = std::make_tuple(
      field("id", &models::ConnectServer::id), field("host", &models::ConnectServer::host),
      field("ip", &models::ConnectServer::ip), field("label", &models::ConnectServer::label),
      field("online", &models::ConnectServer::online),
      field("location_id", &models::ConnectServer::location_id),
      field("country_code", &models::ConnectServer::country_code));
};

// Decoding only: a connect answer is never written.
template <>
struct Codec<models::ConnectResponse> {
  static Result<models::ConnectResponse> decode(const Node& node, const DecodeContext& ctx);
};

}  // namespace vr_core::json
