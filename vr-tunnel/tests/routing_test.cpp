// Policy routing and the IPv6 block: the exact commands, and what the kernel holds afterwards.
#include "linux/host_routing.hpp"
#include "linux/net.hpp"
#include "text.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>

#include <string>
#include <vector>

#include "coro.hpp"
#include "log_capture.hpp"
#include "sandbox.hpp"

namespace {

namespace net = vr_tunnel::linux::net;
using Calls = std::vector<std::string>;

// These are the commands policy_routes_down issues on a host that has none of its pieces. For each
// family it deletes the rule at 31801, then the rule at 31800, then flushes table 51820. IPv4
// comes first.
const Calls kDown{
    "-4 rule del priority 31801", "-4 rule del priority 31800", "-4 route flush table 51820",
    "-6 rule del priority 31801", "-6 rule del priority 31800", "-6 route flush table 51820",
};

// The commands that set each piece of a family; `blocked`: IPv6's unreachable route.
Calls up_calls(const std::string& family, bool blocked = false) {
  const std::string dst = family == "-4" ? "0.0.0.0/0" : "::/0";
  // With `blocked`, the family argument is ignored and the route is always IPv6's unreachable
  // default. The order is table route, then the fwmark rule at 31801, then the main-table rule at
  // 31800. Both up and policy_route_pieces are expected to follow this order.
  return {blocked ? "-6 route replace unreachable ::/0 table 51820"
                  : family + " route replace " + dst + " dev vrwg0 table 51820",
          family + " rule add not fwmark 51820 table 51820 priority 31801",
          family + " rule add table main suppress_prefixlength 0 priority 31800"};
}

// Flattens the lists in the order given, for example the IPv4 commands and then the IPv6 commands
// of a form.
Calls concat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Runs the real ip binary by its path. Such runs never appear in vr_test::ip_calls(), so these
// reads leave the command log under test untouched.
std::string kernel(const std::vector<std::string>& args) {
  std::vector<std::string> argv{vr_test::kRealIp};
  argv.insert(argv.end(), args.begin(), args.end());
  return vr_test::run_program(argv).out;
}

// The host's routing as a health look reads it.
vr_tunnel::linux::host_routing::State host() {
  // A failed read is recorded as a test failure but does not stop the test. The caller then gets
  // an empty State, which makes the following missing-piece checks fail visibly.
  auto state = vr_test::run_coro(vr_tunnel::linux::host_routing::read());
  EXPECT_TRUE(state) << state.error().chain();
  return state ? std::move(*state) : vr_tunnel::linux::host_routing::State{};
}

// The proc file ends with a newline, hence the "1\n" and "0\n" comparisons below.
std::string src_valid_mark() { return vr_test::read_file("/proc/sys/net/ipv4/conf/all/src_valid_mark"); }

// A tunnel link as the WireGuard backend leaves it before the routes: there and up.
void add_tunnel_link() {
  // The route commands of policy_routes_up name vrwg0, so the link must exist first.
  // UpStopsAtTheFirstFailingCommand shows what happens when it does not.
  vr_test::real_ip({"tuntap", "add", "vrwg0", "mode", "tun"});
  vr_test::real_ip({"link", "set", "vrwg0", "up"});
}

// There is one entry per Ipv6Route value. table6 is matched as a prefix of the IPv6 table listing.
struct Form {
  net::Ipv6Route ipv6;
  Calls calls;       // of policy_routes_up
  std::string table6;  // the start of table 51820's IPv6 content
};

const Form kForms[] = {
    {net::Ipv6Route::Tunnel, concat({up_calls("-4"), up_calls("-6")}), "default dev vrwg0"},
    {net::Ipv6Route::Blocked, concat({up_calls("-4"), up_calls("-6", true)}), "unreachable default"},
    {net::Ipv6Route::None, up_calls("-4"), ""},
};

TEST(Routing, UpSetsEveryPieceOfEachFormAndTheKernelHoldsIt) {
  // Outside the sandbox this test, like every sandbox test here, returns at once and counts as
  // passed.
  if (!vr_test::in_sandbox()) return;
  add_tunnel_link();
  for (const auto& form : kForms) {
    const net::PolicyRoutes routes{"vrwg0", form.ipv6};
    // Runs down before each form so no piece of the previous form remains. Clearing the log
    // afterwards means only the up commands are compared.
    vr_test::run_coro(net::policy_routes_down());
    vr_test::clear_ip_calls();
    const auto up = vr_test::run_coro(net::policy_routes_up(routes));
    ASSERT_TRUE(up) << up.error().chain();
    EXPECT_EQ(vr_test::ip_calls(), form.calls);
    EXPECT_EQ(src_valid_mark(), "1\n");
    for (const std::string family : {"-4", "-6"}) {
      const auto rules = kernel({family, "rule", "show"});
      // The IPv4 rules are always expected. The IPv6 rules are expected only when the form sets an
      // IPv6 route or block.
      const bool set = family == "-4" || form.ipv6 != net::Ipv6Route::None;
      EXPECT_EQ(rules.find("31800:\tfrom all lookup main suppress_prefixlength 0") != std::string::npos, set) << rules;
      // 0xca6c is 51820 in hex, the form in which ip rule show prints the fwmark.
      EXPECT_EQ(rules.find("31801:\tnot from all fwmark 0xca6c lookup 51820") != std::string::npos, set) << rules;
    }
    // The IPv4 route is the same for every form. The tun link has no process attached, so the
    // kernel lists the route as linkdown.
    EXPECT_EQ(kernel({"-4", "route", "show", "table", "51820"}), "default dev vrwg0 scope link linkdown \n");
    // rfind(x, 0) == 0 is a starts-with test.
    EXPECT_EQ(kernel({"-6", "route", "show", "table", "51820"}).rfind(form.table6, 0), 0u);
    // Right after a successful up, the health look finds nothing missing.
    EXPECT_TRUE(net::policy_routes_missing(routes, host()).empty());
  }
  vr_test::run_coro(net::policy_routes_down());
  // Searching for "3180" catches both priorities 31800 and 31801 in one check.
  EXPECT_EQ(kernel({"-4", "rule", "show"}).find("3180"), std::string::npos);
  EXPECT_EQ(kernel({"-4", "route", "show", "table", "51820"}), "");
}

// A restore adds exactly what is gone, whichever piece it is, and deletes nothing.
TEST(Routing, MissingFindsEachPieceAndAddPutsBackOnlyThat) {
  if (!vr_test::in_sandbox()) return;
  add_tunnel_link();
  using Kind = net::RoutePiece::Kind;
  // Blocked runs last, so the host ends with the unreachable route in IPv6 table 51820. The checks
  // after the loop rely on that.
  for (const auto ipv6 : {net::Ipv6Route::Tunnel, net::Ipv6Route::Blocked}) {
    const net::PolicyRoutes routes{"vrwg0", ipv6};
    vr_test::run_coro(net::policy_routes_down());
    ASSERT_TRUE(vr_test::run_coro(net::policy_routes_up(routes)));
    // There are three pieces per family, in the same order as up_calls. That is why pieces[i]
    // pairs with all[i] below.
    const auto pieces = net::policy_route_pieces(routes);
    ASSERT_EQ(pieces.size(), 6u);
    const auto all = concat({up_calls("-4"), up_calls("-6", ipv6 == net::Ipv6Route::Blocked)});
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto& piece = pieces[i];
      const std::string what = piece.family + " piece " + std::to_string(i);
      // Removes only piece i. A table route goes by flushing the table; a rule goes by deleting
      // its priority, 31801 for the tunnel rule and 31800 for the main rule.
      if (piece.kind == Kind::TableRoute) {
        vr_test::real_ip({piece.family, "route", "flush", "table", "51820"});
      } else {
        vr_test::real_ip({piece.family, "rule", "del", "priority", piece.kind == Kind::TunnelRule ? "31801" : "31800"});
      }
      const auto missing = net::policy_routes_missing(routes, host());
      // Exactly the removed piece is reported, and the pieces still present are not.
      EXPECT_EQ(missing, std::vector<net::RoutePiece>{piece}) << what;
      vr_test::clear_ip_calls();
      ASSERT_TRUE(vr_test::run_coro(net::policy_routes_add(routes, missing))) << what;
      // Adding back issues only that piece's command, with the same text up used for it.
      EXPECT_EQ(vr_test::ip_calls(), Calls{all[i]}) << what;
      EXPECT_TRUE(net::policy_routes_missing(routes, host()).empty()) << what;
    }
  }
  // A table that another form left (the tunnel's IPv6 route where a block belongs) counts as missing.
  EXPECT_EQ(net::policy_routes_missing({"vrwg0", net::Ipv6Route::Tunnel}, host()),
            (std::vector<net::RoutePiece>{{"-6", Kind::TableRoute}}));
  // So does a default of the table by a gateway or another link (another user of the table).
  vr_test::real_ip({"addr", "add", "10.77.0.1/24", "dev", "vrwg0"});
  vr_test::real_ip({"-4", "route", "replace", "default", "via", "10.77.0.2", "dev", "vrwg0", "table", "51820"});
  EXPECT_EQ(net::policy_routes_missing({"vrwg0", net::Ipv6Route::None}, host()),
            (std::vector<net::RoutePiece>{{"-4", Kind::TableRoute}}));
  // A direct default on the wrong link, lo, also counts as missing.
  vr_test::real_ip({"-4", "route", "replace", "default", "dev", "lo", "table", "51820"});
  EXPECT_EQ(net::policy_routes_missing({"vrwg0", net::Ipv6Route::None}, host()),
            (std::vector<net::RoutePiece>{{"-4", Kind::TableRoute}}));
}

