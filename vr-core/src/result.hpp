// Errors as values: one error type with a chain of context messages, and Result<T>.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vr_core {

// A failure with the steps that led to it, outermost first. `chain()` prints them all
// joined by ": " ("dns: set link: permission denied"); `message()` is the outermost alone.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  // boost::system::result (1.81) needs it: its error() of a success is a default error.
  Error() : Error("no error") {}

  // Adds an outer step in front: Error("refused").context("connect") prints "connect: refused".
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& message() const { return chain_.front(); }
  const std::string& root_cause() const { return chain_.back(); }
  const std::vector<std::string>& steps() const { return chain_; }

  std::string chain() const {
    std::string out;
    for (const auto& step : chain_) {
      if (!out.empty()) out += ": ";
      out += step;
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

// `value()` on a failed result throws; prefer checking first.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T, class E = Error>
using Result = boost::system::result<T, E>;

// Adds a context step to the error of a failed result; a success passes through.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (r) return r;
  return std::move(r).error().context(std::move(outer));
}

}  // namespace vr_core

// Early return of a failed result: VR_TRY(auto x, expr) or VR_TRY_VOID(expr). The coroutine
// forms use co_return.
#define VR_CAT_INNER(a, b) a##b
#define VR_CAT(a, b) VR_CAT_INNER(a, b)
#define VR_TRY_IMPL(tmp, decl, expr, ret)        \
  auto tmp = (expr);                             \
  if (!tmp) ret std::move(tmp).error();          \
  decl = std::move(*tmp)
#define VR_TRY(decl, expr) VR_TRY_IMPL(VR_CAT(vr_try_, __LINE__), decl, expr, return)
#define VR_CO_TRY(decl, expr) VR_TRY_IMPL(VR_CAT(vr_try_, __LINE__), decl, expr, co_return)
#define VR_TRY_VOID(expr)                                         \
  do {                                                            \
    auto vr_try_void_ = (expr);                                   \
    if (!vr_try_void_) return std::move(vr_try_void_).error();    \
  } while (0)
#define VR_CO_TRY_VOID(expr)                                      \
  do {                                                            \
    auto vr_try_void_ = (expr);                                   \
    if (!vr_try_void_) co_return std::move(vr_try_void_).error(); \
  } while (0)
