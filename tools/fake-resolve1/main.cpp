// vr-fake-resolve1 LOG [METHOD...]
//
// Owns org.freedesktop.resolve1 on the system bus and serves /org/freedesktop/resolve1 with the
// org.freedesktop.resolve1.Manager methods the daemon calls. Each call appends one line to LOG:
//   SENDER METHOD ARGS
// with the arguments written by type: numbers and booleans as text, strings bare, byte arrays
// as lower-case hex, arrays in [a,b], structs in (a,b), top-level arguments separated by blanks:
//   :1.7 SetLinkDNS 3 [(2,0a000001),(10,20010db8000000000000000000000053)]
// The methods named after LOG are answered with the error
// org.freedesktop.DBus.Error.AccessDenied "refused by the test"; the others with an empty
// reply. Prints "ready" once the name is owned; runs until killed.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string log_path;
std::vector<std::string> refused;

int render(sd_bus_message* m, std::string& out, const char* separator);

int render_one(sd_bus_message* m, char type, const char* contents, std::string& out) {
  switch (type) {
    case 'a': {
      if (std::strcmp(contents, "y") == 0) {
        const void* data = nullptr;
        size_t size = 0;
        const int r = sd_bus_message_read_array(m, 'y', &data, &size);
        if (r < 0) return r;
        char hex[3];
        for (size_t i = 0; i < size; ++i) {
          std::snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char*>(data)[i]);
          out += hex;
        }
        return 1;
      }
      [[fallthrough]];
    }
    case 'r': {
      const int r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      out += type == 'a' ? '[' : '(';
      const int inner = render(m, out, ",");
      if (inner < 0) return inner;
      out += type == 'a' ? ']' : ')';
      return sd_bus_message_exit_container(m);
    }
    case 'i': {
      int32_t v = 0;
      const int r = sd_bus_message_read_basic(m, type, &v);
      out += std::to_string(v);
      return r;
    }
    case 'u': {
      uint32_t v = 0;
      const int r = sd_bus_message_read_basic(m, type, &v);
      out += std::to_string(v);
      return r;
    }
    case 'b': {
      int v = 0;
      const int r = sd_bus_message_read_basic(m, type, &v);
      out += v ? "true" : "false";
      return r;
    }
    case 's': {
      const char* v = nullptr;
      const int r = sd_bus_message_read_basic(m, type, &v);
      if (r > 0) out += v;
      return r;
    }
    default:
      out += '?';
      return sd_bus_message_skip(m, nullptr);
  }
}

// Renders the rest of the current container; 0 at its end.
int render(sd_bus_message* m, std::string& out, const char* separator) {
  for (bool first = true;; first = false) {
    char type = 0;
    const char* contents = nullptr;
    const int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0) return r;
    if (!first) out += separator;
    const int done = render_one(m, type, contents, out);
    if (done < 0) return done;
  }
}

int on_call(sd_bus_message* m, void*, sd_bus_error* error) {
  const std::string member = sd_bus_message_get_member(m);
  std::string line = sd_bus_message_get_sender(m);
  line += ' ';
  line += member;
  std::string args;
  if (render(m, args, " ") < 0) args = "<unreadable>";
  if (!args.empty()) line += ' ' + args;
  line += '\n';
  if (FILE* log = std::fopen(log_path.c_str(), "ae")) {
    std::fputs(line.c_str(), log);
    std::fclose(log);
  }
  if (std::find(refused.begin(), refused.end(), member) != refused.end()) {
    return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "refused by the test");
  }
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", on_call, 0),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", on_call, 0),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", on_call, 0),
    SD_BUS_METHOD("SetLinkDNSSEC", "is", "", on_call, 0),
    SD_BUS_METHOD("FlushCaches", "", "", on_call, 0),
    SD_BUS_METHOD("RevertLink", "i", "", on_call, 0),
    SD_BUS_VTABLE_END,
};

int fail(const char* step, int r) {
  std::fprintf(stderr, "vr-fake-resolve1: %s: %s\n", step, std::strerror(-r));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vr-fake-resolve1 LOG [METHOD...]\n");
    return 2;
  }
  log_path = argv[1];
  refused.assign(argv + 2, argv + argc);

  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail("system bus", r);
  r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1",
                               "org.freedesktop.resolve1.Manager", kManager, nullptr);
  if (r < 0) return fail("object", r);
  r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
  if (r < 0) return fail("name", r);
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return fail("process", r);
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) return fail("wait", r);
  }
}
