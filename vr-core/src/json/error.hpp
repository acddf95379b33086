// Errors of the JSON reader and of record decoding: a message and, when read from text, the
// position where the problem was found.
#pragma once

#include "result.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vr_core::json {

// A place in the text: line counts from 1; column is the count of bytes on that line up to the
// place (so the position just after a value's last byte has that byte's 1-based column).
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Pos&, const Pos&) = default;
};

class Error {
 public:
  Error() = default;
  // Two arguments on purpose: a lone text must not convert to an error, or Result<std::string>
  // could not tell a value from an error.
  Error(std::string message, std::optional<Pos> pos) : message_(std::move(message)), pos_(pos) {}

  // The bare message ("missing field `id`").
  const std::string& message() const { return message_; }
  const std::optional<Pos>& pos() const { return pos_; }

  // Gives the error a position when it has none yet (decoding without positions leaves that to
  // the caller, who knows where the value ended in the text).
  Error at(Pos pos) && {
    if (!pos_) pos_ = pos;
    return std::move(*this);
  }

  // "<message> at line L column C", or the bare message when there is no position.
  std::string to_string() const;
  // The same text as a project-wide error value.
  vr_core::Error to_error() const { return vr_core::Error(to_string()); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::optional<Pos> pos_;
};

template <class T>
using Result = boost::system::result<T, Error>;

// `value()` on a failed result throws; prefer checking first.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace vr_core::json
