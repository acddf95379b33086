// Helpers shared by the record tests: the outcome of a strict read as one comparable text.
#pragma once

#include "json/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vr_core::testing {

// "" when `text` reads as T, else the reader's bare message (no position).
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string() : r.error().message();
}

// A successful read, or a test failure naming the message.
template <class T>
T read_ok(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) {
    ADD_FAILURE() << "reading " << text << ": " << r.error().to_string();
    return T{};
  }
  return std::move(*r);
}

}  // namespace vr_core::testing
