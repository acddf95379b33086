/*
 * Checks the enum helpers: each value's wire word and log form, and parsing a word back, where
 * case must match and the empty string is refused. It also covers the backquoted word lists used
 * in error messages, how a ProtocolSet lists its members, and that moving a Secret leaves the
 * source empty.
 */
#include "models/enums.hpp"

#include <gtest/gtest.h>

namespace vr_core::models {
namespace {

TEST(Enums, WordsAndLogForms) {
  EXPECT_EQ(word(Outcome::HandshakeFailed), "handshake_failed");
  EXPECT_EQ(log_form(Outcome::HandshakeFailed), "HandshakeFailed");
  EXPECT_EQ(word(Outcome::NoData), "no_data");
  EXPECT_EQ(word(Protocol::Ikev2), "ikev2");
  EXPECT_EQ(log_form(Protocol::Ikev2), "Ikev2");
  EXPECT_EQ(from_word<Protocol>("openvpn"), Protocol::Openvpn);
  EXPECT_EQ(from_word<Protocol>("OpenVPN"), std::nullopt);
  EXPECT_EQ(from_word<Protocol>(""), std::nullopt);
}

TEST(Enums, ExpectedWordLists) {
  EXPECT_EQ(expected_words<Locale>(), "`id` or `en`");
  EXPECT_EQ(expected_words<Protocol>(), "one of `wireguard`, `ikev2`, `openvpn`");
}

TEST(Enums, ProtocolSetsListInDeclarationOrder) {
  ProtocolSet set;
  set.insert(Protocol::Openvpn);
  set.insert(Protocol::Wireguard);
  set.insert(Protocol::Wireguard);
  // The repeated Wireguard insert adds nothing, and the list follows declaration order, not
  // insertion order.
  EXPECT_EQ(log_list(set), "[Wireguard, Openvpn]");
}

TEST(Enums, SecretMoveLeavesSourceEmpty) {
  Secret a("token");
  Secret b = std::move(a);
  EXPECT_EQ(b.expose(), "token");
  EXPECT_TRUE(a.expose().empty());  // NOLINT(bugprone-use-after-move): wiped on purpose
  EXPECT_EQ(b, Secret("token"));
}

}  // namespace
}  // namespace vr_core::models
