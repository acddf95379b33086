// Decoding typed values from document nodes and encoding them to a `Sink`.
//
// `Codec<T>` is the extension point. A codec is a struct with two static functions:
//
//   static Result<T> decode(const Node& node, const DecodeContext& ctx);
//   static void encode(const T& value, Sink& out, const EncodeOptions& opts);
//
// This header provides codecs for bool, every integer width, double, std::string,
// std::optional<T>, std::vector<T>, the word enums of models/enums.hpp and models::Secret;
// record.hpp adds records described by a field list, value.hpp the generic nlohmann::json value.
// Specialise `Codec<T>` for a type of your own, or pass a codec struct to a single field.
//
// Error messages are those the apps and the service's other clients know from serde:
// "invalid type: string \"x\", expected u64", "invalid value: integer `300`, expected u8",
// "missing field `id`", "unknown variant `de`, expected `id` or `en`".
#pragma once

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "models/enums.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vr_core::json {

// How a decode reports positions.
struct DecodeContext {
  // True: the node was read from text and errors carry its positions, as a streaming reader
  // would report them. False: the node stands for a value that was set aside first (the
  // members beside an IPC envelope's "id", a flattened or internally tagged record's content):
  // errors carry no position (the caller adds the one it knows, with `Error::at`) and the few
  // messages that differ for a set-aside value take that form.
  bool positions = true;

  Error error(std::string message, Pos at) const {
    return Error(std::move(message), positions ? std::optional<Pos>(at) : std::nullopt);
  }
  DecodeContext without_positions() const { return DecodeContext{false}; }
};

// What a node is, in messages: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"text\"", "sequence", "map".
std::string describe(const Node& node);

// Where an error about the node as a whole is reported: after a scalar's last byte, but before
// an array's or object's first byte (a reader that finds "[" where it wanted a number stops
// there without reading the array).
Pos error_pos(const Node& node);

// "invalid type: {describe(node)}, expected {wanted}" at error_pos(node).
Error invalid_type(const Node& node, std::string_view wanted, const DecodeContext& ctx);
// "invalid value: {describe(node)}, expected {wanted}" at error_pos(node).
Error invalid_value(const Node& node, std::string_view wanted, const DecodeContext& ctx);
Error missing_field(std::string_view key, Pos at, const DecodeContext& ctx);
Error duplicate_field(std::string_view key, Pos at, const DecodeContext& ctx);
// "unknown variant `{text}`, expected {expected}"; `expected` as `one_of` gives it.
Error unknown_variant(std::string_view text, std::string_view expected, Pos at,
                      const DecodeContext& ctx);
// "invalid length {n}, expected {expected}".
Error invalid_length(std::size_t n, std::string_view expected, Pos at, const DecodeContext& ctx);
// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> words);

// How optional values that are absent are written, unless a field says otherwise.
enum class Absent : std::uint8_t {
  Omit,  // left out (request bodies to the service)
  Null,  // written as null (state files, records shown to the apps)
};
struct EncodeOptions {
  Absent absent = Absent::Omit;
};

template <class T, class Enable = void>
struct Codec;

template <class T>
Result<T> decode(const Node& node, const DecodeContext& ctx = {}) {
  return Codec<T>::decode(node, ctx);
}

template <class T>
void encode(const T& value, Sink& out, const EncodeOptions& opts = {}) {
  Codec<T>::encode(value, out, opts);
}

// Writes a node back out as it was read (members in text order, duplicates included).
void encode_node(const Node& node, Sink& out);

// ---- scalars ----

template <>
struct Codec<bool> {
  static Result<bool> decode(const Node& node, const DecodeContext& ctx);
  static void encode(bool v, Sink& out, const EncodeOptions&) { out.boolean(v); }
};

template <>
struct Codec<double> {
  static Result<double> decode(const Node& node, const DecodeContext& ctx);
  static void encode(double v, Sink& out, const EncodeOptions&) { out.number(v); }
};

template <>
struct Codec<std::string> {
  static Result<std::string> decode(const Node& node, const DecodeContext& ctx);
  static void encode(const std::string& v, Sink& out, const EncodeOptions&) { out.string(v); }
};

