#include "resolv.hpp"

#include "text.hpp"

#include <algorithm>

namespace vr_tunnel::resolv {
namespace {

constexpr std::string_view kKeyword = "nameserver";

// The text up to the first white space (Unicode's set, as the line trimming uses).
std::string_view first_word(std::string_view s) {
  s = vr_core::text::trim_start(s);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (vr_core::text::space_length(s.substr(i)) > 0) return s.substr(0, i);
  }
  return s;
}

// The address a "nameserver" line names, if the line is one and its address is valid.
std::optional<IpAddr> nameserver_of(std::string_view line) {
  line = vr_core::text::trim(line);
  if (!line.starts_with(kKeyword)) return std::nullopt;
  const std::string_view word = first_word(line.substr(kKeyword.size()));
  if (word.empty()) return std::nullopt;
  return IpAddr::parse(word);
}

}  // namespace

std::vector<IpAddr> parse_nameservers(std::string_view text) {
  std::vector<IpAddr> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    const auto addr = nameserver_of(line);
    if (addr && std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
  }
  return out;
}

std::vector<IpAddr> public_resolvers() { return {*IpAddr::parse("1.1.1.1"), *IpAddr::parse("8.8.8.8")}; }

std::pair<std::vector<IpAddr>, bool> ipv4_or_fallback(std::vector<IpAddr> list) {
  std::erase_if(list, [](const IpAddr& a) { return !a.is_v4(); });
  if (!list.empty()) return {std::move(list), false};
  return {public_resolvers(), true};
}

}  // namespace vr_tunnel::resolv
