/*
 * Converts between reader nodes and nlohmann::json values in both directions. `to_value` copies a
 * parsed tree, and `write_value` replays a value as `Sink` calls, which `dump` renders through a
 * `TextWriter`. `ValueBuilder` is a `Sink` that rebuilds a value from those calls, keeping a stack
 * of open containers.
 */
#include "json/value.hpp"

#include <cmath>

namespace vr_core::json {

nlohmann::json to_value(const Node& node) {
  switch (node.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.as_bool();
    case Kind::U64: return node.as_u64();
    case Kind::I64: return node.as_i64();
    case Kind::F64: return node.as_f64();
    case Kind::String: return std::string(node.as_string());
    case Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      out.get_ref<nlohmann::json::array_t&>().reserve(node.items().size());
      for (const Node& item : node.items()) out.push_back(to_value(item));
      return out;
    }
    case Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      // Duplicate keys collapse here: each assignment overwrites, so the last duplicate in text
      // order wins.
      for (const Member& m : node.members()) out[std::string(m.key)] = to_value(m.value);
      return out;
    }
  }
  // Reached only if the kind holds a value outside the enum.
  return nullptr;
}

Result<nlohmann::json> Codec<nlohmann::json>::decode(const Node& node, const DecodeContext&) {
  return to_value(node);
}

void Codec<nlohmann::json>::encode(const nlohmann::json& value, Sink& out, const EncodeOptions&) {
  write_value(value, out);
}

// Object members come out in the json object's own key order, which for nlohmann::json is sorted,
// not the source text's order.
void write_value(const nlohmann::json& value, Sink& out) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::object:
      out.begin_object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        out.key(it.key());
        write_value(it.value(), out);
      }
      out.end_object();
      return;
    case T::array:
      out.begin_array();
      for (const auto& v : value) write_value(v, out);
      out.end_array();
      return;
    case T::string: out.string(value.get_ref<const std::string&>()); return;
    case T::boolean: out.boolean(value.get<bool>()); return;
    case T::number_unsigned: out.number(value.get<std::uint64_t>()); return;
    case T::number_integer: out.number(value.get<std::int64_t>()); return;
    case T::number_float: out.number(value.get<double>()); return;
    // Binary and discarded values have no JSON text form and are written as null.
    case T::null:
    case T::binary:
    case T::discarded: out.null(); return;
  }
}

std::string dump(const nlohmann::json& value, Layout layout) {
  TextWriter w(layout);
  write_value(value, w);
  return std::move(w).text();
}

// Inside an object, the value lands under the last key passed to `key()`, so each value must
// follow its key. Inside an array, a null is appended first and then overwritten.
nlohmann::json& ValueBuilder::slot() {
  if (open_.empty()) return root_;
  nlohmann::json& top = *open_.back();
  if (top.is_object()) return top[key_];
  top.push_back(nullptr);
  return top.back();
}

void ValueBuilder::begin_object() {
  nlohmann::json& s = slot();
  s = nlohmann::json::object();
  open_.push_back(&s);
}
void ValueBuilder::key(std::string_view k) { key_.assign(k); }
void ValueBuilder::end_object() { open_.pop_back(); }
void ValueBuilder::begin_array() {
  nlohmann::json& s = slot();
  s = nlohmann::json::array();
  open_.push_back(&s);
}
void ValueBuilder::end_array() { open_.pop_back(); }
void ValueBuilder::null() { slot() = nullptr; }
void ValueBuilder::boolean(bool b) { slot() = b; }
void ValueBuilder::number(std::uint64_t u) { slot() = u; }
void ValueBuilder::number(std::int64_t i) { slot() = i; }
// Non-finite doubles have no JSON form, so they become null.
void ValueBuilder::number(double d) {
  if (std::isfinite(d)) {
    slot() = d;
  } else {
    slot() = nullptr;
  }
}
void ValueBuilder::string(std::string_view s) { slot() = std::string(s); }

}  // namespace vr_core::json
