// Small records shared by the JSON tests.
#pragma once

#include "json/record.hpp"
#include "models/enums.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vr_core::json::testing {

// A required field, an optional one and a defaulted one.
struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> label;
  bool flag = false;
  friend bool operator==(const Point&, const Point&) = default;
};

// One defaulted field of each codec, for type errors.
struct Probe {
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::uint8_t b = 0;
  std::uint64_t n = 0;  // named usize in messages
  double f = 0;
  std::string s;
  models::Locale l = models::Locale::Id;
  models::Protocol p = models::Protocol::Wireguard;
  std::vector<std::uint16_t> v;
  std::optional<bool> o;
  std::optional<Point> pt;
};

}  // namespace vr_core::json::testing

namespace vr_core::json {

template <>
struct Describe<testing::Point> {
  using P = testing::Point;
  static constexpr std::string_view name = "Point";
  static constexpr auto fields =
      std::make_tuple(field("x", &P::x), field("label", &P::label, Presence::Optional),
                      field("flag", &P::flag, Presence::Defaulted));
};

template <>
struct Describe<testing::Probe> {
  using P = testing::Probe;
  static constexpr std::string_view name = "Probe";
  static constexpr auto d = Presence::Defaulted;
  static constexpr auto fields = std::make_tuple(
      field("u", &P::u, d), field("i", &P::i, d), field("b", &P::b, d),
      field<UsizeCodec>("n", &P::n, d), field("f", &P::f, d), field("s", &P::s, d),
      field("l", &P::l, d), field("p", &P::p, d), field("v", &P::v, d), field("o", &P::o, d),
      field("pt", &P::pt, d));
};

}  // namespace vr_core::json
