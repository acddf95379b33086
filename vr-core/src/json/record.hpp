// Records described by a field list: decoding from an object (keys in any order) or an array
// (values in declared order), and encoding in declared key order.
//
// A record opts in by specialising `Describe`:
//
//   template <> struct json::Describe<Point> {
//     static constexpr std::string_view name = "Point";
//     static constexpr auto fields = std::make_tuple(
//         json::field("x", &Point::x),
//         json::field("label", &Point::label, json::Presence::Optional));
//   };
//
// Object form: unknown keys are skipped; a key given twice is "duplicate field `k`" at the second
// key; a missing required key is "missing field `k`" at the closing brace (keys are checked in
// declared order, the first missing one is reported).
// Array form: values in declared order; a missing trailing value is accepted only for a
// Defaulted field ("invalid length 1, expected struct Point with 2 elements" otherwise, at the
// closing bracket); surplus values are "trailing characters" at the first surplus value (for a
// value set aside without positions: "invalid length 3, expected 2 elements in sequence").
#pragma once

#include "json/codec.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vr_core::json {

template <class R>
struct Describe;

enum class Presence : std::uint8_t {
  Required,   // must be present (null only if the codec reads null)
  Optional,   // std::optional: a missing key or null is none; in array form the value must be there
  Defaulted,  // a missing key or a missing trailing array value keeps the record's default
};

// How a field writes an absent optional value: as the caller's EncodeOptions say, or always
// one way (a record that always leaves it out, or always writes null).
enum class FieldAbsent : std::uint8_t { Caller, Omit, Null };

template <class R, class T, class C>
struct Field {
  using Record = R;
  using Type = T;
  using CodecType = C;
  std::string_view key;
  T R::*member;
  Presence presence;
  FieldAbsent absent;
};

// A field whose members sit beside the record's own keys (no key of its own). Its codec reads
// from the whole enclosing object, set aside without positions, and writes its keys inline:
//   static std::optional<Error> decode_flat(const Node& object, T& out, const DecodeContext&);
//   static void encode_flat(const T& value, Sink& out, const EncodeOptions&);
template <class R, class T, class C>
struct FlatField {
  using Record = R;
  using Type = T;
  using CodecType = C;
  T R::*member;
};

// field("key", &R::member [, presence [, absent]]); field<MyCodec>(...) for a custom codec.
template <class C = void, class R, class T>
constexpr auto field(std::string_view key, T R::*member, Presence presence = Presence::Required,
                     FieldAbsent absent = FieldAbsent::Caller) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;
  return Field<R, T, Chosen>{key, member, presence, absent};
}

template <class C = void, class R, class T>
constexpr auto flatten(T R::*member) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<T>, C>;
  return FlatField<R, T, Chosen>{member};
}

template <class R>
concept Described = requires {
  { Describe<R>::name } -> std::convertible_to<std::string_view>;
  Describe<R>::fields;
};

namespace detail {

template <class F>
struct IsFlat : std::false_type {};
template <class R, class T, class C>
struct IsFlat<FlatField<R, T, C>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Describe<R>::fields)>>;
}

template <class R>
constexpr bool has_flat() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return (IsFlat<std::remove_cvref_t<decltype(std::get<I>(Describe<R>::fields))>>::value || ...);
  }(std::make_index_sequence<field_count<R>()>());
}

// Calls fn(index_constant, field) for each field in order until fn returns true.
template <class R, class Fn>
constexpr bool for_fields(Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(Describe<R>::fields)) || ...);
  }(std::make_index_sequence<field_count<R>()>());
}

std::string struct_name(std::string_view name);
std::string struct_length(std::string_view name, std::size_t fields);
std::string sequence_length(std::size_t elements);
Pos first_byte(const Node& node);

template <class F>
std::optional<Error> decode_into(const F& f, const Node& value, typename F::Record& out,
                                 const DecodeContext& ctx) {
  auto v = F::CodecType::decode(value, ctx);
  if (!v) return std::move(v).error();
  out.*(f.member) = std::move(*v);
  return std::nullopt;
}

}  // namespace detail

