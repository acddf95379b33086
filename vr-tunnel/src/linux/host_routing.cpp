#include "linux/host_routing.hpp"

#include "linux/net.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vr_tunnel::linux::host_routing {
namespace {

namespace asio = boost::asio;
using vr_core::profile::Cidr;
using vr_core::profile::IpAddr;
using Words = std::vector<std::string_view>;

std::string_view flag_of(Family family) { return family == Family::V4 ? "-4" : "-6"; }
unsigned bits_of(Family family) { return family == Family::V4 ? 32 : 128; }

std::optional<Cidr> prefix_of(Family family, std::string_view word) {
  if (word == "default") word = family == Family::V4 ? "0.0.0.0/0" : "::/0";
  auto cidr = Cidr::from_str(word);
  if (!cidr || (cidr->addr.family() != family)) return std::nullopt;
  return *cidr;
}

// A prefix with its host bits cleared, as bits that compare and split cheaply.
struct Bits {
  std::array<std::uint8_t, 16> bytes{};
  unsigned length = 0;

  bool bit(unsigned i) const { return bytes[i / 8] >> (7 - i % 8) & 1; }
  // Whether every address of `inner` lies in this prefix.
  bool holds(const Bits& inner) const {
    if (inner.length < length) return false;
    const unsigned whole = length / 8, rest = length % 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, inner.bytes.begin())) return false;
    const auto mask = std::uint8_t(0xff << (8 - rest));
    return rest == 0 || (bytes[whole] & mask) == (inner.bytes[whole] & mask);
  }
  Bits half(bool upper) const {
    Bits out = *this;
    if (upper) out.bytes[length / 8] |= std::uint8_t(0x80 >> (length % 8));
    ++out.length;
    return out;
  }
  friend bool operator==(const Bits&, const Bits&) = default;
};

Bits bits_of(const Cidr& cidr) {
  Bits out;
  const auto bytes = cidr.addr.bytes();
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  out.length = cidr.prefix;
  for (unsigned i = out.length; i < bytes.size() * 8; ++i) out.bytes[i / 8] &= std::uint8_t(~(0x80 >> (i % 8)));
  return out;
}

Cidr cidr_of(Family family, const Bits& bits) {
  std::string text;
  if (family == Family::V4) {
    text = fmt::format("{}.{}.{}.{}", bits.bytes[0], bits.bytes[1], bits.bytes[2], bits.bytes[3]);
  } else {
    std::vector<std::string> groups;
    for (std::size_t i = 0; i < 16; i += 2) groups.push_back(fmt::format("{:x}", bits.bytes[i] << 8 | bits.bytes[i + 1]));
    text = vr_core::text::join(groups, ":");
  }
  return *Cidr::from_str(fmt::format("{}/{}", text, bits.length));
}

// The ranges whose packets may always leave outside the tunnel, whatever route they take.
std::vector<Cidr> always_allowed(Family family, const Context& context) {
  static const std::array<std::string_view, 3> kV4{"127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4"};
  static const std::array<std::string_view, 3> kV6{"::1/128", "fe80::/10", "ff00::/8"};
  std::vector<Cidr> out;
  for (const auto text : family == Family::V4 ? kV4 : kV6) out.push_back(*Cidr::from_str(text));
  for (const auto& server : context.transport) {
    if (server.family() == family) out.push_back({server, std::uint8_t(bits_of(family))});
  }
  return out;
}

Rule::Match both(Rule::Match a, Rule::Match b) {
  if (a == Rule::Match::Never || b == Rule::Match::Never) return Rule::Match::Never;
  return a == Rule::Match::Maybe || b == Rule::Match::Maybe ? Rule::Match::Maybe : Rule::Match::Always;
}

// Whether a packet without a mark meets "fwmark VALUE[/MASK]".
Rule::Match fwmark_match(std::string_view word) {
  const auto slash = word.find('/');
  const auto value = std::stoull(std::string(word.substr(0, slash)), nullptr, 0);
  const auto mask = slash == std::string_view::npos ? ~0ull : std::stoull(std::string(word.substr(slash + 1)), nullptr, 0);
  return (value & mask) == 0 ? Rule::Match::Always : Rule::Match::Never;
}

