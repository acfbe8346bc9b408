// Captions in the system code page, shown in a UTF-8 window.
#include "framework/codepage.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayText, KeepsUtf8AndReadsAnythingElseAsWindows1252) {
  struct Case {
    const char* name;
    std::string in;
    std::string shown;
  };
  const Case cases[] = {
      {"ASCII", "PTV-KR50  Line 3", "PTV-KR50  Line 3"},
      {"UTF-8 stays", "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"},
      {"Latin-1 range", "Caf\xE9", "Caf\xC3\xA9"},
      {"euro and quotes", "\x80 \x93x\x94", "\xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D"},
      {"last of the 0x80 row", "\x9F", "\xC5\xB8"},
      {"open byte as C1 control", "\x81", "\xC2\x81"},
      {"top byte", "\xFF", "\xC3\xBF"},
      // Not UTF-8, though they look like it: each byte is a character of its own.
      {"truncated sequence", "\xC3", "\xC3\x83"},
      {"overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
      {"surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
      {"one bad byte makes the whole text 8-bit", "\xC3\xA9\xE9", "\xC3\x83\xC2\xA9\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vcl::DisplayText(c.in), c.shown);
    EXPECT_TRUE(vcl::IsValidUtf8(vcl::DisplayText(c.in)));
  }
}

TEST(DisplayText, FourByteSequencesAndTheirLimits) {
  EXPECT_TRUE(vcl::IsValidUtf8("\xF0\x9F\x98\x80"));   // U+1F600
  EXPECT_TRUE(vcl::IsValidUtf8("\xF4\x8F\xBF\xBF"));   // U+10FFFF
  EXPECT_FALSE(vcl::IsValidUtf8("\xF4\x90\x80\x80"));  // past Unicode
  EXPECT_FALSE(vcl::IsValidUtf8("\xF0\x8F\xBF\xBF"));  // overlong
  EXPECT_FALSE(vcl::IsValidUtf8("\xF8\x88\x80\x80\x80"));
}

}  // namespace
