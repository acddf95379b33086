// A shared library loaded at run time, when it is first needed, instead of by the program's
// start: a library that only some work uses (a service call, a tunnel's DNS set-up) then costs
// neither start-up time nor memory until that work comes. A loaded library stays loaded for the
// life of the process.
#pragma once

#include "result.hpp"

#include <string>

namespace vr_core {

class SharedLibrary {
 public:
  // Loads `name` (as the dynamic loader finds it, all its symbols bound now). Fails with the
  // loader's text.
  static Result<SharedLibrary> open(const std::string& name);

  // Points `function` at the library's `symbol`; fails with the loader's text when it is missing.
  template <class F>
  Result<void> resolve(const char* symbol, F& function) const {
    VR_TRY(void* address, find(symbol));
    function = reinterpret_cast<F>(address);
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  Result<void*> find(const char* symbol) const;

  void* handle_;
  std::string name_;
};

}  // namespace vr_core
