// The strict reader, a record decoder over what it read, and the compact writer's round trip:
// whatever the reader accepts, the writer writes as text that reads back to the same text.
#include "json/record.hpp"
#include "json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Server {
  std::string host;
  std::optional<std::string> ip;
  std::uint8_t load = 0;
  bool online = false;
};

struct Location {
  std::string id;
  std::int64_t order = 0;
  double score = 0;
  vr_core::models::Protocol protocol = vr_core::models::Protocol::Wireguard;
  std::optional<vr_core::models::Locale> locale;
  std::vector<Server> servers;
  // Holds any JSON at all under "extra".
  nlohmann::json extra;
};

}  // namespace

namespace vr_core::json {

template <>
struct Describe<Server> {
  static constexpr std::string_view name = "Server";
  // host and id are the only fields given with no Presence argument.
  static constexpr auto fields = std::make_tuple(
      field("host", &Server::host), field("ip", &Server::ip, Presence::Optional),
      field("load", &Server::load, Presence::Defaulted),
      field("online", &Server::online, Presence::Defaulted));
};

template <>
struct Describe<Location> {
  static constexpr std::string_view name = "Location";
  static constexpr auto fields = std::make_tuple(
      field("id", &Location::id), field("order", &Location::order, Presence::Defaulted),
      field("score", &Location::score, Presence::Defaulted),
      field("protocol", &Location::protocol, Presence::Defaulted),
      field("locale", &Location::locale, Presence::Optional),
      field("servers", &Location::servers, Presence::Defaulted),
      field("extra", &Location::extra, Presence::Defaulted));
};

}  // namespace vr_core::json

namespace {

std::string compact(const vr_core::json::Node& node) {
  vr_core::json::TextWriter w;
  vr_core::json::encode_node(node, w);
  // Calling text() on an rvalue takes the text out of the writer.
  return std::move(w).text();
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vr_core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = parse(text);
  if (!doc) {
    // Every rejection must say where it was found.
    check(doc.error().pos().has_value());
    return 0;
  }
  const Node& root = doc->root();

  // The check is a fixed point, not equality with the input. Writing the reread text must give the
  // same text again, because the input's spacing and escapes may differ.
  const std::string once = compact(root);
  auto again = parse(once);
  check(again.has_value());
  check(compact(again->root()) == once);

  // The record is decoded twice. On failure, the error carries a position exactly when the context
  // asks for positions.
  for (bool positions : {true, false}) {
    const DecodeContext ctx{positions};
    auto one = decode<Location>(root, ctx);
    if (one) {
      // A decoded record, written pretty with absent optionals as null, must read back as a
      // Location.
      auto text_form = to_text(*one, Layout::Pretty, {Absent::Null});
      check(from_text<Location>(text_form).has_value());
    } else {
      check(one.error().pos().has_value() == positions);
    }
    (void)decode<std::vector<Location>>(root, ctx);
  }
  // The nlohmann form, dumped to text, must parse again.
  const nlohmann::json value = to_value(root);
  check(parse(dump(value)).has_value());
  return 0;
}
