#include "linux/host_routing.hpp"

#include "async/blocking.hpp"
#include "linux/net.hpp"
#include "linux/routing_dump.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

namespace vr_tunnel::linux::host_routing {
namespace {

namespace asio = boost::asio;
using vr_core::profile::Cidr;
using vr_core::profile::IpAddr;
using Type = Route::Type;

unsigned bits_of(Family family) { return family == Family::V4 ? 32 : 128; }

// A prefix with its host bits cleared, as bits that compare and split cheaply: an address's
// first and last 64 bits (IPv4 in the first 32).
struct Bits {
  std::uint64_t high = 0, low = 0;
  unsigned length = 0;

  // The first `n` (0 to 64) bits of a word.
  static std::uint64_t mask(unsigned n) { return n == 0 ? 0 : ~std::uint64_t{0} << (64 - n); }
  static unsigned in_high(unsigned n) { return std::min(n, 64u); }
  static unsigned in_low(unsigned n) { return n > 64 ? n - 64 : 0; }

  bool bit(unsigned i) const { return (i < 64 ? high >> (63 - i) : low >> (127 - i)) & 1; }
  // Whether every address of `inner` lies in this prefix.
  bool holds(const Bits& inner) const {
    return inner.length >= length && ((high ^ inner.high) & mask(in_high(length))) == 0 &&
           ((low ^ inner.low) & mask(in_low(length))) == 0;
  }
  Bits half(bool upper) const {
    Bits out = *this;
    if (upper) (length < 64 ? out.high : out.low) |= std::uint64_t{1} << (63 - length % 64);
    ++out.length;
    return out;
  }
  // Address order, a prefix before the prefixes inside it.
  friend bool operator<(const Bits& a, const Bits& b) {
    if (a.high != b.high) return a.high < b.high;
    return a.low != b.low ? a.low < b.low : a.length < b.length;
  }
  friend bool operator==(const Bits&, const Bits&) = default;
};

Bits bits_of(const IpAddr& addr, unsigned length) {
  std::array<std::uint8_t, 16> bytes{};
  std::ranges::copy(addr.bytes(), bytes.begin());
  Bits out;
  for (std::size_t i = 0; i < 8; ++i) {
    out.high = out.high << 8 | bytes[i];
    out.low = out.low << 8 | bytes[8 + i];
  }
  out.length = length;
  out.high &= Bits::mask(Bits::in_high(length));
  out.low &= Bits::mask(Bits::in_low(length));
  return out;
}

Bits bits_of(const Cidr& cidr) { return bits_of(cidr.addr, cidr.prefix); }

Cidr cidr_of(Family family, const Bits& bits) {
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[i] = std::uint8_t(bits.high >> (56 - 8 * i));
    bytes[8 + i] = std::uint8_t(bits.low >> (56 - 8 * i));
  }
  const auto addr = IpAddr::from_bytes(std::span(bytes).first(family == Family::V4 ? 4 : 16));
  return {*addr, std::uint8_t(bits.length)};
}

// The ranges whose packets may always leave outside the tunnel, whatever route they take.
std::vector<Bits> always_allowed(Family family, const Context& context) {
  static const std::array<std::string_view, 3> kV4{"127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4"};
  static const std::array<std::string_view, 3> kV6{"::1/128", "fe80::/10", "ff00::/8"};
  std::vector<Bits> out;
  for (const auto text : family == Family::V4 ? kV4 : kV6) out.push_back(bits_of(*Cidr::from_str(text)));
  for (const auto& server : context.transport) {
    if (server.family() == family) out.push_back(bits_of(server, bits_of(family)));
  }
  return out;
}

bool rejects(Type type) { return type == Type::Unreachable || type == Type::Blackhole || type == Type::Prohibit; }

std::string_view type_name(Type type) {
  static constexpr std::array<std::string_view, 10> kNames{"unicast",     "local",   "broadcast", "anycast", "multicast",
                                                           "blackhole",   "unreachable", "prohibit", "throw", "other"};
  return kNames[std::size_t(type)];
}

Rule::Match both(Rule::Match a, Rule::Match b) {
  if (a == Rule::Match::Never || b == Rule::Match::Never) return Rule::Match::Never;
  return a == Rule::Match::Maybe || b == Rule::Match::Maybe ? Rule::Match::Maybe : Rule::Match::Always;
}

// The judgement of one family. The space is cut along every prefix that decides anything (a
// route's, a rule's `to`, an always-allowed range), and walked as the trie of those prefixes;
// on the way down each table keeps the routes of the prefixes that hold the current region, most
// specific on top, so that a region's lookup reads only the routes the kernel would consider.
class Judge {
 public:
  Judge(Family family, const State& now, const Context& context)
      : family_(family), context_(context), allowed_(always_allowed(family, context)) {
    for (const auto& link : now.links) links_.emplace(link.name, &link);
    routes_.reserve(std::size_t(std::count_if(now.routes.begin(), now.routes.end(),
                                              [&](const Route& route) { return route.family == family; })));
    for (const auto& route : now.routes) {
      if (route.family != family) continue;
      const auto [slot, fresh] = slots_.try_emplace(route.table, slots_.size());
      if (fresh) stacks_.emplace_back();
      routes_.push_back(entry_of(route, slot->second));
    }
    // A prefix's routes of one table in the kernel's order: tos first (highest first), then metric.
    std::stable_sort(routes_.begin(), routes_.end(), [](const Entry& a, const Entry& b) {
      if (!(a.destination == b.destination)) return a.destination < b.destination;
      if (a.slot != b.slot) return a.slot < b.slot;
      if (a.route->tos != b.route->tos) return a.route->tos > b.route->tos;
      return a.route->metric < b.route->metric;
    });
    pardon_routes_of_before();
    prepare_rules(now);
    prepare_edges();
  }

