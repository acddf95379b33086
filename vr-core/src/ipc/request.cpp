/*
 * Reads one IPC request line into an Envelope. The Describe tables name each record's fields for
 * the json reader. Envelope reads "id" itself and hands the same object to RequestCodec, which
 * finds "cmd", turns its word or number into an index and calls the decoder at that index. Each
 * decoder emplaces its variant alternative and, when that alternative has a Describe table, reads
 * its arguments from the same members. kCommandWords ties index and wire word together both ways,
 * for decoding and for Request::word.
 */
#include "ipc/request.hpp"

#include "json/record.hpp"

#include <array>

namespace vr_core::ipc {
namespace {

// By command index: the positions of `Request::Command`'s alternatives.
constexpr std::array<std::string_view, 17> kCommandWords{
    "hello",      "status",         "request_code",     "verify",       "logout",
    "account",    "select_service", "unselect_service", "locations",    "connect",
    "disconnect", "dismiss_error",  "get_settings",     "set_settings", "logs",
    "subscribe",  "update_download"};
// The assert checks only the count; the order has to match the variant by hand, or a word would
// decode to a different command and word() would name the wrong one.
static_assert(kCommandWords.size() == std::variant_size_v<Request::Command>);

}  // namespace
}  // namespace vr_core::ipc

