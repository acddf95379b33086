/*
 * Keeps a ring of 33 bit words indexed by counter / 64, with last_ the highest counter marked;
 * mark slides the ring forward before setting the counter's bit.
 */
#include "userspace/replay.hpp"

namespace vr_tunnel::userspace {

bool ReplayWindow::fresh(std::uint64_t counter) const {
  if (counter > last_) return true;
  if (last_ - counter >= kSize) return false;
  const std::uint64_t word = bits_[(counter / 64) % kWords];
  return (word & (std::uint64_t{1} << (counter % 64))) == 0;
}

bool ReplayWindow::mark(std::uint64_t counter) {
  if (!fresh(counter)) return false;
  if (counter > last_) {
    // Clear the words the window slides over; at most all of them.
    const std::uint64_t from = last_ / 64;
    std::uint64_t steps = counter / 64 - from;
    if (steps > kWords) steps = kWords;
    // Example: last_ 100, counter 200: from is 1, steps is 2, words 2 and 3 are cleared.
    for (std::uint64_t i = 1; i <= steps; ++i) bits_[(from + i) % kWords] = 0;
    last_ = counter;
  }
  bits_[(counter / 64) % kWords] |= std::uint64_t{1} << (counter % 64);
  return true;
}

}  // namespace vr_tunnel::userspace
