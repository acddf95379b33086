// Reading a service-style locations document (~5 MB) with the project's reader and with
// nlohmann::json::parse, in the same run.
#include "json/reader.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

// A deterministic list of locations, each with a handful of servers.
std::string make_locations(std::size_t target_bytes) {
  // A fixed nonzero seed gives the same document on every run; an xorshift state of zero would
  // stay zero forever.
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&] {
    // One xorshift step: three shift-and-XOR updates in order, joined by the comma operator, and
    // the new state is the next number.
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    return seed;
  };
  std::string out = "{\"locations\":[";
  // The check runs before each location, so the text passes target_bytes by at most one location.
  // The comma goes before every location but the first.
  for (int i = 0; out.size() < target_bytes; ++i) {
    if (i) out += ',';
    out += "{\"id\":\"loc-" + std::to_string(i) + "\",\"name\":\"Location " + std::to_string(i) +
           " \\u00e9t\\u00e9\",\"country\":\"ID\",\"city\":\"Jakarta Selatan\",\"premium\":" +
           (next() % 2 ? "true" : "false") + ",\"latitude\":-6." + std::to_string(next() % 100000) +
           ",\"longitude\":106." + std::to_string(next() % 100000) + ",\"tags\":[\"fast\",\"p2p\"],";
    out += "\"servers\":[";
    // next() % 6 is 0 to 5, so each location holds 3 to 8 servers.
    const int servers = 3 + static_cast<int>(next() % 6);
    for (int s = 0; s < servers; ++s) {
      if (s) out += ',';
      out += "{\"host\":\"sg" + std::to_string(i) + "-" + std::to_string(s) +
             ".vpn.example.net\",\"ip\":\"10." + std::to_string(next() % 256) + "." +
             std::to_string(next() % 256) + "." + std::to_string(next() % 256) +
             "\",\"load\":" + std::to_string(next() % 100) + ",\"capacity\":" +
             std::to_string(1000 + next() % 9000) + ",\"online\":" +
             (next() % 5 ? "true" : "false") + ",\"score\":" + std::to_string(next() % 1000) +
             "." + std::to_string(next() % 1000) + ",\"ports\":[[51820,\"udp\"],[443,\"tcp\"]]," +
             "\"protocols\":[\"wireguard\",\"ikev2\",\"openvpn\"],\"note\":null}";
    }
    out += "]}";
  }
  // Closes the array and ends with a string that holds escaped quotes.
  out += "],\"etag\":\"W/\\\"5f3a\\\"\"}";
  return out;
}

const std::string& document() {
  // Built once, on the first call, so later benchmarks reuse it. The first call comes before each
  // timing loop, so building it is never timed.
  static const std::string doc = make_locations(5 * 1024 * 1024);
  return doc;
}

void BM_ReadOurs(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto doc = vr_core::json::parse(text);
    if (!doc) state.SkipWithError(doc.error().to_string().c_str());
    benchmark::DoNotOptimize(doc->root().kind());
  }
  // Counting bytes lets the framework report bytes per second, which can be compared across both
  // readers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);

void BM_ReadNlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadNlohmann)->Unit(benchmark::kMillisecond);

// One IPC request line, the other common size.
constexpr std::string_view kLine =
    R"({"id":42,"cmd":"set_settings","patch":{"locale":"en","favorites":["sg-1","id-2"],)"
    R"("specific_server":null,"notify_updates":true}})";

// This one sets no byte count, so the report gives time per parse of the short line.
void BM_LineOurs(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = vr_core::json::parse(kLine);
    benchmark::DoNotOptimize(doc->root().kind());
  }
}
BENCHMARK(BM_LineOurs);

void BM_LineNlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(kLine);
    benchmark::DoNotOptimize(value.size());
  }
}
BENCHMARK(BM_LineNlohmann);

}  // namespace
