// The bridge to nlohmann::json, the generic value of the daemon (status, reply data, the
// locations cache): objects are std::map, so keys come out in byte order. Kept apart from the
// other JSON headers so that only code that needs nlohmann pulls it in.
#pragma once

#include "json/codec.hpp"
#include "json/reader.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vr_core::json {

// Any JSON value, kept as it was read (numbers keep their kind; for a key given twice, the
// last one wins).
template <>
struct Codec<nlohmann::json> {
  static Result<nlohmann::json> decode(const Node& node, const DecodeContext& ctx);
  static void encode(const nlohmann::json& value, Sink& out, const EncodeOptions& opts);
};

nlohmann::json to_value(const Node& node);

// Text of a generic value by the writers' rules (compact: the IPC line form; floats as
// format_float gives them; invalid UTF-8 replaced by U+FFFD, never an exception).
std::string dump(const nlohmann::json& value, Layout layout = Layout::Compact);

// Builds a nlohmann::json from sink events.
class ValueBuilder final : public Sink {
 public:
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void number(std::uint64_t u) override;
  void number(std::int64_t i) override;
  void number(double d) override;
  void string(std::string_view s) override;
  using Sink::number;

  nlohmann::json take() && { return std::move(root_); }

 private:
  nlohmann::json& slot();
  nlohmann::json root_;
  std::vector<nlohmann::json*> open_;
  std::string key_;
};

// Any encodable value as a generic value; absent optionals become null unless `opts` or the
// field says otherwise.
template <class T>
nlohmann::json to_value(const T& value, EncodeOptions opts = {Absent::Null}) {
  ValueBuilder b;
  Codec<T>::encode(value, b, opts);
  return std::move(b).take();
}

// Decodes T from a generic value (the locations cache inside "locations.json"). The value has no
// text positions, so errors carry none.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  auto doc = parse(dump(value));
  if (!doc) return doc.error();
  return Codec<T>::decode(doc->root(), DecodeContext{}.without_positions());
}

// Writes a generic value as sink events (keys in the value's own order).
void write_value(const nlohmann::json& value, Sink& out);


}  // namespace vr_core::json
