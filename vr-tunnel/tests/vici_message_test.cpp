// The VICI message codec: builders, lookups, the answer check, and decoding as a table of bytes
// to message or error.
#include "vici/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vr_tunnel::vici {
namespace {

using namespace std::string_literals;

// Records an encode failure without stopping the test, and returns whatever was written.
std::string encoded(const Msg& m) {
  std::string out;
  auto r = encode(m, out);
  EXPECT_TRUE(r) << r.error().message();
  return out;
}

// Gives an empty string on success, so cases compare a single string.
std::string encode_error(const Msg& m) {
  std::string out;
  auto r = encode(m, out);
  return r ? "" : r.error().message();
}

TEST(ViciMessage, EmptyMessageIsNoBytes) {
  EXPECT_EQ(encoded(Msg()), "");
  auto d = decode("");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
}

TEST(ViciMessage, ElementsOnTheWire) {
  const Msg m = Msg().pair("k", "vv").list("l", {"a", ""}).list("e", {}).section("s", Msg().pair("x", "1"));
  // The bytes follow the builder calls in order. A pair is type, name length, name, two-byte value
  // length, then value. A list is its header, each item with a two-byte length, then a closing
  // byte. A section is its header, its entries, then a closing byte.
  EXPECT_EQ(encoded(m), "\x03\x01k\x00\x02vv"
                        "\x04\x01l\x05\x00\x01" "a\x05\x00\x00\x06"
                        "\x04\x01" "e\x06"
                        "\x01\x01s\x03\x01x\x00\x01" "1\x02"s);
}

// Encoding and decoding keep the order of entries and repeated names ("b" twice, "k" twice), and
// str gives the first "b".
TEST(ViciMessage, NestedSectionsRoundTripWithOrderAndRepeats) {
  const Msg m = Msg()
                    .pair("b", "2")
                    .section("outer", Msg().pair("z", "1").section(
                                          "mid", Msg().section("inner", Msg().pair("k", "v").pair("k", "w"))))
                    .pair("a", "1")
                    .pair("b", "3");
  auto d = decode(encoded(m));
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, m);
  EXPECT_EQ(d->entries()[0].name, "b");
  EXPECT_EQ(d->str("b"), "2");
}

TEST(ViciMessage, LimitsOfNamesAndValues) {
  // A name may take up to 255 bytes (a one-byte length) and a value up to 65535 (a two-byte
  // length), inside sections and lists as well.
  EXPECT_EQ(encode_error(Msg().pair(std::string(255, 'n'), std::string(65535, 'v'))), "");
  EXPECT_EQ(encode_error(Msg().pair(std::string(256, 'n'), "v")), "VICI name too long: " + std::string(256, 'n'));
  EXPECT_EQ(encode_error(Msg().pair("k", std::string(65536, 'v'))), "VICI value too long");
  EXPECT_EQ(encode_error(Msg().list("k", {std::string(65536, 'v')})), "VICI value too long");
  EXPECT_EQ(encode_error(Msg().section("s", Msg().pair(std::string(300, 'n'), ""))),
            "VICI name too long: " + std::string(300, 'n'));
}

TEST(ViciMessage, StrReadsOnlyTheFirstEntryOfAName) {
  // str returns a value only when the first entry of that name is a pair. Here a section comes
  // first, so the later pair "later" is never read. Lookup is case-sensitive, and invalid UTF-8
  // comes back with U+FFFD, whose UTF-8 bytes are EF BF BD.
  const Msg m = Msg().section("k", Msg()).pair("k", "later").list("l", {"x"}).pair("bad", "\xff" "a");
  EXPECT_EQ(m.str("k"), std::nullopt);
  EXPECT_EQ(m.str("l"), std::nullopt);
  EXPECT_EQ(m.str("missing"), std::nullopt);
  EXPECT_EQ(m.str("K"), std::nullopt);
  EXPECT_EQ(m.str("bad"), "\xEF\xBF\xBD" "a");
}