  std::vector<Cidr> leaks() {
    std::vector<Bits> found;
    if (descend(Bits{}, 0, edges_.size(), found) == Verdict::Leak) found = {Bits{}};
    std::sort(found.begin(), found.end());
    std::vector<Cidr> out;
    for (const auto& bits : found) out.push_back(cidr_of(family_, bits));
    return out;
  }

  std::set<std::string> exits(const IpAddr& destination) {
    const auto address = bits_of(destination, bits_of(family_));
    std::vector<std::size_t> entered;
    for (std::size_t i = 0; i < edges_.size(); ++i) {
      if (edges_[i].bits.holds(address)) {  // in order: the shorter prefix first
        enter(edges_[i]);
        entered.push_back(i);
      }
    }
    std::set<std::string> out;
    walk(address, [&](const Entry* entry) {
      if (!entry || rejects(entry->route->type)) {
        out.insert("drop");
      } else if (entry->route->type == Type::Local || entry->route->type == Type::Anycast) {
        out.insert("local");
      } else {
        for (const auto& hop : entry->route->hops) {
          if (!hop.dead) out.insert(fmt::format("{} {}", type_name(entry->route->type), hop.dev));
        }
      }
      return false;
    });
    for (auto i = entered.rbegin(); i != entered.rend(); ++i) leave(edges_[*i]);
    return out;
  }

 private:
  enum class Verdict { Clean, Leak, Either, Mixed };  // Either: may leave wherever it goes

  struct Entry {
    const Route* route;
    Bits destination;
    std::size_t slot;
    bool live;      // has a hop that is not dead, or needs none
    bool passable;  // the kernel may pass over it to the next route
    bool leaks;     // a decision by it sends the packet outside the tunnel
  };
  struct Group {
    std::size_t begin, end;  // in routes_
  };
  struct Edge {
    Bits bits;
    std::size_t begin = 0, end = 0;  // its routes in routes_
    bool allowed = false;            // an always-allowed range
  };
  struct Prepared {
    const Rule* rule;
    std::optional<Bits> to;
    Rule::Match selectors;
    std::size_t next;                // where a goto goes
    std::vector<std::size_t> slots;  // the tables a lookup reads
  };

