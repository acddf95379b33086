/*
 * Renders an error with its position appended when it has one, and makes a failed Result's value()
 * throw std::runtime_error with that text.
 */
#include "json/error.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vr_core::json {

std::string Error::to_string() const {
  if (!pos_) return message_;
  return fmt::format("{} at line {} column {}", message_, pos_->line, pos_->column);
}

void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.to_string());
}

}  // namespace vr_core::json