TEST(Routing, UpStopsAtTheFirstFailingCommand) {
  if (!vr_test::in_sandbox()) return;
  // No tunnel link is added here, so vrwg0 does not exist and the first route command fails.
  const auto up = vr_test::run_coro(net::policy_routes_up({"vrwg0", net::Ipv6Route::Tunnel}));
  ASSERT_FALSE(up);
  // The error chain is the command line, prefixed with "ip", followed by the kernel's message.
  EXPECT_EQ(up.error().chain(),
            "ip -4 route replace 0.0.0.0/0 dev vrwg0 table 51820: Cannot find device \"vrwg0\"");
  EXPECT_EQ(vr_test::ip_calls(), Calls{"-4 route replace 0.0.0.0/0 dev vrwg0 table 51820"});
  EXPECT_EQ(kernel({"-4", "rule", "show"}).find("3180"), std::string::npos);
  // src_valid_mark still reads 0, so no sysctl write happened before the failure.
  EXPECT_EQ(src_valid_mark(), "0\n");
}

TEST(Routing, DownOnACleanHostRunsSixCommands) {
  if (!vr_test::in_sandbox()) return;
  vr_test::LogCapture log;
  vr_test::run_coro(net::policy_routes_down());
  // On a clean host every delete fails once and down continues with the next one.
  EXPECT_EQ(vr_test::ip_calls(), kDown);
  // These expected failures log nothing.
  EXPECT_TRUE(log.lines().empty());
}