std::optional<Rule> rule_of(Family family, const Words& w) {
  if (w.empty() || w.front().empty() || w.front().back() != ':') return std::nullopt;
  auto priority = vr_core::text::parse_decimal<std::uint32_t>(w.front().substr(0, w.front().size() - 1));
  if (!priority) return std::nullopt;
  Rule rule{.family = family, .priority = *priority, .action = Rule::Action::Other};
  // Selectors that the socket or the packet decide: a host packet may meet them or not.
  static const std::array<std::string_view, 9> kMaybe{"oif", "ipproto", "sport", "dport", "uidrange",
                                                      "tos", "dsfield", "realms", "tun_id"};
  static const std::array<std::string_view, 3> kSkipped{"proto", "suppress_ifgroup", "goto"};
  for (std::size_t i = 1; i < w.size(); ++i) {
    const auto word = w[i];
    const auto next = i + 1 < w.size() ? w[i + 1] : std::string_view{};
    const auto take = [&] { ++i; return next; };
    if (word == "not") {
      rule.inverted = true;
    } else if (word == "from") {
      if (take() != "all") rule.selectors = both(rule.selectors, Rule::Match::Maybe);
    } else if (word == "to") {
      if (take() == "all") continue;
      rule.to = prefix_of(family, next);
      if (!rule.to) rule.selectors = both(rule.selectors, Rule::Match::Maybe);
    } else if (word == "fwmark") {
      try {
        rule.selectors = both(rule.selectors, fwmark_match(take()));
      } catch (const std::exception&) {
        rule.selectors = both(rule.selectors, Rule::Match::Maybe);
      }
    } else if (word == "iif") {
      // The host's own packets come in by the loopback device and by no other.
      rule.selectors = both(rule.selectors, take() == "lo" ? Rule::Match::Always : Rule::Match::Never);
    } else if (word == "l3mdev" || std::find(kMaybe.begin(), kMaybe.end(), word) != kMaybe.end()) {
      if (word != "l3mdev") take();
      rule.selectors = both(rule.selectors, Rule::Match::Maybe);
    } else if (word == "lookup" || word == "table") {
      rule.action = Rule::Action::Lookup;
      rule.table = std::string(take());
    } else if (word == "unreachable") {
      rule.action = Rule::Action::Unreachable;
    } else if (word == "blackhole") {
      rule.action = Rule::Action::Blackhole;
    } else if (word == "prohibit") {
      rule.action = Rule::Action::Prohibit;
    } else if (word == "suppress_prefixlength") {
      const auto length = vr_core::text::parse_decimal<std::uint8_t>(take());
      if (length) rule.suppress_prefixlength = *length;
    } else if (std::find(kSkipped.begin(), kSkipped.end(), word) != kSkipped.end()) {
      take();
    }
  }
  return rule;
}

bool is_route_type(std::string_view word) {
  static const std::array<std::string_view, 10> kTypes{"unicast", "local", "broadcast", "multicast", "anycast",
                                                       "unreachable", "blackhole", "prohibit", "throw", "nat"};
  return std::find(kTypes.begin(), kTypes.end(), word) != kTypes.end();
}

// The gateway after "via", which IPv4 routes over an IPv6 gateway print as "via inet6 ADDR".
std::string gateway_of(const Words& w) {
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] != "via") continue;
    const bool named = (w[i + 1] == "inet" || w[i + 1] == "inet6") && i + 2 < w.size();
    return std::string(w[i + (named ? 2 : 1)]);
  }
  return {};
}

std::optional<Hop> hop_of(const Words& w) {
  Hop hop{std::string(vr_core::text::word_after(w, "dev")), gateway_of(w)};
  if (hop.dev.empty() && hop.via.empty()) return std::nullopt;
  return hop;
}

std::optional<Route> route_of(Family family, Words w) {
  std::string type = "unicast";
  if (!w.empty() && is_route_type(w.front())) {
    type = std::string(w.front());
    w.erase(w.begin());
  }
  if (w.empty()) return std::nullopt;
  auto destination = prefix_of(family, w.front());
  if (!destination) return std::nullopt;
  Route route{.family = family, .type = std::move(type), .destination = *destination};
  using vr_core::text::word_after;
  if (const auto table = word_after(w, "table"); !table.empty()) route.table = std::string(table);
  if (const auto metric = vr_core::text::parse_decimal<std::uint32_t>(word_after(w, "metric"))) route.metric = *metric;
  route.proto = std::string(word_after(w, "proto"));
  const bool blocks = route.type == "unreachable" || route.type == "blackhole" || route.type == "prohibit" ||
                      route.type == "throw";
  if (auto hop = hop_of(w); hop && !blocks) route.hops.push_back(std::move(*hop));
  return route;
}