  const Link& link(const std::string& name) const {
    static const Link kUnknown;
    const auto found = links_.find(name);
    return found == links_.end() ? kUnknown : *found->second;
  }

  Entry entry_of(const Route& route, std::size_t slot) const {
    Entry entry{&route, bits_of(route.destination), slot, true, route.from_source || route.tos != 0, false};
    if (rejects(route.type) || route.type == Type::Throw) return entry;
    entry.live = std::any_of(route.hops.begin(), route.hops.end(), [](const Hop& hop) { return !hop.dead; });
    // An IPv6 gateway that does not answer is passed over, on a link that can find that out.
    const bool all_may_fail = std::all_of(route.hops.begin(), route.hops.end(), [&](const Hop& hop) {
      return hop.dead || (hop.via && link(hop.dev).resolves_neighbours);
    });
    if (family_ == Family::V6 && !route.hops.empty() && all_may_fail) entry.passable = true;
    entry.leaks = leaks_by(route);
    return entry;
  }

  // Whether a decision by `route` would send a packet outside the tunnel, the host's routes of
  // before aside (pardon_routes_of_before).
  bool leaks_by(const Route& route) const {
    if (route.type != Type::Unicast || context_.tunnel_tables.contains(route.table)) return false;
    return std::any_of(route.hops.begin(), route.hops.end(), [&](const Hop& hop) {
      if (hop.dead || hop.dev == "lo" || context_.tunnel_devices.contains(hop.dev)) return false;
      constexpr std::uint8_t kKernel = 2;  // RTPROT_KERNEL: a link's own subnet
      return !(!hop.via && route.proto == kKernel);
    });
  }

  // A specific route of the host's before the connect never leaks. Both lists are walked in
  // prefix order side by side, so the cost is that of sorting them.
  void pardon_routes_of_before() {
    std::vector<std::pair<Bits, const Route*>> before;
    for (const auto& route : context_.before) {
      if (route.family == family_ && route.destination.prefix > 0) before.emplace_back(bits_of(route.destination), &route);
    }
    std::sort(before.begin(), before.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto at = before.begin();
    for (auto& entry : routes_) {
      if (!entry.leaks) continue;
      while (at != before.end() && at->first < entry.destination) ++at;
      for (auto same = at; same != before.end() && same->first == entry.destination; ++same) {
        if (*same->second == *entry.route) {
          entry.leaks = false;
          break;
        }
      }
    }
  }

  void prepare_rules(const State& now) {
    std::vector<const Rule*> rules;
    for (const auto& rule : now.rules) {
      if (rule.family == family_) rules.push_back(&rule);
    }
    std::stable_sort(rules.begin(), rules.end(), [](const Rule* a, const Rule* b) { return a->priority < b->priority; });
    std::vector<std::size_t> vrf_slots;
    for (const auto& link : now.links) {
      if (!link.vrf_table) continue;
      if (const auto slot = slots_.find(*link.vrf_table); slot != slots_.end()) vrf_slots.push_back(slot->second);
    }
    const bool has_vrf = std::any_of(now.links.begin(), now.links.end(), [](const Link& l) { return l.vrf_table.has_value(); });
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const Rule& rule = *rules[i];
      Prepared prepared{&rule, std::nullopt, rule.selectors, i + 1, {}};
      if (rule.to) prepared.to = bits_of(*rule.to);
      // A host packet meets an l3mdev rule only when its socket is bound into a VRF.
      if (rule.l3mdev) prepared.selectors = both(prepared.selectors, has_vrf ? Rule::Match::Maybe : Rule::Match::Never);
      if (rule.action == Rule::Action::Goto) {
        const auto target = std::lower_bound(rules.begin(), rules.end(), rule.target,
                                             [](const Rule* r, std::uint32_t p) { return r->priority < p; });
        if (target != rules.end() && (*target)->priority == rule.target && std::size_t(target - rules.begin()) > i) {
          prepared.next = std::size_t(target - rules.begin());
        }
      }
      if (rule.action == Rule::Action::Lookup) {
        if (rule.l3mdev) {
          prepared.slots = vrf_slots;
        } else if (const auto slot = slots_.find(rule.table); slot != slots_.end()) {
          prepared.slots.push_back(slot->second);
        }
      }
      rules_.push_back(std::move(prepared));
    }
    reach_.resize(rules_.size() + 1);
  }