TEST(Routing, DownDeletesAtMostEightRulesOfAPriority) {
  if (!vr_test::in_sandbox()) return;
  for (int i = 1; i <= 10; ++i) {
    vr_test::real_ip({"-4", "rule", "add", "from", "10.9.0." + std::to_string(i), "table", "51820", "priority",
                      "31801"});
  }
  vr_test::run_coro(net::policy_routes_down());
  // Deletes of one priority repeat while they succeed, up to eight. So there are eight deletes at
  // 31801, then the rest of kDown from its second entry, each of which fails once.
  Calls expected(8, "-4 rule del priority 31801");
  expected.insert(expected.end(), kDown.begin() + 1, kDown.end());
  EXPECT_EQ(vr_test::ip_calls(), expected);
  const auto left = kernel({"-4", "rule", "show", "priority", "31801"});
  // Two of the ten rules remain, one line each in the listing.
  EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 2) << left;
}

TEST(Routing, ReadOnlyProcSysIsOnlyAWarning) {
  if (!vr_test::in_sandbox({.pids = true})) return;
  ASSERT_EQ(::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND, nullptr), 0);
  // A bind mount becomes read-only only through a second remount, hence the two steps.
  ASSERT_EQ(::mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  add_tunnel_link();
  vr_test::LogCapture log;
  const auto up = vr_test::run_coro(net::policy_routes_up({"vrwg0", net::Ipv6Route::None}));
  ASSERT_TRUE(up) << up.error().chain();
  // The failed sysctl write costs one warning line; up still succeeds.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "WARN sysctl net.ipv4.conf.all.src_valid_mark=1: Read-only file system"}));
  // The rules are set despite the warning.
  EXPECT_TRUE(vr_test::run_coro(net::tunnel_rule_present("-4")));
}