namespace vr_core::json {
namespace {

// A field that tells a missing key (outer none, kept by Presence::Defaulted) from null (inner
// none) and from a value.
template <class T>
struct ThreeStateCodec {
  using Value = std::optional<std::optional<T>>;
  static Result<Value> decode(const Node& node, const DecodeContext& ctx) {
    // Null clears (outer set, inner empty); any other node goes to T's own codec, whose error is
    // passed up unchanged.
    if (node.is_null()) return Value(std::optional<T>());
    auto v = Codec<T>::decode(node, ctx);
    if (!v) return v.error();
    return Value(std::optional<T>(std::move(*v)));
  }
};

// "lines" is a word-sized count for the apps, and named so in messages.
struct OptionalUsizeCodec {
  static Result<std::optional<std::uint64_t>> decode(const Node& node, const DecodeContext& ctx) {
    // Null gives no count, just as a missing key does; any other node has to pass UsizeCodec.
    if (node.is_null()) return std::optional<std::uint64_t>();
    auto v = UsizeCodec::decode(node, ctx);
    if (!v) return v.error();
    return std::optional<std::uint64_t>(*v);
  }
};

}  // namespace

using ipc::Request;
using ipc::SettingsPatch;

template <>
struct Describe<SettingsPatch> {
  static constexpr std::string_view name = "SettingsPatch";
  // Every field is Defaulted, so an empty object is a patch that changes nothing.
  static constexpr auto fields = std::make_tuple(
      field<ThreeStateCodec<models::Locale>>("locale", &SettingsPatch::locale, Presence::Defaulted),
      field("connect_on_start", &SettingsPatch::connect_on_start, Presence::Defaulted),
      field("favorites", &SettingsPatch::favorites, Presence::Defaulted),
      field<ThreeStateCodec<settings::SpecificServer>>(
          "specific_server", &SettingsPatch::specific_server, Presence::Defaulted),
      field("notify_updates", &SettingsPatch::notify_updates, Presence::Defaulted));
};

// The commands with arguments. Their records are only ever read from the members set aside
// beside "id", never from an array.
template <>
struct Describe<Request::Hello> {
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::make_tuple(field("client", &Request::Hello::client),
                                                 field("version", &Request::Hello::version));
};
template <>
struct Describe<Request::RequestCode> {
  static constexpr std::string_view name = "RequestCode";
  static constexpr auto fields =
      std::make_tuple(field("email", &Request::RequestCode::email),
                      field("locale", &Request::RequestCode::locale, Presence::Optional));
};
template <>
struct Describe<Request::Verify> {
  static constexpr std::string_view name = "Verify";
  static constexpr auto fields = std::make_tuple(
      field("email", &Request::Verify::email), field("code", &Request::Verify::code),
      field("device_name", &Request::Verify::device_name, Presence::Optional));
};
template <>
struct Describe<Request::SelectService> {
  static constexpr std::string_view name = "SelectService";
  static constexpr auto fields =
      std::make_tuple(field("service_id", &Request::SelectService::service_id));
};
template <>
struct Describe<Request::Locations> {
  static constexpr std::string_view name = "Locations";
  static constexpr auto fields = std::make_tuple(field("refresh", &Request::Locations::refresh));
};
template <>
struct Describe<Request::Connect> {
  static constexpr std::string_view name = "Connect";
  static constexpr auto fields =
      std::make_tuple(field("location_id", &Request::Connect::location_id, Presence::Optional));
};
template <>
struct Describe<Request::SetSettings> {
  static constexpr std::string_view name = "SetSettings";
  // The patch is a nested object, read with the SettingsPatch table above.
  static constexpr auto fields = std::make_tuple(field("patch", &Request::SetSettings::patch));
};
template <>
struct Describe<Request::Logs> {
  static constexpr std::string_view name = "Logs";
  static constexpr auto fields = std::make_tuple(
      field<OptionalUsizeCodec>("lines", &Request::Logs::lines, Presence::Optional));
};
template <>
struct Describe<Request::UpdateDownload> {
  static constexpr std::string_view name = "UpdateDownload";
  static constexpr auto fields =
      std::make_tuple(field("package", &Request::UpdateDownload::package, Presence::Optional));
};

namespace {

// The command named by a "cmd" value: its word, or its index.
Result<std::size_t> decode_command_index(const Node& node, const DecodeContext& ctx) {
  // A string is matched against the word table, with an unknown word reported at the end of the
  // string node. An unsigned number is bounded by the table size, and any other kind of node is a
  // type error.
  switch (node.kind()) {
    case Kind::String:
      return decode_word(node.as_string(), ipc::kCommandWords, node.end(), ctx);
    case Kind::U64:
      // Example: 16 selects update_download; 17 fails as outside 0 to 16.
      if (node.as_u64() < ipc::kCommandWords.size()) return static_cast<std::size_t>(node.as_u64());
      return invalid_value(node, "variant index 0 <= i < 17", ctx);
    default:
      return invalid_type(node, "variant identifier", ctx);
  }
}

// Makes `out` the command at index I and reads its arguments from `object`. Commands without
// arguments ignore every other member.
template <std::size_t I>
std::optional<Error> decode_command(const Node& object, Request& out, const DecodeContext& ctx) {
  // emplace<I> replaces whatever alternative `out` held with a default one, so a command without
  // arguments ends as its empty struct, and one with arguments starts from its defaults before
  // decode_members reads it.
  auto& command = out.command.emplace<I>();
  if constexpr (Described<std::variant_alternative_t<I, Request::Command>>) {
    return decode_members(object, command, ctx);
  } else {
    return std::nullopt;
  }
}

using CommandDecoder = std::optional<Error> (*)(const Node&, Request&, const DecodeContext&);
constexpr auto kCommandDecoders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<CommandDecoder, sizeof...(I)>{&decode_command<I>...};
}
(std::make_index_sequence<std::variant_size_v<Request::Command>>());

// The request beside "id": the "cmd" member (its value read at once, as a reader going through
// the members in order would), then the command's arguments.
struct RequestCodec {
  static std::optional<Error> decode_flat(const Node& object, Request& out,
                                          const DecodeContext& ctx) {
    std::optional<std::size_t> index;
    // Every member is walked so a second "cmd" is caught. Each value is decoded when met, so in
    // {"cmd":"nope","cmd":"status"} the bad word is reported, not the duplicate.
    for (const Member& m : object.members()) {
      if (m.key != "cmd") continue;
      // The duplicate is reported at the end of the second key.
      if (index) return duplicate_field("cmd", m.key_end, ctx);
      auto i = decode_command_index(m.value, ctx);
      if (!i) return std::move(i).error();
      index = *i;
    }
    // A missing "cmd" is reported at the object's end.
    if (!index) return missing_field("cmd", object.end(), ctx);
    // Arguments are read only after the loop, since they may come before "cmd" in the object.
    return kCommandDecoders[*index](object, out, ctx);
  }
};

}  // namespace

template <>
struct Describe<ipc::Envelope> {
  static constexpr std::string_view name = "Envelope";
  // flatten hands RequestCodec the whole object, so "id", "cmd" and the arguments share one level
  // instead of nesting under a key.
  static constexpr auto fields = std::make_tuple(field("id", &ipc::Envelope::id),
                                                 flatten<RequestCodec>(&ipc::Envelope::request));
};

}  // namespace vr_core::json

namespace vr_core::ipc {

// Indexes by the active alternative, the same position the decoder table used.
std::string_view Request::word() const { return kCommandWords[command.index()]; }

json::Result<Envelope> Envelope::deserialize(std::string_view line) {
  return json::from_text<Envelope>(line);
}

}  // namespace vr_core::ipc
