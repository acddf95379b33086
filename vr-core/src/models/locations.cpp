#include "models/locations.hpp"

#include "json/value.hpp"

namespace vr_core::models {

json::Result<std::vector<Location>> locations_from_value(const nlohmann::json& value) {
  // The reader works on its own documents, so the value goes through its text once more. The
  // decode runs without positions: they would point into this text, not into the file.
  auto doc = json::parse(json::dump(value));
  if (!doc) return doc.error();
  return json::decode<std::vector<Location>>(doc->root(), json::DecodeContext{false});
}

}  // namespace vr_core::models
