// Request lines as the IPC server hands them over: any bytes, read whole.
#include "ipc/request.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto envelope = vr_core::ipc::Envelope::deserialize(line);
  if (envelope) {
    // Every command that reads has a word of its own.
    if (envelope->request.word().empty()) std::abort();
  } else {
    // Every failure is reported with where it was found.
    const auto& error = envelope.error();
    if (error.message().empty() || !error.pos() || error.pos()->line == 0) std::abort();
  }
  return 0;
}
