/*
 * Answers connect requests from files in a folder that a test controls. The returned handler picks
 * a folder from the protocols the request excludes and bumps that folder's request count under a
 * lock. It then reads the status and body of the numbered file at or below that count. The counts
 * live in one table shared by every copy of the handler.
 */
#include "connect_files.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace vr_test::standin {
namespace {

namespace fs = std::filesystem;

// "wireguard,openvpn" for a body excluding those two; empty when it excludes none.
std::string excluded_of(const std::string& body) {
  // Parsing without exceptions turns a malformed body into a discarded value, which fails
  // is_object, so the request is answered from DIR.
  const auto request = nlohmann::json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("exclude_protocols")) return {};
  std::string joined;
  for (const auto& p : request["exclude_protocols"]) {
    if (!p.is_string()) continue;
    if (!joined.empty()) joined += ",";
    joined += p.get<std::string>();
  }
  return joined;
}

// The numbered file for the `n`-th request (1-based), or the highest-numbered one below it.
std::optional<fs::path> answer_file(const fs::path& folder, std::size_t n) {
  std::optional<fs::path> best;
  std::size_t best_number = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::size_t number = std::strtoull(name.c_str(), nullptr, 10);
    // Directory order is unspecified, so the highest number not above n wins wherever it appears:
    // with files 1, 2 and 3, request 5 gets 3 and request 2 gets 2.
    if (number == 0 || number > n || number < best_number) continue;
    best_number = number;
    best = entry.path();
  }
  return best;
}

Reply read_answer(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned status = 0;
  in >> status;
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto start = body.find_first_not_of("\r\n");
  // Skips the line breaks after the status, so "200\r\n{...}" gives the body "{...}"; a file
  // holding only a status answers with an empty body.
  return Reply::json(status, start == std::string::npos ? std::string() : body.substr(start));
}

}  // namespace

Server::Handler connect_answers(fs::path dir) {
  struct Counts {
    std::mutex mu;
    std::map<std::string, std::size_t> served;  // per folder
  };
  auto counts = std::make_shared<Counts>();
  return [dir = std::move(dir), counts](const Logged& request) {
    const std::string excluded = excluded_of(request.body);
    fs::path folder = dir;
    if (std::error_code ec; !excluded.empty() && fs::is_directory(dir / excluded, ec)) folder = dir / excluded;
    std::size_t n = 0;
    {
      std::lock_guard lock(counts->mu);
      // Each folder counts on its own, and every request counts, even one that then finds no file.
      n = ++counts->served[folder.string()];
    }
    const auto file = answer_file(folder, n);
    if (!file) {
      return Reply::json(500, R"({"error":"no_answer_file","message_id":"Tidak ada jawaban","message_en":"No answer file in )" +
                                  folder.string() + R"("})");
    }
    return read_answer(*file);
  };
}

}  // namespace vr_test::standin