// Object form into an existing record: fields not in the object keep their values, except that
// a missing Required field is an error.
template <Described R>
std::optional<Error> decode_members(const Node& object, R& out, const DecodeContext& ctx) {
  constexpr std::size_t n = detail::field_count<R>();
  std::array<bool, n> seen{};
  std::optional<Error> err;
  for (const Member& m : object.members()) {
    detail::for_fields<R>([&](auto index, const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if constexpr (detail::IsFlat<F>::value) {
        return false;
      } else {
        if (f.key != m.key) return false;
        if (seen[index]) {
          err = duplicate_field(m.key, m.key_end, ctx);
        } else {
          seen[index] = true;
          err = detail::decode_into(f, m.value, out, ctx);
        }
        return true;
      }
    });
    if (err) return err;
  }
  detail::for_fields<R>([&](auto index, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (!detail::IsFlat<F>::value) {
      if (!seen[index] && f.presence == Presence::Required &&
          !detail::IsOptional<typename F::Type>::value) {
        err = missing_field(f.key, object.end(), ctx);
        return true;
      }
    }
    return false;
  });
  if (err) return err;
  detail::for_fields<R>([&](auto, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (detail::IsFlat<F>::value) {
      err = F::CodecType::decode_flat(object, out.*(f.member), ctx.without_positions());
      if (err && ctx.positions) err = std::move(*err).at(object.end());
      return err.has_value();
    }
    return false;
  });
  return err;
}

// Array form: values in declared order. `items` may be the tail of an array whose first values
// the caller took (an internally tagged record's tag); `end` is where the array closed.
template <Described R>
std::optional<Error> decode_elements(std::span<const Node> items, Pos end, R& out,
                                     const DecodeContext& ctx) {
  constexpr std::size_t n = detail::field_count<R>();
  std::optional<Error> err;
  detail::for_fields<R>([&](auto index, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    static_assert(!detail::IsFlat<F>::value, "records with flattened fields have no array form");
    if (index < items.size()) {
      err = detail::decode_into(f, items[index], out, ctx);
    } else if (f.presence != Presence::Defaulted) {
      err = invalid_length(index, detail::struct_length(Describe<R>::name, n), end, ctx);
    }
    return err.has_value();
  });
  if (err) return err;
  if (items.size() > n) {
    if (ctx.positions) return Error("trailing characters", detail::first_byte(items[n]));
    return invalid_length(items.size(), detail::sequence_length(n), end, ctx);
  }
  return std::nullopt;
}

template <Described R>
std::optional<Error> decode_elements(const Node& array, R& out, const DecodeContext& ctx) {
  return decode_elements(array.items(), array.end(), out, ctx);
}

// Writes the record's fields (keys and values) into an object the caller has opened.
template <Described R>
void encode_members(const R& value, Sink& out, const EncodeOptions& opts) {
  detail::for_fields<R>([&](auto, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (detail::IsFlat<F>::value) {
      F::CodecType::encode_flat(value.*(f.member), out, opts);
    } else {
      const auto& v = value.*(f.member);
      if constexpr (detail::IsOptional<typename F::Type>::value) {
        if (!v) {
          Absent absent = f.absent == FieldAbsent::Caller ? opts.absent
                          : f.absent == FieldAbsent::Omit ? Absent::Omit
                                                          : Absent::Null;
          if (absent == Absent::Omit) return false;
        }
      }
      out.key(f.key);
      F::CodecType::encode(v, out, opts);
    }
    return false;
  });
}

template <Described R>
struct Codec<R> {
  static Result<R> decode(const Node& node, const DecodeContext& ctx) {
    R out{};
    std::optional<Error> err;
    if (node.kind() == Kind::Object) {
      err = decode_members(node, out, ctx);
    } else if (node.kind() == Kind::Array && !detail::has_flat<R>()) {
      if constexpr (!detail::has_flat<R>()) err = decode_elements(node, out, ctx);
    } else {
      return invalid_type(node, detail::struct_name(Describe<R>::name), ctx);
    }
    if (err) return std::move(*err);
    return out;
  }
  static void encode(const R& value, Sink& out, const EncodeOptions& opts) {
    out.begin_object();
    encode_members(value, out, opts);
    out.end_object();
  }
  // A described record can itself be flattened into another.
  static std::optional<Error> decode_flat(const Node& object, R& out, const DecodeContext& ctx) {
    return decode_members(object, out, ctx);
  }
  static void encode_flat(const R& value, Sink& out, const EncodeOptions& opts) {
    encode_members(value, out, opts);
  }
};

// ---- whole texts ----

// Reads `text` and decodes it as T; errors carry positions.
template <class T>
Result<T> from_text(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  return Codec<T>::decode(doc->root(), DecodeContext{});
}

template <class T>
std::string to_text(const T& value, Layout layout = Layout::Compact, EncodeOptions opts = {}) {
  TextWriter w(layout);
  Codec<T>::encode(value, w, opts);
  return std::move(w).text();
}

// For internally tagged values: the member holding the tag, or "missing field `tag`" at the
// object's end, or "duplicate field `tag`" at the second one.
Result<const Member*> find_tag(const Node& object, std::string_view tag, const DecodeContext& ctx);

}  // namespace vr_core::json
