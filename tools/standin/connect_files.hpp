// Connect answers that a test writes as files, so that an end-to-end test scripts what the
// service answers to each connect request of a running daemon (a good profile, a wrong peer key,
// a 409 "no_protocol") without rebuilding the stand-in.
//
//   vr-standin --connect-answers DIR
//
// DIR/1, DIR/2, ... answer the first, second, ... connect request; once the numbered files run
// out, the highest-numbered one repeats. The files are read at each request, so a test may write
// or change them while the daemon runs. A file holds the HTTP status on its first line and the
// JSON body after it:
//
//   200
//   {"protocol":"wireguard","server":{...},"profile":{...}}
//
// A request that excludes protocols ("exclude_protocols" in its body) is answered from the
// subfolder named after them, joined by "," in the request's order (DIR/wireguard,
// DIR/wireguard,openvpn), when that subfolder exists; it keeps its own count. Otherwise DIR
// answers. A folder without numbered files answers 500 with the error "no_answer_file".
#pragma once

#include "standin.hpp"

#include <filesystem>

namespace vr_test::standin {

Server::Handler connect_answers(std::filesystem::path dir);

}  // namespace vr_test::standin
