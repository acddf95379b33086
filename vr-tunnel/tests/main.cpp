// The tunnel tests' own entry. openvpn, started by the OpenVPN tests, runs this binary (the
// daemon's /proc/self/exe there) as its up script, so it answers "hook-ovpn-up" as verrinvpnd does.
#include "linux/openvpn.hpp"

#include <gmock/gmock.h>

#include <string_view>

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "hook-ovpn-up") {
    return vr_tunnel::linux::openvpn::up_hook_main();
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
