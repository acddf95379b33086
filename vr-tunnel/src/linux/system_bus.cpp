#include "linux/system_bus.hpp"

#include <systemd/sd-bus.h>

#include <cstring>
#include <utility>

namespace vr_tunnel::linux::system_bus {
namespace {

using vr_core::Error;
using vr_core::Result;

// Owns one reference of a message and one error record.
struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};
struct ErrorRecord {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorRecord() { sd_bus_error_free(&e); }
};

// The most telling text of a failure: the peer's message, else the error's name, else errno's.
Error bus_error(int rc, const sd_bus_error& e) {
  if (e.message != nullptr && *e.message != '\0') return Error(e.message);
  if (e.name != nullptr && *e.name != '\0') return Error(e.name);
  return Error(std::strerror(-rc));
}

Error errno_error(int rc) { return Error(std::strerror(-rc)); }

int append_one(sd_bus_message* m, std::int32_t v) { return sd_bus_message_append(m, "i", v); }
int append_one(sd_bus_message* m, bool v) { return sd_bus_message_append(m, "b", int{v}); }
int append_one(sd_bus_message* m, const std::string& v) {
  return sd_bus_message_append(m, "s", v.c_str());
}

int append_one(sd_bus_message* m, const std::vector<DnsRecord>& records) {
  int rc = sd_bus_message_open_container(m, 'a', "(iay)");
  for (const auto& r : records) {
    if (rc >= 0) rc = sd_bus_message_open_container(m, 'r', "iay");
    if (rc >= 0) rc = sd_bus_message_append(m, "i", r.family);
    if (rc >= 0) rc = sd_bus_message_append_array(m, 'y', r.address.data(), r.address.size());
    if (rc >= 0) rc = sd_bus_message_close_container(m);
  }
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

int append_one(sd_bus_message* m, const std::vector<DomainEntry>& entries) {
  int rc = sd_bus_message_open_container(m, 'a', "(sb)");
  for (const auto& d : entries) {
    if (rc >= 0) rc = sd_bus_message_append(m, "(sb)", d.domain.c_str(), int{d.routing_only});
  }
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

}  // namespace

Result<SystemBus> SystemBus::open() {
  sd_bus* bus = nullptr;
  const int rc = sd_bus_open_system(&bus);
  if (rc < 0) return errno_error(rc).context("system D-Bus");
  return SystemBus(bus);
}

SystemBus::SystemBus(SystemBus&& other) noexcept : bus_(std::exchange(other.bus_, nullptr)) {}

SystemBus::~SystemBus() { sd_bus_flush_close_unref(bus_); }

Result<void> SystemBus::call(const Object& object, std::string_view member,
                             const std::vector<Arg>& args) {
  const std::string destination(object.destination), path(object.path),
      interface(object.interface), name(member);
  MessageRef request;
  int rc = sd_bus_message_new_method_call(bus_, &request.m, destination.c_str(), path.c_str(),
                                          interface.c_str(), name.c_str());
  if (rc < 0) return errno_error(rc);
  for (const Arg& arg : args) {
    rc = std::visit([&](const auto& v) { return append_one(request.m, v); }, arg);
    if (rc < 0) return errno_error(rc);
  }
  ErrorRecord error;
  MessageRef reply;
  rc = sd_bus_call(bus_, request.m, 0, &error.e, &reply.m);
  if (rc < 0) return bus_error(rc, error.e);
  return {};
}

Result<bool> SystemBus::name_has_owner(std::string_view name) {
  const std::string bus_name(name);
  ErrorRecord error;
  MessageRef reply;
  int rc = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner", &error.e, &reply.m, "s",
                              bus_name.c_str());
  if (rc < 0) return bus_error(rc, error.e);
  int owned = 0;
  rc = sd_bus_message_read(reply.m, "b", &owned);
  if (rc < 0) return errno_error(rc);
  return owned != 0;
}

}  // namespace vr_tunnel::linux::system_bus
