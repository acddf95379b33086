/*
 * Turns a failed one-shot receive into a std::runtime_error naming its cause, for Result::value().
 */
#include "async/oneshot.hpp"

#include <stdexcept>

namespace vr_core::async {

void throw_exception_from_error(OneShotError e, const boost::source_location&) {
  throw std::runtime_error(e == OneShotError::Cancelled ? "one-shot wait cancelled" : "one-shot sender dropped");
}

}  // namespace vr_core::async