  void prepare_edges() {
    std::vector<Edge> edges;
    edges.reserve(routes_.size() + rules_.size() + allowed_.size());
    for (std::size_t i = 0; i < routes_.size();) {
      std::size_t j = i;
      while (j < routes_.size() && routes_[j].destination == routes_[i].destination) ++j;
      edges.push_back({routes_[i].destination, i, j});
      i = j;
    }
    for (const auto& rule : rules_) {
      if (rule.to) edges.push_back({*rule.to});
    }
    for (const auto& range : allowed_) edges.push_back({range, 0, 0, true});
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.bits < b.bits; });
    edges_.reserve(edges.size());
    for (auto& edge : edges) {
      if (!edges_.empty() && edges_.back().bits == edge.bits) {
        auto& same = edges_.back();
        if (edge.end > edge.begin) {
          same.begin = edge.begin;
          same.end = edge.end;
        }
        same.allowed = same.allowed || edge.allowed;
      } else {
        edges_.push_back(edge);
      }
    }
  }

  // The routes of `edge` join their tables' stacks, most specific on top.
  void enter(const Edge& edge) {
    for (std::size_t i = edge.begin; i < edge.end;) {
      std::size_t j = i;
      while (j < edge.end && routes_[j].slot == routes_[i].slot) ++j;
      stacks_[routes_[i].slot].push_back({i, j});
      i = j;
    }
    ++version_;
  }
  void leave(const Edge& edge) {
    for (std::size_t i = edge.begin; i < edge.end;) {
      std::size_t j = i;
      while (j < edge.end && routes_[j].slot == routes_[i].slot) ++j;
      stacks_[routes_[i].slot].pop_back();
      i = j;
    }
    ++version_;
  }

  // `region` holds the edges [lo, hi); the leaks of a Mixed one are added to `found`. The walk
  // reaches an always-allowed range at its own edge before anything inside it, and stops there.
  Verdict descend(const Bits& region, std::size_t lo, std::size_t hi, std::vector<Bits>& found) {
    const bool own = lo < hi && edges_[lo].bits.length == region.length;
    if (own && edges_[lo].allowed) return Verdict::Either;
    if (own) enter(edges_[lo]);
    const std::size_t first = own ? lo + 1 : lo;
    Verdict verdict;
    if (first == hi) {
      verdict = leaf(region);
    } else {
      // The edges in the lower half come first. Most regions hold a single chain of prefixes, all
      // in one half, which the first and the last edge tell without a search.
      const auto upper = [&](const Edge& e) { return e.bits.bit(region.length); };
      std::size_t mid = first;
      if (!upper(edges_[first])) {
        mid = !upper(edges_[hi - 1]) ? hi
                                     : std::size_t(std::partition_point(edges_.begin() + long(first) + 1,
                                                                        edges_.begin() + long(hi) - 1,
                                                                        [&](const Edge& e) { return !upper(e); }) -
                                                   edges_.begin());
      }
      const auto low_half = region.half(false), high_half = region.half(true);
      const auto low = first == mid ? leaf(low_half) : descend(low_half, first, mid, found);
      const auto high = mid == hi ? leaf(high_half) : descend(high_half, mid, hi, found);
      verdict = merged(low, high);
      if (verdict == Verdict::Mixed) {
        if (low == Verdict::Leak) found.push_back(low_half);
        if (high == Verdict::Leak) found.push_back(high_half);
      }
    }
    if (own) leave(edges_[lo]);
    return verdict;
  }

  static Verdict merged(Verdict low, Verdict high) {
    const auto is = [&](Verdict v) {
      return (low == v || low == Verdict::Either) && (high == v || high == Verdict::Either);
    };
    if (low == Verdict::Either && high == Verdict::Either) return Verdict::Either;
    if (is(Verdict::Leak)) return Verdict::Leak;
    if (is(Verdict::Clean)) return Verdict::Clean;
    return Verdict::Mixed;
  }

  // A region in which nothing starts or ends: between two changes of the stacks every such
  // region is judged alike.
  Verdict leaf(const Bits& region) {
    if (cached_version_ == version_) return cached_;
    bool leak = false;
    walk(region, [&](const Entry* entry) { return leak = entry && entry->leaks; });
    cached_version_ = version_;
    cached_ = leak ? Verdict::Leak : Verdict::Clean;
    return cached_;
  }

  Rule::Match match_of(const Prepared& rule, const Bits& region) const {
    auto match = rule.to && !rule.to->holds(region) ? Rule::Match::Never : rule.selectors;
    if (rule.rule->inverted && match != Rule::Match::Maybe) {
      match = match == Rule::Match::Always ? Rule::Match::Never : Rule::Match::Always;
    }
    return match;
  }

  // Calls `decide(entry)` for every route that may decide where a packet into `region` goes,
  // and `decide(nullptr)` when a rule or the lack of any route may drop it; stops as soon as
  // `decide` returns true. Rules only jump forward, so one pass in order finds every rule a
  // packet may reach.
  template <class Decide>
  void walk(const Bits& region, Decide&& decide) {
    std::fill(reach_.begin(), reach_.end(), false);
    reach_[0] = true;
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (!reach_[i]) continue;
      const auto& rule = rules_[i];
      const auto match = match_of(rule, region);
      if (match != Rule::Match::Always) reach_[i + 1] = true;
      if (match == Rule::Match::Never) continue;
      switch (rule.rule->action) {
        case Rule::Action::Goto:
          reach_[rule.next] = true;
          break;
        case Rule::Action::Nop:
          reach_[i + 1] = true;
          break;
        case Rule::Action::Unreachable:
        case Rule::Action::Blackhole:
        case Rule::Action::Prohibit:
          if (decide(nullptr)) return;
          break;
        case Rule::Action::Lookup: {
          bool stop = false, passes = rule.slots.empty();
          for (const auto slot : rule.slots) {
            const bool none = lookup(slot, [&](const Entry& entry) {
              if (stop) return;
              const auto suppressed = suppressed_by(*rule.rule, entry);
              if (suppressed != Rule::Match::Always) stop = decide(&entry);
              if (suppressed != Rule::Match::Never) passes = true;
            });
            if (none) passes = true;
          }
          if (stop) return;
          if (passes) reach_[i + 1] = true;
          break;
        }
      }
    }
    if (reach_.back()) decide(nullptr);
  }

  // Whether `rule` sets aside the result `entry` (a throw route always goes on).
  Rule::Match suppressed_by(const Rule& rule, const Entry& entry) const {
    const Route& route = *entry.route;
    if (route.type == Type::Throw) return Rule::Match::Always;
    if (rejects(route.type)) return Rule::Match::Never;  // an error, which the kernel never suppresses
    if (rule.suppress_prefixlength && route.destination.prefix <= *rule.suppress_prefixlength) return Rule::Match::Always;
    if (!rule.suppress_ifgroup || route.hops.empty()) return Rule::Match::Never;
    const auto in_group = [&](const Hop& hop) { return link(hop.dev).group == *rule.suppress_ifgroup; };
    // IPv4 judges the route by its first hop's device, IPv6 by the device of the hop it took.
    if (family_ == Family::V4) return in_group(route.hops.front()) ? Rule::Match::Always : Rule::Match::Never;
    std::size_t live = 0, grouped = 0;
    for (const auto& hop : route.hops) {
      if (hop.dead) continue;
      ++live;
      grouped += in_group(hop);
    }
    if (grouped == 0) return Rule::Match::Never;
    return grouped == live ? Rule::Match::Always : Rule::Match::Maybe;
  }

  // Calls `take(entry)` for every route of table `slot` that the kernel may choose for the
  // current region; returns whether it may find none.
  template <class Take>
  bool lookup(std::size_t slot, Take&& take) const {
    const auto& stack = stacks_[slot];
    for (auto group = stack.rbegin(); group != stack.rend(); ++group) {
      if (family_ == Family::V4 ? choose4(*group, take) : choose6(*group, take)) return false;
    }
    return true;
  }

  // IPv4 takes the first route of the prefix that fits; returns whether one surely did.
  template <class Take>
  bool choose4(const Group& group, Take& take) const {
    for (std::size_t i = group.begin; i < group.end; ++i) {
      const Entry& entry = routes_[i];
      if (!entry.live) continue;
      take(entry);
      if (entry.passable) continue;
      // For a default route the kernel may take any of the table's default routes by a gateway
      // instead, passing over those whose gateway seems dead.
      if (entry.destination.length == 0 && entry.route->type == Type::Unicast) {
        for (std::size_t j = group.begin; j < group.end; ++j) {
          if (j != i && gateway_unicast(routes_[j]) && !routes_[j].passable) take(routes_[j]);
        }
      }
      return true;
    }
    return false;
  }

  static bool gateway_unicast(const Entry& entry) {
    return entry.route->type == Type::Unicast && entry.live && !entry.route->hops.empty() &&
           entry.route->hops.front().via.has_value();
  }

  // IPv6 takes one of the prefix's routes of the lowest metric that has one that fits.
  template <class Take>
  bool choose6(const Group& group, Take& take) const {
    for (std::size_t i = group.begin; i < group.end;) {
      std::size_t j = i;
      bool sure = false;
      for (; j < group.end && routes_[j].route->metric == routes_[i].route->metric; ++j) {
        const Entry& entry = routes_[j];
        if (!entry.live) continue;
        take(entry);
        sure = sure || !entry.passable;
      }
      if (sure) return true;
      i = j;
    }
    return false;
  }

  Family family_;
  const Context& context_;
  std::vector<Bits> allowed_;
  std::unordered_map<std::string, const Link*> links_;
  std::map<std::uint32_t, std::size_t> slots_;  // table -> its stack
  std::vector<Entry> routes_;                   // by prefix, then table, in the kernel's order
  std::vector<std::vector<Group>> stacks_;
  std::vector<Prepared> rules_;
  std::vector<Edge> edges_;  // every prefix that decides something, in address order
  std::vector<bool> reach_;  // the rules a packet may reach, and past the last
  std::uint64_t version_ = 0, cached_version_ = ~0ull;
  Verdict cached_ = Verdict::Clean;
};

}  // namespace

asio::awaitable<vr_core::Result<State>> read() {
  const bool ipv6 = net::host_has_ipv6();
  auto state = co_await vr_core::async::run_blocking([ipv6] { return routing_dump::read(ipv6); });
  if (!state) co_return std::move(state).error().context("reading the host's routing");
  co_return state;
}

Leaks leaks(const State& now, const Context& context) {
  return {Judge(Family::V4, now, context).leaks(), Judge(Family::V6, now, context).leaks()};
}

std::vector<std::set<std::string>> exits(const State& now, const std::vector<IpAddr>& destinations) {
  const Context none;
  Judge v4(Family::V4, now, none), v6(Family::V6, now, none);
  std::vector<std::set<std::string>> out;
  for (const auto& destination : destinations) out.push_back((destination.is_v4() ? v4 : v6).exits(destination));
  return out;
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