// The judgement of one family; every region it looks at is one within which no prefix that
// decides anything (a route's, a rule's `to`, an always-allowed range) starts or ends.
class Judge {
 public:
  Judge(Family family, const State& now, const Context& context)
      : family_(family), context_(context), allowed_(always_allowed(family, context)) {
    for (const auto& rule : now.rules) {
      if (rule.family == family) rules_.push_back(&rule);
    }
    std::stable_sort(rules_.begin(), rules_.end(), [](const Rule* a, const Rule* b) { return a->priority < b->priority; });
    for (const auto& route : now.routes) {
      if (route.family == family) routes_.push_back({&route, bits_of(route.destination)});
    }
    for (const auto& route : routes_) edges_.push_back(route.destination);
    for (const auto* rule : rules_) {
      if (rule->to) edges_.push_back(bits_of(*rule->to));
    }
    for (const auto& range : allowed_) {
      allowed_bits_.push_back(bits_of(range));
      edges_.push_back(allowed_bits_.back());
    }
  }

  std::vector<Cidr> leaks() {
    const auto judged = judge(Bits{}, edges_);
    std::vector<Cidr> out;
    for (const auto& bits : leaks_of(judged, Bits{})) out.push_back(cidr_of(family_, bits));
    return out;
  }

 private:
  enum class Verdict { Clean, Leak, Either, Mixed };  // Either: may leave wherever it goes
  struct Judged {
    Verdict verdict;
    std::vector<Bits> leaks;  // when Mixed
  };

  static std::vector<Bits> leaks_of(const Judged& judged, const Bits& region) {
    if (judged.verdict == Verdict::Leak) return {region};
    return judged.verdict == Verdict::Mixed ? judged.leaks : std::vector<Bits>{};
  }

  // `inside`: the edges within `region` (the region's own may be among them).
  Judged judge(const Bits& region, const std::vector<Bits>& inside) {
    std::vector<Bits> lower, upper;
    for (const auto& edge : inside) {
      if (edge.length <= region.length) continue;
      (edge.bit(region.length) ? upper : lower).push_back(edge);
    }
    if (lower.empty() && upper.empty()) return {verdict_of(region), {}};
    const auto low_half = region.half(false), high_half = region.half(true);
    auto low = judge(low_half, lower), high = judge(high_half, upper);
    const auto is = [&](Verdict v) {
      return (low.verdict == v || low.verdict == Verdict::Either) && (high.verdict == v || high.verdict == Verdict::Either);
    };
    if (low.verdict == Verdict::Either && high.verdict == Verdict::Either) return {Verdict::Either, {}};
    if (is(Verdict::Leak)) return {Verdict::Leak, {}};
    if (is(Verdict::Clean)) return {Verdict::Clean, {}};
    auto leaks = leaks_of(low, low_half);
    for (auto& bits : leaks_of(high, high_half)) leaks.push_back(bits);
    return {Verdict::Mixed, std::move(leaks)};
  }

  Verdict verdict_of(const Bits& region) const {
    for (const auto& range : allowed_bits_) {
      if (range.holds(region)) return Verdict::Either;
    }
    bool leak = false;
    for (const auto* rule : rules_) {
      const auto match = match_of(*rule, region);
      if (match == Rule::Match::Never) continue;
      std::optional<bool> leaves;  // whether the rule's decision is a leak; none: no decision
      switch (rule->action) {
        case Rule::Action::Unreachable:
        case Rule::Action::Blackhole:
        case Rule::Action::Prohibit:
          leaves = false;
          break;
        case Rule::Action::Lookup:
          if (const auto* route = chosen(rule->table, region);
              route && !(rule->suppress_prefixlength && route->destination.prefix <= *rule->suppress_prefixlength)) {
            leaves = leaks_by(*route);
          }
          break;
        case Rule::Action::Other:
          break;
      }
      if (!leaves) continue;
      leak = leak || *leaves;
      if (match == Rule::Match::Always) break;
    }
    return leak ? Verdict::Leak : Verdict::Clean;  // no route at all: unreachable
  }

  static Rule::Match match_of(const Rule& rule, const Bits& region) {
    auto match = rule.to && !bits_of(*rule.to).holds(region) ? Rule::Match::Never : rule.selectors;
    if (rule.inverted && match != Rule::Match::Maybe) {
      match = match == Rule::Match::Always ? Rule::Match::Never : Rule::Match::Always;
    }
    return match;
  }

