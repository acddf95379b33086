#include "async/blocking.hpp"

namespace vr_core::async {

boost::asio::thread_pool& blocking_pool() {
  // Sized for the daemon's concurrent HTTP transfers and file work, which all block a thread.
  static boost::asio::thread_pool pool(16);
  return pool;
}

}  // namespace vr_core::async
