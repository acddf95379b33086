/*
 * Builds the decode layer's error texts and the decoders that are not templates. Scalar codecs
 * check a node's kind and, on a mismatch, call invalid_type or invalid_value. Those describe the
 * node, place the error with error_pos and pass it through DecodeContext::error, so a context
 * without positions gives an error with no position. Integer codecs funnel into decode_unsigned or
 * decode_signed, word enums into decode_word, and internally tagged records find their tag with
 * find_tag; encode_node replays a parsed node into a Sink.
 */
#include "json/codec.hpp"

#include "json/float.hpp"
#include "json/record.hpp"
#include "json/utf8.hpp"
#include "text.hpp"

#include <fmt/format.h>

namespace vr_core::json {

std::string describe(const Node& node) {
  switch (node.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return node.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64: return fmt::format("integer `{}`", node.as_u64());
    case Kind::I64: return fmt::format("integer `{}`", node.as_i64());
    case Kind::F64: return "floating point `" + format_float(node.as_f64()) + "`";
    case Kind::String: return "string " + text::debug_quoted(node.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only when kind() holds a value that none of the cases above names.
  return "value";
}

Pos error_pos(const Node& node) {
  return node.kind() == Kind::Array || node.kind() == Kind::Object ? node.begin() : node.end();
}

Error invalid_type(const Node& node, std::string_view wanted, const DecodeContext& ctx) {
  return ctx.error(fmt::format("invalid type: {}, expected {}", describe(node), wanted),
                   error_pos(node));
}

Error invalid_value(const Node& node, std::string_view wanted, const DecodeContext& ctx) {
  return ctx.error(fmt::format("invalid value: {}, expected {}", describe(node), wanted),
                   error_pos(node));
}

Error missing_field(std::string_view key, Pos at, const DecodeContext& ctx) {
  return ctx.error(fmt::format("missing field `{}`", key), at);
}

Error duplicate_field(std::string_view key, Pos at, const DecodeContext& ctx) {
  return ctx.error(fmt::format("duplicate field `{}`", key), at);
}

Error unknown_variant(std::string_view text, std::string_view expected, Pos at,
                      const DecodeContext& ctx) {
  return ctx.error(fmt::format("unknown variant `{}`, expected {}", text, expected), at);
}

Error invalid_length(std::size_t n, std::string_view expected, Pos at, const DecodeContext& ctx) {
  return ctx.error(fmt::format("invalid length {}, expected {}", n, expected), at);
}

// An empty span falls to the loop and returns a bare "one of "; decode_word reports an empty word
// list itself and never calls this with one.
std::string one_of(std::span<const std::string_view> words) {
  if (words.size() == 1) return fmt::format("`{}`", words[0]);
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", words[i]);
  }
  return out;
}

void encode_node(const Node& node, Sink& out) {
  switch (node.kind()) {
    case Kind::Null: out.null(); return;
    case Kind::Bool: out.boolean(node.as_bool()); return;
    case Kind::U64: out.number(node.as_u64()); return;
    case Kind::I64: out.number(node.as_i64()); return;
    case Kind::F64: out.number(node.as_f64()); return;
    case Kind::String: out.string(node.as_string()); return;
    case Kind::Array:
      out.begin_array();
      for (const Node& item : node.items()) encode_node(item, out);
      out.end_array();
      return;
    case Kind::Object:
      out.begin_object();
      for (const Member& m : node.members()) {
        out.key(m.key);
        encode_node(m.value, out);
      }
      out.end_object();
      return;
  }
}

Result<bool> Codec<bool>::decode(const Node& node, const DecodeContext& ctx) {
  if (node.kind() != Kind::Bool) return invalid_type(node, "a boolean", ctx);
  return node.as_bool();
}

Result<double> Codec<double>::decode(const Node& node, const DecodeContext& ctx) {
  // Accepts all three number kinds; to_double converts integers, so 5 decodes as 5.0 and a U64
  // above 2^53 may be rounded.
  if (!node.is_number()) return invalid_type(node, "f64", ctx);
  return node.to_double();
}

Result<std::string> Codec<std::string>::decode(const Node& node, const DecodeContext& ctx) {
  if (node.kind() != Kind::String) return invalid_type(node, "a string", ctx);
  return std::string(node.as_string());
}

Result<models::Secret> Codec<models::Secret>::decode(const Node& node, const DecodeContext& ctx) {
  if (node.kind() != Kind::String) return invalid_type(node, "a string", ctx);
  return models::Secret(std::string(node.as_string()));
}

Result<std::uint64_t> decode_unsigned(const Node& node, std::uint64_t max, std::string_view name,
                                      const DecodeContext& ctx) {
  switch (node.kind()) {
    case Kind::U64:
      if (node.as_u64() <= max) return node.as_u64();
      return invalid_value(node, name, ctx);
    // The reader makes I64 only for negative numbers, so any I64 is outside an unsigned range and
    // counts as an invalid value, not an invalid type; for u8, 300 and -1 both fail as invalid
    // values, while 1.0 reaches default as an invalid type.
    case Kind::I64: return invalid_value(node, name, ctx);
    default: return invalid_type(node, name, ctx);
  }
}

Result<std::int64_t> decode_signed(const Node& node, std::int64_t min, std::int64_t max,
                                   std::string_view name, const DecodeContext& ctx) {
  switch (node.kind()) {
    case Kind::U64:
      // max is positive for every signed width, so the cast is exact; for i8, 200 fails here while
      // 127 passes.
      if (node.as_u64() <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(node.as_u64());
      }
      return invalid_value(node, name, ctx);
    case Kind::I64:
      // I64 nodes are negative; for i8, -129 fails the lower bound.
      if (node.as_i64() >= min && node.as_i64() <= max) return node.as_i64();
      return invalid_value(node, name, ctx);
    default: return invalid_type(node, name, ctx);
  }
}

Result<std::size_t> decode_word(std::string_view text, std::span<const std::string_view> words,
                                Pos at, const DecodeContext& ctx) {
  // Linear scan returning the first matching index; words are compared byte for byte, so case
  // matters.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == text) return i;
  }
  if (words.empty()) {
    return ctx.error(fmt::format("unknown variant `{}`, there are no variants", text), at);
  }
  return unknown_variant(text, one_of(words), at, ctx);
}

// A streaming reader takes {"word": null} apart byte by byte and stops at the first thing that
// does not fit ("expected value" where the brace or the word should be); a set-aside value is
// judged as a whole ("map with a single key", "string or map").
Result<std::size_t> decode_unit_variant(const Node& node, std::span<const std::string_view> words,
                                        const DecodeContext& ctx) {
  // A bare word string is decoded at the node's end, just past its closing quote.
  if (node.kind() == Kind::String) return decode_word(node.as_string(), words, node.end(), ctx);
  if (node.kind() != Kind::Object) {
    // With positions, a number, bool, null or array stops a streaming reader at its first byte:
    // `5` beginning at column 0 is reported at column 1.
    if (ctx.positions) return Error("expected value", detail::first_byte(node));
    return invalid_type(node, "string or map", ctx);
  }
  auto members = node.members();
  // Only a set-aside value is rejected as a whole for its member count; with positions the first
  // member is judged before any count check, as a reader would meet it.
  if (!ctx.positions && members.size() != 1) {
    return invalid_value(node, "map with a single key", ctx);
  }
  // Reached only with positions, since without them an empty object already failed above.
  if (members.empty()) return Error("expected value", node.end());
  const Member& m = members[0];
  auto index = decode_word(m.key, words, m.key_end, ctx);
  if (!index) return index;
  // The member's value must be null; {"word": 1} gives "invalid type: integer `1`, expected unit".
  if (!m.value.is_null()) return invalid_type(m.value, "unit", ctx);
  // Only with positions: a second member is reported right after the first member's value.
  if (members.size() > 1) return Error("expected value", m.value.end());
  return index;
}

Result<std::size_t> decode_variant_identifier(const Node& node,
                                              std::span<const std::string_view> words,
                                              const DecodeContext& ctx) {
  if (node.kind() == Kind::String) return decode_word(node.as_string(), words, node.end(), ctx);
  // Variant indexes are taken only from set-aside values; with positions an integer falls through
  // to the invalid-type error.
  if (!ctx.positions && node.kind() == Kind::U64) {
    if (node.as_u64() < words.size()) return static_cast<std::size_t>(node.as_u64());
    return invalid_value(node, fmt::format("variant index 0 <= i < {}", words.size()), ctx);
  }
  return invalid_type(node, "variant identifier", ctx);
}

namespace detail {

std::string struct_name(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_length(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

std::string sequence_length(std::size_t elements) {
  return fmt::format("{} element{} in sequence", elements, elements == 1 ? "" : "s");
}

// The position just after the node's first byte, which by Pos's convention carries that byte's
// 1-based column.
Pos first_byte(const Node& node) { return {node.begin().line, node.begin().column + 1}; }

}  // namespace detail

// Scans every member, so a second copy of the tag is found even after the first; the duplicate is
// reported at its key's end and a missing tag at the object's end, and the returned pointer points
// into the object's member storage.
Result<const Member*> find_tag(const Node& object, std::string_view tag, const DecodeContext& ctx) {
  const Member* found = nullptr;
  for (const Member& m : object.members()) {
    if (m.key != tag) continue;
    if (found) return duplicate_field(tag, m.key_end, ctx);
    found = &m;
  }
  if (!found) return missing_field(tag, object.end(), ctx);
  return found;
}

}  // namespace vr_core::json
