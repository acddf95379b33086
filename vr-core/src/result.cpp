#include "result.hpp"

#include <stdexcept>

namespace vr_core {

// Lets value() on a failed Result throw the full chain.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.chain());
}

}  // namespace vr_core
