#include <cstdio>
#include <string_view>

#include "version_info.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "version") {
    std::printf("verrinvpnd %.*s\n", static_cast<int>(vr_core::kAppVersion.size()),
                vr_core::kAppVersion.data());
    return 0;
  }
  std::fprintf(stderr, "usage: verrinvpnd version\n");
  return 2;
}