template <>
struct Codec<models::Secret> {
  static Result<models::Secret> decode(const Node& node, const DecodeContext& ctx);
  static void encode(const models::Secret& v, Sink& out, const EncodeOptions&) {
    out.string(v.expose());
  }
};

// Range-checked read of any integer kind into [min, max]; `name` is the wanted text ("u8").
Result<std::uint64_t> decode_unsigned(const Node& node, std::uint64_t max, std::string_view name,
                                      const DecodeContext& ctx);
Result<std::int64_t> decode_signed(const Node& node, std::int64_t min, std::int64_t max,
                                   std::string_view name, const DecodeContext& ctx);

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// Integers of any width, named after their Rust counterparts ("u8", "i64"...).
template <class I, std::string_view const& Name>
struct IntegerCodec {
  static Result<I> decode(const Node& node, const DecodeContext& ctx) {
    if constexpr (std::is_signed_v<I>) {
      auto v = decode_signed(node, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                             Name, ctx);
      if (!v) return v.error();
      return static_cast<I>(*v);
    } else {
      auto v = decode_unsigned(node, std::numeric_limits<I>::max(), Name, ctx);
      if (!v) return v.error();
      return static_cast<I>(*v);
    }
  }
  static void encode(I v, Sink& out, const EncodeOptions&) {
    if constexpr (std::is_signed_v<I>) {
      out.number(static_cast<std::int64_t>(v));
    } else {
      out.number(static_cast<std::uint64_t>(v));
    }
  }
};

template <class I>
inline constexpr std::string_view kIntegerName = integer_name<I>();

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
struct Codec<I> : IntegerCodec<I, kIntegerName<I>> {};

// std::size_t is the same type as std::uint64_t here; fields that the apps know as a
// word-sized count ("lines") name it "usize" in messages through this codec.
inline constexpr std::string_view kUsizeName = "usize";
using UsizeCodec = IntegerCodec<std::uint64_t, kUsizeName>;

// ---- containers ----

// null is none; anything else is read as T.
template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> decode(const Node& node, const DecodeContext& ctx) {
    if (node.is_null()) return std::optional<T>();
    auto v = Codec<T>::decode(node, ctx);
    if (!v) return v.error();
    return std::optional<T>(std::move(*v));
  }
  static void encode(const std::optional<T>& v, Sink& out, const EncodeOptions& opts) {
    if (v) {
      Codec<T>::encode(*v, out, opts);
    } else {
      out.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> decode(const Node& node, const DecodeContext& ctx) {
    if (node.kind() != Kind::Array) return invalid_type(node, "a sequence", ctx);
    std::vector<T> out;
    out.reserve(node.items().size());
    for (const Node& item : node.items()) {
      auto v = Codec<T>::decode(item, ctx);
      if (!v) return v.error();
      out.push_back(std::move(*v));
    }
    return out;
  }
  static void encode(const std::vector<T>& v, Sink& out, const EncodeOptions& opts) {
    out.begin_array();
    for (const T& item : v) Codec<T>::encode(item, out, opts);
    out.end_array();
  }
};

// ---- word enums ----

// The index of `text` among `words`, or an unknown-variant error at `at`.
Result<std::size_t> decode_word(std::string_view text, std::span<const std::string_view> words,
                                Pos at, const DecodeContext& ctx);
// A unit enum value: a word string, or an object whose only member is {"word": null}.
Result<std::size_t> decode_unit_variant(const Node& node, std::span<const std::string_view> words,
                                        const DecodeContext& ctx);

// The variant of a tagged value (an internally tagged record's tag, an IPC "cmd"): its word as a
// string, or, in a value set aside without positions, also its index as an unsigned integer
// ("invalid value: integer `17`, expected variant index 0 <= i < 17" past the end). Other kinds
// are "invalid type: ..., expected variant identifier".
Result<std::size_t> decode_variant_identifier(const Node& node,
                                              std::span<const std::string_view> words,
                                              const DecodeContext& ctx);

template <models::WordEnum E>
struct Codec<E> {
  static Result<E> decode(const Node& node, const DecodeContext& ctx) {
    auto i = decode_unit_variant(node, models::EnumWords<E>::words, ctx);
    if (!i) return i.error();
    return static_cast<E>(*i);
  }
  static void encode(E v, Sink& out, const EncodeOptions&) { out.string(models::word(v)); }
};

}  // namespace vr_core::json
