// The demo account: scripts a stand-in to answer every call of the service API as one signed-up
// customer with one active service would see it.
#pragma once

#include "standin.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vr_test::standin {

struct DemoAccount {
  std::string prefix = "/api/app/v1";  // the base URL's path
  std::string email = "demo@example.com";
  std::string code = "246810";         // the sign-in code verify accepts
  std::chrono::milliseconds heartbeat_delay{0};  // before every heartbeat answer
  // Answers to these paths (below the prefix, "/me") held back this long, any method; with a
  // switch, only those to requests read while that file exists.
  std::map<std::string, std::chrono::milliseconds> holds;
  std::optional<std::filesystem::path> hold_switch;
  // Connect answers from the files of this folder (connect_files.hpp) instead of the samples.
  std::optional<std::filesystem::path> connect_answers;
};

// Routes of the demo account under `account.prefix`. Calls that take the device token answer
// 401 without the demo token; a wrong code answers 400 "invalid_code". A connect is answered with
// a WireGuard profile for the first server of the location asked for, 404 "not_found" for a
// location the list does not hold.
void serve_demo(Server& server, const DemoAccount& account);

}  // namespace vr_test::standin