  // The route of `table` the kernel takes for `region`: the longest prefix, the lowest metric,
  // the first printed. None when the table has none, or when a `throw` route ends the lookup.
  const Route* chosen(const std::string& table, const Bits& region) const {
    const Route* best = nullptr;
    for (const auto& [route, destination] : routes_) {
      if (route->table != table || !destination.holds(region)) continue;
      if (!best || route->destination.prefix > best->destination.prefix ||
          (route->destination.prefix == best->destination.prefix && route->metric < best->metric)) {
        best = route;
      }
    }
    return best && best->type == "throw" ? nullptr : best;
  }

  bool leaks_by(const Route& route) const {
    if (route.type != "unicast" || context_.tunnel_tables.contains(route.table)) return false;
    const bool host_had = route.destination.prefix > 0 &&
                          std::find(context_.before.begin(), context_.before.end(), route) != context_.before.end();
    return std::any_of(route.hops.begin(), route.hops.end(), [&](const Hop& hop) {
      if (hop.dev == "lo" || context_.tunnel_devices.contains(hop.dev)) return false;
      const bool own_subnet = hop.via.empty() && route.proto == "kernel";
      return !own_subnet && !host_had;
    });
  }

  Family family_;
  const Context& context_;
  std::vector<Cidr> allowed_;
  std::vector<Bits> allowed_bits_;
  std::vector<const Rule*> rules_;
  struct Routed {
    const Route* route;
    Bits destination;
  };
  std::vector<Routed> routes_;
  std::vector<Bits> edges_;
};

asio::awaitable<vr_core::Result<std::string>> show(Family family, std::vector<std::string> what) {
  what.insert(what.begin(), std::string(flag_of(family)));
  auto shown = co_await net::ip(std::move(what));
  if (!shown) co_return std::move(shown).error().context("reading the host's routing");
  co_return shown;
}

}  // namespace

std::vector<Rule> parse_rules(Family family, std::string_view show) {
  std::vector<Rule> out;
  for (const auto line : vr_core::text::lines(show)) {
    if (auto rule = rule_of(family, vr_core::text::words(line))) out.push_back(std::move(*rule));
  }
  return out;
}

std::vector<Route> parse_routes(Family family, std::string_view show) {
  std::vector<Route> out;
  bool last_read = false;  // whether the line before was read as a route, whose hops follow
  for (const auto line : vr_core::text::lines(show)) {
    const auto words = vr_core::text::words(line);
    if (!words.empty() && words.front() == "nexthop" && line.front() != 'n') {
      if (!last_read) continue;
      if (auto hop = hop_of(words)) out.back().hops.push_back(std::move(*hop));
      continue;
    }
    auto route = route_of(family, words);
    last_read = route.has_value();
    if (route) out.push_back(std::move(*route));
  }
  return out;
}

asio::awaitable<vr_core::Result<State>> read() {
  static constexpr std::array<Family, 2> kFamilies{Family::V4, Family::V6};
  State state;
  for (const auto family : kFamilies) {
    if (family == Family::V6 && !net::host_has_ipv6()) break;
    std::vector<std::string> rule_show{"rule", "show"}, route_show{"route", "show", "table", "all"};
    auto rules = co_await show(family, std::move(rule_show));
    if (!rules) co_return std::move(rules).error();
    auto routes = co_await show(family, std::move(route_show));
    if (!routes) co_return std::move(routes).error();
    for (auto& rule : parse_rules(family, *rules)) state.rules.push_back(std::move(rule));
    for (auto& route : parse_routes(family, *routes)) state.routes.push_back(std::move(route));
  }
  co_return state;
}

Leaks leaks(const State& now, const Context& context) {
  return {Judge(Family::V4, now, context).leaks(), Judge(Family::V6, now, context).leaks()};
}

std::string listed(const std::vector<Cidr>& prefixes) {
  constexpr std::size_t kShown = 8;
  std::vector<std::string> shown;
  for (std::size_t i = 0; i < prefixes.size() && i < kShown; ++i) shown.push_back(prefixes[i].to_string());
  auto out = vr_core::text::join(shown, ", ");
  if (prefixes.size() > kShown) out += fmt::format(" and {} more", prefixes.size() - kShown);
  return out;
}

std::optional<std::string> describe(const Leaks& leaks) {
  if (!leaks.ipv4.empty()) return "IPv4 leaves outside the tunnel: " + listed(leaks.ipv4);
  if (!leaks.ipv6.empty()) return "IPv6 leaves outside the tunnel: " + listed(leaks.ipv6);
  return std::nullopt;
}

}  // namespace vr_tunnel::linux::host_routing