TEST(Routing, Ipv6BlockWithoutEarlierRules) {
  if (!vr_test::in_sandbox()) return;
  vr_test::LogCapture log;
  const auto blocked = vr_test::run_coro(net::block_ipv6_default());
  ASSERT_TRUE(blocked) << blocked.error().chain();
  // Both priorities are deleted before the adds, so repeating the block cannot stack duplicate
  // rules. The 31801 rule has no fwmark condition, so all IPv6 traffic that the suppressing main
  // rule passes on reaches the unreachable route.
  EXPECT_EQ(vr_test::ip_calls(), (Calls{"-6 route replace unreachable ::/0 table 51820",
                                        "-6 rule del priority 31801", "-6 rule del priority 31800",
                                        "-6 rule add table 51820 priority 31801",
                                        "-6 rule add table main suppress_prefixlength 0 priority 31800"}));
  // The two deletes fail on this host, yet they log nothing.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(kernel({"-6", "route", "show", "table", "51820"}).rfind("unreachable default", 0), 0u);
  const auto rules = kernel({"-6", "rule", "show"});
  EXPECT_NE(rules.find("31801:\tfrom all lookup 51820"), std::string::npos) << rules;
  EXPECT_NE(rules.find("31800:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;
  EXPECT_TRUE(vr_test::run_coro(net::tunnel_rule_present("-6")));
  EXPECT_EQ(kernel({"-4", "rule", "show"}).find("3180"), std::string::npos) << "IPv4 is not touched";
}

// Whatever another program takes of the block, only that goes back, in the block's order, and
// the block then stands as it did; while it all stands nothing is set.
TEST(Routing, Ipv6BlockRestorePutsBackOnlyWhatIsMissing) {
  if (!vr_test::in_sandbox()) return;
  const std::string route = "-6 route replace unreachable ::/0 table 51820";
  const std::string tunnel_rule = "-6 rule add table 51820 priority 31801";
  const std::string main_rule = "-6 rule add table main suppress_prefixlength 0 priority 31800";
  struct Case {
    std::vector<std::string> taken;  // `ip` arguments, blank-separated
    Calls put_back;
  };
  // The cases run one after another on the same host. Each starts from the block as the previous
  // case restored it, and the final check of each case confirms that state.
  const Case cases[] = {
      {{}, {}},
      {{"-6 route flush table 51820"}, {route}},
      {{"-6 rule del priority 31801"}, {tunnel_rule}},
      {{"-6 rule del priority 31800"}, {main_rule}},
      {{"-6 rule del priority 31800", "-6 route flush table 51820"}, {route, main_rule}},
      {{"-6 rule del priority 31801", "-6 rule del priority 31800", "-6 route flush table 51820"},
       {route, tunnel_rule, main_rule}},
  };
  // The block's rules and table are captured once here as the state every restore must reproduce.
  ASSERT_TRUE(vr_test::run_coro(net::block_ipv6_default()));
  const auto blocked = kernel({"-6", "rule", "show"}) + kernel({"-6", "route", "show", "table", "51820"});
  for (const auto& c : cases) {
    std::string what;
    for (const auto& command : c.taken) {
      what += command + "; ";
      // Splits the command at blanks into ip's arguments.
      const auto words = vr_core::text::words(command);
      vr_test::real_ip(std::vector<std::string>(words.begin(), words.end()));
    }
    vr_test::clear_ip_calls();
    vr_test::LogCapture log;
    vr_test::run_coro(net::restore_ipv6_block());
    Calls changes;
    // Restore also runs show commands to read the host, so only the changing commands are
    // compared.
    for (const auto& call : vr_test::ip_calls())
      if (call.find(" show") == std::string::npos) changes.push_back(call);
    // Pieces come back in the block's order of route, tunnel rule, main rule, whatever order they
    // were taken in. For example, taking 31800 and then the route puts back the route and then the
    // main rule.
    EXPECT_EQ(changes, c.put_back) << what;
    // A restore that changed something logs exactly one line; one that changed nothing logs none.
    EXPECT_EQ(log.lines().size(), c.put_back.empty() ? 0u : 1u) << what;
    EXPECT_EQ(kernel({"-6", "rule", "show"}) + kernel({"-6", "route", "show", "table", "51820"}), blocked) << what;
  }
  EXPECT_EQ(kernel({"-4", "rule", "show"}).find("3180"), std::string::npos) << "IPv4 is not touched";
}

TEST(Routing, Ipv6BlockInTableReplacesOnlyTheRoute) {
  if (!vr_test::in_sandbox()) return;
  add_tunnel_link();
  ASSERT_TRUE(vr_test::run_coro(net::policy_routes_up({"vrwg0", net::Ipv6Route::Tunnel})));
  vr_test::clear_ip_calls();
  ASSERT_TRUE(vr_test::run_coro(net::block_ipv6_in_table()));
  // Only the route is replaced. The rules up set, including the fwmark rule checked below, stay as
  // they were.
  EXPECT_EQ(vr_test::ip_calls(), (Calls{"-6 route replace unreachable ::/0 table 51820"}));
  EXPECT_EQ(kernel({"-6", "route", "show", "table", "51820"}).rfind("unreachable default", 0), 0u);
  EXPECT_NE(kernel({"-6", "rule", "show"}).find("31801:\tnot from all fwmark 0xca6c lookup 51820"),
            std::string::npos);
}

TEST(Routing, RulePresenceWithoutIpIsAbsence) {
  if (!vr_test::in_sandbox()) return;
  // Output made only of blanks and newlines counts as no rule.
  vr_test::script_ip("-4 rule show priority 31801", {.out = "\n  \n"});
  EXPECT_FALSE(vr_test::run_coro(net::tunnel_rule_present("-4"))) << "blank output";
  vr_test::hide_ip();
  // With ip hidden, the check answers false instead of failing.
  EXPECT_FALSE(vr_test::run_coro(net::tunnel_rule_present("-4")));
}

}  // namespace
