/*
 * Talks to the system D-Bus through sd-bus, whose functions are resolved from libsystemd at run
 * time into one table, on the first use. SystemBus::open loads that table and opens the bus
 * connection. call builds a method call from typed arguments, sends it and waits for the reply.
 * link_servers and link_domains read array-of-struct properties, and name_has_owner asks the bus
 * daemon. MessageRef and ErrorRecord release the message and the error record on every path out of
 * these calls.
 */
#include "linux/system_bus.hpp"

#include "shared_library.hpp"

#include <systemd/sd-bus.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace vr_tunnel::linux::system_bus {
namespace {

using vr_core::Error;
using vr_core::Result;

// The bus client library, loaded on the first call: only a tunnel's DNS set-up talks to the bus,
// so a daemon that never connects neither maps it nor its own libraries (compression, crypto).
struct SdBus {
  decltype(&::sd_bus_open_system) open_system;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref;
  decltype(&::sd_bus_message_new_method_call) message_new_method_call;
  decltype(&::sd_bus_message_append) message_append;
  decltype(&::sd_bus_message_append_array) message_append_array;
  decltype(&::sd_bus_message_open_container) message_open_container;
  decltype(&::sd_bus_message_close_container) message_close_container;
  decltype(&::sd_bus_message_read) message_read;
  decltype(&::sd_bus_message_read_array) message_read_array;
  decltype(&::sd_bus_message_enter_container) message_enter_container;
  decltype(&::sd_bus_message_exit_container) message_exit_container;
  decltype(&::sd_bus_get_property) get_property;
  decltype(&::sd_bus_message_unref) message_unref;
  decltype(&::sd_bus_call) call;
  decltype(&::sd_bus_call_method) call_method;
  decltype(&::sd_bus_error_free) error_free;
};

// The loaded library, or why it could not be loaded.
const Result<SdBus>& sd_bus_library() {
  // A function-local static, set up once even with concurrent callers; a failed load or symbol is
  // kept and returned on every later call, with no new attempt.
  static const Result<SdBus> loaded = []() -> Result<SdBus> {
    VR_TRY(const auto library, vr_core::SharedLibrary::open("libsystemd.so.0"));
    SdBus f{};
    VR_TRY_VOID(library.resolve("sd_bus_open_system", f.open_system));
    VR_TRY_VOID(library.resolve("sd_bus_flush_close_unref", f.flush_close_unref));
    VR_TRY_VOID(library.resolve("sd_bus_message_new_method_call", f.message_new_method_call));
    VR_TRY_VOID(library.resolve("sd_bus_message_append", f.message_append));
    VR_TRY_VOID(library.resolve("sd_bus_message_append_array", f.message_append_array));
    VR_TRY_VOID(library.resolve("sd_bus_message_open_container", f.message_open_container));
    VR_TRY_VOID(library.resolve("sd_bus_message_close_container", f.message_close_container));
    VR_TRY_VOID(library.resolve("sd_bus_message_read", f.message_read));
    VR_TRY_VOID(library.resolve("sd_bus_message_read_array", f.message_read_array));
    VR_TRY_VOID(library.resolve("sd_bus_message_enter_container", f.message_enter_container));
    VR_TRY_VOID(library.resolve("sd_bus_message_exit_container", f.message_exit_container));
    VR_TRY_VOID(library.resolve("sd_bus_get_property", f.get_property));
    VR_TRY_VOID(library.resolve("sd_bus_message_unref", f.message_unref));
    VR_TRY_VOID(library.resolve("sd_bus_call", f.call));
    VR_TRY_VOID(library.resolve("sd_bus_call_method", f.call_method));
    VR_TRY_VOID(library.resolve("sd_bus_error_free", f.error_free));
    return f;
  }();
  return loaded;
}

// Only called through a bus that `SystemBus::open` made (a moved-from one too), so the library
// is loaded.
const SdBus& sd() { return *sd_bus_library(); }

// Owns one reference of a message and one error record.
struct MessageRef {
  sd_bus_message* m = nullptr;
  // Runs on every return, so a request or reply is released whether the call succeeded or not.
  ~MessageRef() { sd().message_unref(m); }
};
struct ErrorRecord {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorRecord() { sd().error_free(&e); }
};

// The most telling text of a failure: the peer's message, else the error's name, else errno's.
Error bus_error(int rc, const sd_bus_error& e) {
  // Without a message or a name, rc's errno is used: rc -2 gives strerror(2).
  if (e.message != nullptr && *e.message != '\0') return Error(e.message);
  if (e.name != nullptr && *e.name != '\0') return Error(e.name);
  return Error(std::strerror(-rc));
}

Error errno_error(int rc) { return Error(std::strerror(-rc)); }

int append_one(sd_bus_message* m, std::int32_t v) { return sd().message_append(m, "i", v); }
// sd-bus takes a "b" value as an int in its varargs, hence int{v}.
int append_one(sd_bus_message* m, bool v) { return sd().message_append(m, "b", int{v}); }
int append_one(sd_bus_message* m, const std::string& v) {
  return sd().message_append(m, "s", v.c_str());
}

int append_one(sd_bus_message* m, const std::vector<DnsRecord>& records) {
  // Builds a(iay), each record a struct of the family and the address bytes. The first failure
  // leaves rc negative and skips every later step, the closing of the containers included.
  int rc = sd().message_open_container(m, 'a', "(iay)");
  for (const auto& r : records) {
    if (rc >= 0) rc = sd().message_open_container(m, 'r', "iay");
    if (rc >= 0) rc = sd().message_append(m, "i", r.family);
    if (rc >= 0) rc = sd().message_append_array(m, 'y', r.address.data(), r.address.size());
    if (rc >= 0) rc = sd().message_close_container(m);
  }
  if (rc >= 0) rc = sd().message_close_container(m);
  return rc;
}

int append_one(sd_bus_message* m, const std::vector<DomainEntry>& entries) {
  int rc = sd().message_open_container(m, 'a', "(sb)");
  for (const auto& d : entries) {
    // Each struct is appended with one call whose signature "(sb)" opens and closes it.
    if (rc >= 0) rc = sd().message_append(m, "(sb)", d.domain.c_str(), int{d.routing_only});
  }
  if (rc >= 0) rc = sd().message_close_container(m);
  return rc;
}

// The property `property` of `object`'s interface, an array of structs of `fields`, each read
// with `read_one` once the struct is entered (sd_bus_get_property leaves the reply inside the
// property's variant).
template <class T, class ReadOne>
Result<std::vector<T>> property_structs(sd_bus* bus, const Object& object, std::string_view property,
                                        const char* fields, ReadOne read_one) {
  // Copied into std::string so that each value passed to sd-bus ends in NUL.
  const std::string destination(object.destination), path(object.path), interface(object.interface),
      name(property), array = fmt::format("a({})", fields);
  ErrorRecord error;
  MessageRef reply;
  int rc = sd().get_property(bus, destination.c_str(), path.c_str(), interface.c_str(), name.c_str(), &error.e,
                             &reply.m, array.c_str());
  if (rc < 0) return bus_error(rc, error.e);
  // Enters the array with its element signature, the text after "a": "a(iiay)" gives "(iiay)".
  rc = sd().message_enter_container(reply.m, 'a', array.c_str() + 1);
  std::vector<T> out;
  // Entering returns 0 at the end of the array, which ends the loop with rc 0; a negative value
  // ends it as an error.
  while (rc >= 0 && (rc = sd().message_enter_container(reply.m, 'r', fields)) > 0) {
    T item{};
    rc = read_one(reply.m, item);
    if (rc >= 0) rc = sd().message_exit_container(reply.m);
    out.push_back(std::move(item));
  }
  if (rc >= 0) rc = sd().message_exit_container(reply.m);
  if (rc < 0) return errno_error(rc);
  return out;
}

}  // namespace

