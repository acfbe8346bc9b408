/*
 * Tests the string helpers with tables, each failure printing its input. TryStrToInt gives an
 * optional 32-bit integer from decimal or prefixed hexadecimal text. IntToHex pads to a minimum
 * width using the value's low 32 bits. UpperCase changes ASCII letters only, and Pos gives the
 * one-based position of the first match.
 */
#include "framework/sysutils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

// Limits are asymmetric: 2147483648 fails while -2147483648 passes. Leading zeros never count
// toward the limit, so "$000000000FF" is 255 and "$100000000" fails, and "$80000000" is taken as
// the bit pattern, INT32_MIN.
TEST(TryStrToInt, FollowsTheConversionRules) {
  const struct {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {
      // Decimal, with an optional sign; no octal.
      {"1", 1},
      {"-1", -1},
      {"+7", 7},
      {"0", 0},
      {"-0", 0},
      {"036", 36},
      {"0000000000000000012", 12},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      // Hexadecimal behind each prefix, any letter case, taken as a 32-bit pattern.
      {"$1", 1},
      {"x1", 1},
      {"X1f", 31},
      {"0x10", 16},
      {"0XaB", 171},
      {"$7FFFFFFF", INT32_MAX},
      {"$80000000", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"0xFFFFFFFF", -1},
      {"$000000000FF", 255},
      {"$100000000", std::nullopt},
      {"0x100000000", std::nullopt},
      // Leading spaces only.
      {"  42", 42},
      {" -5", -5},
      {"   $10", 16},
      {"  0x10", 16},
      {"\t1", std::nullopt},
      {"1 ", std::nullopt},
      {"$1 ", std::nullopt},
      // Sign or prefix without digits, sign before a prefix, stray characters.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"0x", std::nullopt},
      {"0X", std::nullopt},
      {"  0x", std::nullopt},
      {"0x$1", std::nullopt},
      {"-$1", std::nullopt},
      {"+$1", std::nullopt},
      {"-0x1", std::nullopt},
      {"-x1", std::nullopt},
      {"- 1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"12a", std::nullopt},
      {"$1G", std::nullopt},
      {"true", std::nullopt},
      {"on", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vcl::TryStrToInt(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(TryStrToInt, RejectsEmbeddedNul) {
  // The explicit length 3 keeps '1', NUL and '2'. A reader stopping at the NUL would return 1
  // instead of failing.
  EXPECT_EQ(vcl::TryStrToInt(std::string("1\0"
                                         "2",
                                         3)),
            std::nullopt);
}

// The width is only a minimum: 0x12345 keeps 5 digits at width 4. Negative and wider values print
// their low 32 bits, so -2 gives FFFFFFFE and 0x1FFFFFFFF gives FFFFFFFF, always in upper case.
TEST(IntToHex, PadsToTheMinimumAndUsesThe32BitPattern) {
  const struct {
    int64_t value;
    int digits;
    const char* want;
  } cases[] = {
      {0x8086, 4, "8086"},     {0xAB, 4, "00AB"},
      {0x12345, 4, "12345"},   {0x1F80, 8, "00001F80"},
      {0, 8, "00000000"},      {-1, 8, "FFFFFFFF"},
      {-2, 4, "FFFFFFFE"},     {0x1FFFFFFFFLL, 4, "FFFFFFFF"},
      {0xabcdef, 1, "ABCDEF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vcl::IntToHex(c.value, c.digits), c.want) << c.value << '/' << c.digits;
  }
  // Padding has no cap near 8: 40 digits means 38 zeros before "1F".
  EXPECT_EQ(vcl::IntToHex(0x1F, 40), std::string(38, '0') + "1F");
}

TEST(UpperCase, ChangesOnlyAsciiLetters) {
  // '@', '[', '`' and '{' sit just outside the letter ranges and stay as they are. Bytes above
  // 0x7F are unchanged.
  EXPECT_EQ(vcl::UpperCase("ptv-kr40 Ab_z@[`{"), "PTV-KR40 AB_Z@[`{");
  EXPECT_EQ(vcl::UpperCase("\xe9\xff"), "\xe9\xff");
  EXPECT_EQ(vcl::UpperCase(""), "");
}

// The match is case sensitive and the first one counts ("40" in "40-KR40" gives 1). A needle that
// is longer than the text, or empty, gives 0.
TEST(Pos, GivesOneBasedPositionOrZero) {
  EXPECT_EQ(vcl::Pos("KR40", "PTV-KR40"), 5);
  EXPECT_EQ(vcl::Pos("PTV", "PTV-KR40"), 1);
  EXPECT_EQ(vcl::Pos("40", "40-KR40"), 1);
  EXPECT_EQ(vcl::Pos("KR40", "PTV-KR50"), 0);
  EXPECT_EQ(vcl::Pos("kr40", "PTV-KR40"), 0);
  EXPECT_EQ(vcl::Pos("PTV-KR40X", "PTV-KR40"), 0);
  EXPECT_EQ(vcl::Pos("", "PTV"), 0);
}

}  // namespace
