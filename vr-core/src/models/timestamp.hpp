// RFC 3339 timestamps of the service as Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vr_core::models {

// "2024-01-01T00:00:00Z", "2024-01-01 00:00:00.5+07:00" and the like as seconds since the Unix
// epoch; nothing for any text that is not such a timestamp. A fraction is ignored; a day past
// the end of its month rolls over into the next, and second 60 is the next minute's first.
std::optional<std::int64_t> unix_seconds(std::string_view text);

}  // namespace vr_core::models