TEST(ViciMessage, SuccessJudgesTheAnswer) {
  struct Case {
    Msg answer;
    std::string error;  // empty: success
  };
  // Only a pair whose value is exactly "yes" counts as success. errmsg is used only when it is a
  // pair; anything else gives "command failed".
  const Case cases[] = {
      {Msg().pair("success", "yes"), ""},
      {Msg().pair("success", "Yes"), "command failed"},
      {Msg().pair("success", "yes "), "command failed"},
      {Msg().pair("success", "true"), "command failed"},
      {Msg().pair("success", "no").pair("errmsg", "unknown peer"), "unknown peer"},
      {Msg(), "command failed"},
      {Msg().list("success", {"yes"}), "command failed"},
      {Msg().pair("success", "no").section("errmsg", Msg()), "command failed"},
  };
  for (const auto& c : cases) {
    auto r = c.answer.success();
    // Printing the encoded answer shows which case failed, since Case has no label.
    EXPECT_EQ(r ? "" : r.error().message(), c.error) << encoded(c.answer);
  }
}

TEST(ViciMessage, DecodeTable) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: decodes to `msg`
    Msg msg;
  };
  // In names, invalid bytes become U+FFFD, while values keep their raw bytes (\xfe stays). An
  // empty list or a section with an empty name still decodes.
  const Case cases[] = {
      {"\x02"s, "VICI: unbalanced section"},
      {"\x01\x01s"s, "VICI: unterminated section"},
      {"\x01\x01s\x01\x01t\x02"s, "VICI: unterminated section"},
      {"\x09"s, "VICI: unknown element 9"},
      {"\x05\x00\x00"s, "VICI: unknown element 5"},
      {"\x00"s, "VICI: unknown element 0"},
      {"\xff"s, "VICI: unknown element 255"},
      {"\x04\x01l\x03"s, "VICI: unexpected element 3 in list"},
      {"\x04\x01l"s, "VICI: truncated"},
      {"\x04\x01l\x05\x00\x01"s, "VICI: truncated"},
      {"\x03\x01k\x00\x0a" "123456789"s, "VICI: truncated"},
      {"\x03\x01k\x00"s, "VICI: truncated"},
      {"\x03\x05k"s, "VICI: truncated"},
      {"\x03"s, "VICI: truncated"},
      {"\x01"s, "VICI: truncated"},
      {"\x03\x01k\x00\x00\x07"s, "VICI: unknown element 7"},
      {"\x03\x02\xff" "k\x00\x01\xfe"s, "", Msg().pair("\xEF\xBF\xBD" "k", "\xfe")},
      {"\x04\x01l\x06"s, "", Msg().list("l", {})},
      {"\x01\x00\x02"s, "", Msg().section("", Msg())},
      // Value lengths are big-endian: 0x0102 bytes, where the reverse order would want 0x0201.
      {"\x03\x01k\x01\x02"s + std::string(0x0102, 'v'), "", Msg().pair("k", std::string(0x0102, 'v'))},
      {"\x03\x01k\x02\x01"s + std::string(0x0102, 'v'), "VICI: truncated"},
      {"\x04\x01l\x05\x01\x00"s + std::string(0x0100, 'w') + "\x06"s, "", Msg().list("l", {std::string(0x0100, 'w')})},
  };
  for (const auto& c : cases) {
    auto d = decode(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, c.msg);
    } else {
      EXPECT_EQ(d ? "decoded" : d.error().message(), c.error);
    }
  }
}

// Builds depth section openings, then one pair, then depth closings, so nested(2) is two openings,
// the pair "k"="v", and two closings.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "\x01\x01s"s;
  s += "\x03\x01k\x00\x01v"s;
  for (int i = 0; i < depth; ++i) s += "\x02"s;
  return s;
}

TEST(ViciMessage, NestingIsHeldTo127Sections) {
  auto deep = decode(nested(127));
  ASSERT_TRUE(deep) << deep.error().message();
  const Msg* m = &*deep;
  for (int i = 0; i < 127; ++i) {
    m = m->sub("s");
    ASSERT_NE(m, nullptr);
  }
  EXPECT_EQ(m->str("k"), "v");
  // Re-encoding the 127-deep message gives back exactly the bytes it was decoded from.
  EXPECT_EQ(encoded(*deep), nested(127));

  auto too_deep = decode(nested(128));
  EXPECT_EQ(too_deep ? "decoded" : too_deep.error().message(), "VICI: nesting too deep");
  // A 512 KiB answer of section starts alone ends at the bound too, without a deep walk.
  std::string flood;
  while (flood.size() < 524288) flood += "\x01\x00"s;
  auto flooded = decode(flood);
  EXPECT_EQ(flooded ? "decoded" : flooded.error().message(), "VICI: nesting too deep");
}

}  // namespace
}  // namespace vr_tunnel::vici
