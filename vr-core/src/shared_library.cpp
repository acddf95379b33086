/*
 * Loads libraries with dlopen, every symbol bound at load and kept local, and looks up symbols
 * with dlsym, turning a null result into an error.
 */
#include "shared_library.hpp"

#include <dlfcn.h>

namespace vr_core {
namespace {

Error loader_error() {
  const char* text = ::dlerror();
  return Error(text != nullptr ? text : "not found");
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return loader_error();
  return SharedLibrary(handle, name);
}

Result<void*> SharedLibrary::find(const char* symbol) const {
  ::dlerror();
  void* address = ::dlsym(handle_, symbol);
  // dlerror was cleared just before dlsym, so any text read here belongs to this lookup; with none
  // pending the error reads "not found".
  if (address == nullptr) return loader_error().context(name_);
  return address;
}

}  // namespace vr_core