Result<SystemBus> SystemBus::open() {
  const auto& library = sd_bus_library();
  // A failed load is reported with the context "system D-Bus", as is a failure to connect.
  if (!library) return Error(library.error()).context("system D-Bus");
  sd_bus* bus = nullptr;
  const int rc = library->open_system(&bus);
  if (rc < 0) return errno_error(rc).context("system D-Bus");
  return SystemBus(bus);
}

// The moved-from bus keeps nullptr, so only one destructor closes the connection.
SystemBus::SystemBus(SystemBus&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}

SystemBus::~SystemBus() { sd().flush_close_unref(bus_); }

Result<void> SystemBus::call(const Object& object, std::string_view member,
                             const std::vector<Arg>& args) {
  const std::string destination(object.destination), path(object.path),
      interface(object.interface), name(member);
  MessageRef request;
  int rc = sd().message_new_method_call(bus_, &request.m, destination.c_str(), path.c_str(),
                                          interface.c_str(), name.c_str());
  if (rc < 0) return errno_error(rc);
  for (const Arg& arg : args) {
    rc = std::visit([&](const auto& v) { return append_one(request.m, v); }, arg);
    if (rc < 0) return errno_error(rc);
  }
  ErrorRecord error;
  MessageRef reply;
  // A timeout of 0 uses sd-bus's default; the call waits for the reply, and the reply's contents
  // are not read.
  rc = sd().call(bus_, request.m, 0, &error.e, &reply.m);
  if (rc < 0) return bus_error(rc, error.e);
  return {};
}

Result<std::vector<LinkServer>> SystemBus::link_servers(const Object& object, std::string_view property) {
  return property_structs<LinkServer>(bus_, object, property, "iiay", [](sd_bus_message* m, LinkServer& item) {
    // Reads ifindex and family as two ints; the address bytes point into the reply, so they are
    // copied before the reply is released.
    int r = sd().message_read(m, "ii", &item.ifindex, &item.server.family);
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (r >= 0) r = sd().message_read_array(m, 'y', &bytes, &size);
    if (r >= 0) item.server.address.assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
    return r;
  });
}

Result<std::vector<LinkDomain>> SystemBus::link_domains(const Object& object, std::string_view property) {
  return property_structs<LinkDomain>(bus_, object, property, "isb", [](sd_bus_message* m, LinkDomain& item) {
    const char* domain = nullptr;
    int routing_only = 0;
    const int r = sd().message_read(m, "isb", &item.ifindex, &domain, &routing_only);
    // The domain points into the reply and is copied into the entry's string before the reply is
    // released.
    if (r >= 0) item.domain = {domain, routing_only != 0};
    return r;
  });
}

Result<bool> SystemBus::name_has_owner(std::string_view name) {
  const std::string bus_name(name);
  ErrorRecord error;
  MessageRef reply;
  // The bus daemon's NameHasOwner answers with a D-Bus boolean, read into an int.
  int rc = sd().call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner", &error.e, &reply.m, "s",
                              bus_name.c_str());
  if (rc < 0) return bus_error(rc, error.e);
  int owned = 0;
  rc = sd().message_read(reply.m, "b", &owned);
  if (rc < 0) return errno_error(rc);
  return owned != 0;
}

}  // namespace vr_tunnel::linux::system_bus
