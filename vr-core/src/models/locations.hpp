// Where the user can connect: the service's locations with their servers. Read from the
// "/locations" answer (strict, from text) and from the locations cache (from a JSON value
// already parsed); written as JSON values for the apps, the status and the cache.
#pragma once

#include "json/record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace vr_core::models {

struct Server {
  std::int64_t id = 0;
  std::string host;
  std::string ip;
  std::string label;
  bool online = false;

  friend bool operator==(const Server&, const Server&) = default;
};

struct Location {
  std::string id;
  std::string country_code;
  std::string city;
  std::string name_id;
  std::string name_en;
  std::string country_name_id;
  std::string country_name_en;
  bool recommended = false;
  bool online = false;
  std::vector<Server> servers;

  friend bool operator==(const Location&, const Location&) = default;
};

// The "/locations" answer.
struct Locations {
  std::vector<Location> locations;
};

// Reads a location list from the locations cache, a value already parsed from the file: a
// repeated key there has already been resolved to its last value, and errors carry no position.
json::Result<std::vector<Location>> locations_from_value(const nlohmann::json& value);

}  // namespace vr_core::models

// The "/locations" answer is read with `json::from_text<models::Locations>(body)`; the value
// form of a location, a server or a list of them is `json::to_value(x)`. Every field is
// required, in both the object and the array form.
namespace vr_core::json {

template <>
struct Describe<models::Server> {
  static constexpr std::string_view name = "Server";
  static constexpr auto fields =
      std::make_tuple(field("id", &models::Server::id), field("host", &models::Server::host),
                      field("ip", &models::Server::ip), field("label", &models::Server::label),
                      field("online", &models::Server::online));
};

template <>
struct Describe<models::Location> {
  static constexpr std::string_view name = "Location";
  static constexpr auto fields = std::make_tuple(
      field("id", &models::Location::id), field("country_code", &models::Location::country_code),
      field("city", &models::Location::city), field("name_id", &models::Location::name_id),
      field("name_en", &models::Location::name_en),
      field("country_name_id", &models::Location::country_name_id),
      field("country_name_en", &models::Location::country_name_en),
      field("recommended", &models::Location::recommended),
      field("online", &models::Location::online), field("servers", &models::Location::servers));
};

template <>
struct Describe<models::Locations> {
  static constexpr std::string_view name = "Locations";
  static constexpr auto fields = std::make_tuple(field("locations", &models::Locations::locations));
};

}  // namespace vr_core::json
