/*
 * Decodes the service's connect answer into a ConnectResponse in two passes over the same node:
 * first it finds the "protocol" tag, then it reads the whole container again as the record of the
 * variant that the tag names. The Describe specializations give each profile and variant its name
 * and field list, with Optional marking the fields that may be left out. These field lists appear
 * only in this file. Codec::decode finds the tag either as any member of an object or as the first
 * element of an array. decode_variant then runs the generic member or element reader over that
 * container, with positions switched off.
 */
#include "models/connect_json.hpp"

#include <optional>
#include <span>
#include <utility>

namespace vr_core::json {

// The profiles and the variants. Optional fields may be missing or null in an object; in the
// array form every value must be given.
template <>
struct Describe<models::WireguardInterface> {
  static constexpr std::string_view name = "WireguardInterface";
  // Only mtu may be absent; private_key, address and dns are required in both forms.
  static constexpr auto fields =
      std::make_tuple(field("private_key", &models::WireguardInterface::private_key),
                      field("address", &models::WireguardInterface::address),
                      field("dns", &models::WireguardInterface::dns),
                      field("mtu", &models::WireguardInterface::mtu, Presence::Optional));
};

template <>
struct Describe<models::WireguardPeer> {
  static constexpr std::string_view name = "WireguardPeer";
  // Only preshared_key and persistent_keepalive may be absent.
  static constexpr auto fields = std::make_tuple(
      field("public_key", &models::WireguardPeer::public_key),
      field("preshared_key", &models::WireguardPeer::preshared_key, Presence::Optional),
      field("endpoint", &models::WireguardPeer::endpoint),
      field("allowed_ips", &models::WireguardPeer::allowed_ips),
      field("persistent_keepalive", &models::WireguardPeer::persistent_keepalive,
            Presence::Optional));
};

template <>
struct Describe<models::WireguardProfile> {
  static constexpr std::string_view name = "WireguardProfile";
  // Both parts are required: the profile holds exactly one interface and one peer.
  static constexpr auto fields =
      std::make_tuple(field("interface", &models::WireguardProfile::interface),
                      field("peer", &models::WireguardProfile::peer));
};

template <>
struct Describe<models::Ikev2Profile> {
  static constexpr std::string_view name = "Ikev2Profile";
  static constexpr auto fields =
      std::make_tuple(field("server_address", &models::Ikev2Profile::server_address),
                      field("remote_id", &models::Ikev2Profile::remote_id),
                      field("local_id", &models::Ikev2Profile::local_id),
                      field("username", &models::Ikev2Profile::username),
                      field("password", &models::Ikev2Profile::password));
};

template <>
struct Describe<models::OpenvpnFallback> {
  static constexpr std::string_view name = "OpenvpnFallback";
  static constexpr auto fields = std::make_tuple(field("port", &models::OpenvpnFallback::port),
                                                 field("ovpn", &models::OpenvpnFallback::ovpn));
};

template <>
struct Describe<models::OpenvpnProfile> {
  static constexpr std::string_view name = "OpenvpnProfile";
  // fallback may be absent; when given, it is read with the OpenvpnFallback fields above.
  static constexpr auto fields =
      std::make_tuple(field("ovpn", &models::OpenvpnProfile::ovpn),
                      field("username", &models::OpenvpnProfile::username),
                      field("password", &models::OpenvpnProfile::password),
                      field("fallback", &models::OpenvpnProfile::fallback, Presence::Optional));
};

template <>
struct Describe<models::WireguardConnect> {
  static constexpr std::string_view name = "variant ConnectResponse::Wireguard";
  // No variant lists a "protocol" field: the tag is read separately by Codec::decode before the
  // variant is chosen.
  static constexpr auto fields = std::make_tuple(
      field("server", &models::WireguardConnect::server),
      field("profile", &models::WireguardConnect::profile),
      field("warming_up_until", &models::WireguardConnect::warming_up_until, Presence::Optional));
};

template <>
struct Describe<models::Ikev2Connect> {
  static constexpr std::string_view name = "variant ConnectResponse::Ikev2";
  static constexpr auto fields = std::make_tuple(
      field("server", &models::Ikev2Connect::server),
      field("profile", &models::Ikev2Connect::profile),
      field("warming_up_until", &models::Ikev2Connect::warming_up_until, Presence::Optional));
};

template <>
struct Describe<models::OpenvpnConnect> {
  static constexpr std::string_view name = "variant ConnectResponse::Openvpn";
  // Unlike the other two variants, the OpenVPN case also carries a port beside the server.
  static constexpr auto fields = std::make_tuple(
      field("server", &models::OpenvpnConnect::server),
      field("port", &models::OpenvpnConnect::port),
      field("profile", &models::OpenvpnConnect::profile),
      field("warming_up_until", &models::OpenvpnConnect::warming_up_until, Presence::Optional));
};

namespace {

// The key that selects the variant in the object form; in the array form the first element plays
// its part.
constexpr std::string_view kTag = "protocol";

// The tag's value: one of the protocol words, as a string.
Result<models::Protocol> decode_tag(const Node& node, const DecodeContext& ctx) {
  // Only a string can name a variant; a number, bool or null is refused as a type error.
  if (node.kind() != Kind::String) return invalid_type(node, "variant identifier", ctx);
  // The index found among the protocol words is the enum's numeric value, because EnumWords lists
  // them in declaration order: "ikev2" gives 1, Protocol::Ikev2.
  auto index =
      decode_word(node.as_string(), models::EnumWords<models::Protocol>::words, node.end(), ctx);
  if (!index) return index.error();
  return static_cast<models::Protocol>(*index);
}

// The chosen variant from the container that held the tag. Its content counts as set aside:
// errors inside it are placed at the container's end, where the whole of it has been read.
template <class V>
Result<models::ConnectResponse> decode_variant(const Node& container, const DecodeContext& ctx) {
  V out{};
  // The inner read reports errors without a place, so that one place can be given to all of them
  // below.
  const DecodeContext inner = ctx.without_positions();
  // An object is read by key. An array drops its first element, the tag already decoded, and fills
  // the fields from the rest.
  std::optional<Error> err =
      container.kind() == Kind::Object
          ? decode_members(container, out, inner)
          : decode_elements(container.items().subspan(1), container.end(), out, inner);
  if (err) {
    // With positions on, every inner error is pinned to the container's end: a bad "mtu" deep
    // inside the profile is reported where the outer object closes.
    if (ctx.positions) return std::move(*err).at(container.end());
    return std::move(*err);
  }
  return models::ConnectResponse(std::move(out));
}

}  // namespace

Result<models::ConnectResponse> Codec<models::ConnectResponse>::decode(const Node& node,
                                                                       const DecodeContext& ctx) {
  std::optional<models::Protocol> protocol;
  if (node.kind() == Kind::Object) {
    // In text order, as a streaming reader meets them: a bad first tag is reported before a
    // repeated one.
    for (const Member& m : node.members()) {
      // Members other than the tag are left for decode_variant.
      if (m.key != kTag) continue;
      // A second tag is refused at its key even when both name the same protocol.
      if (protocol) return duplicate_field(kTag, m.key_end, ctx);
      auto p = decode_tag(m.value, ctx);
      if (!p) return p.error();
      protocol = *p;
    }
    // With no tag among the members, the error sits at the object's end, once every key has been
    // seen.
    if (!protocol) return missing_field(kTag, node.end(), ctx);
  } else if (node.kind() == Kind::Array) {
    // An empty array has no tag. Otherwise the first element is the tag, whatever follows it.
    if (node.items().empty()) return missing_field(kTag, node.end(), ctx);
    auto p = decode_tag(node.items().front(), ctx);
    if (!p) return p.error();
    protocol = *p;
  } else {
    return invalid_type(node, "internally tagged enum ConnectResponse", ctx);
  }
  switch (*protocol) {
    case models::Protocol::Wireguard:
      return decode_variant<models::WireguardConnect>(node, ctx);
    case models::Protocol::Ikev2:
      return decode_variant<models::Ikev2Connect>(node, ctx);
    case models::Protocol::Openvpn:
      return decode_variant<models::OpenvpnConnect>(node, ctx);
  }
  return invalid_type(node, "internally tagged enum ConnectResponse", ctx);  // not reached
}

}  // namespace vr_core::json
