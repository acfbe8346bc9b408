/*
 * Tests the read-only ini reader: a file is read once when a vcl::TIniFile is constructed, then
 * ReadString and ReadInteger look up a section and key and return the given default when either is
 * absent or unusable. Each test writes its files into a fresh scratch directory made in SetUp and
 * removed in TearDown. Between them, the tests pin down letter case, trimming and unquoting, the
 * 2047-character cut, integer forms, line parsing, line endings, a byte order mark, and files that
 * cannot be read.
 */
#include "framework/inifiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing_support::NewTempDirectory("inifiles_test_"); }
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Written in binary so the line endings are exactly the ones given.
  std::string Write(const std::string& content, const char* name = "CONFIG.INI") {
    // Writing the default name again overwrites the file, which the read-once test relies on.
    const std::string path = (dir_ / name).string();
    std::ofstream out(path, std::ios::binary);
    out << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(IniFileTest, MatchesSectionAndKeyInAnyLetterCase) {
  const vcl::TIniFile ini(Write("[config]\nautorun=1\nModelName=ptv-kr40\n"));
  EXPECT_EQ(ini.ReadInteger("CONFIG", "AutoRun", 0), 1);
  EXPECT_EQ(ini.ReadString("Config", "MODELNAME", "-"), "ptv-kr40");
  EXPECT_EQ(ini.ReadString("config", "modelname", "-"), "ptv-kr40");
  EXPECT_EQ(ini.ReadString("CONFIGX", "ModelName", "-"), "-");
  EXPECT_EQ(ini.ReadString("CONFIG", "ModelNam", "-"), "-");
}

// Surrounding blanks are trimmed, then one matching outer pair of quotes is removed; an unmatched
// or single quote is left in, and so are semicolons.
TEST_F(IniFileTest, ServesValuesTrimmedAndUnquoted) {
  const struct {
    const char* line;
    const char* want;
  } cases[] = {
      {"k=plain", "plain"},
      {"k=  \t padded \t ", "padded"},
      {"k=inner  blanks kept", "inner  blanks kept"},
      {"k=\"double\"", "double"},
      {"k='single'", "single"},
      {"k = \" kept inside \" ", " kept inside "},
      {"k=\"\"", ""},
      {"k=\"\"twice\"\"", "\"twice\""},
      {"k=\"mixed'", "\"mixed'"},
      {"k=\"", "\""},
      {"k=\"open", "\"open"},
      {"k=mid\"dle\"", "mid\"dle\""},
      {"k=a=b=c", "a=b=c"},
      {"k=", ""},
      {"k=   ", ""},
      {"k=after ; not a comment", "after ; not a comment"},
      {"k=\xe9t\xe9", "\xe9t\xe9"},
  };
  for (const auto& c : cases) {
    const vcl::TIniFile ini(Write(std::string("[S]\n") + c.line + "\n"));
    EXPECT_EQ(ini.ReadString("S", "k", "default"), c.want) << c.line;
  }
}

TEST_F(IniFileTest, CutsLongValuesTo2047Characters) {
  std::string value;
  // Letters cycle a to z, so a cut at the wrong place yields a different final letter.
  for (int i = 0; i < 3000; ++i) value += static_cast<char>('a' + i % 26);
  const std::string exact = value.substr(0, 2047);
  const vcl::TIniFile ini(Write("[CONFIG]\nModelName=" + value + "\nQuoted=\"" + value +
                                "\"\nExact=" + exact + "\nShorter=" + value.substr(0, 2046) +
                                "\n"));
  EXPECT_EQ(ini.ReadString("CONFIG", "ModelName", ""), exact);
  // A quoted long value comes out at the same 2047 characters as an unquoted one.
  EXPECT_EQ(ini.ReadString("CONFIG", "Quoted", ""), exact);
  EXPECT_EQ(ini.ReadString("CONFIG", "Exact", ""), exact);
  EXPECT_EQ(ini.ReadString("CONFIG", "Shorter", ""), value.substr(0, 2046));
}

// Hex is accepted with $, 0x or a bare x, leading zeros stay decimal, and 0xFFFFFFFF wraps to -1;
// a decimal beyond int32, a fraction, trailing text, or a sign before $ gives the default.
TEST_F(IniFileTest, ReadsIntegersOrFallsBackToTheDefault) {
  const struct {
    const char* value;
    int32_t want;
  } cases[] = {
      {"1", 1},     {"-1", -1},         {"$1", 1},      {"0x10", 16}, {"x1", 1},
      {"036", 36},  {"0xFFFFFFFF", -1}, {"  12  ", 12}, {"\"5\"", 5}, {"'$A'", 10},
      {"true", 77}, {"1.0", 77},        {"0x", 77},     {"-$1", 77},  {"2147483648", 77},
      {"", 77},     {"\"\"", 77},       {"1 2", 77},
  };
  for (const auto& c : cases) {
    const vcl::TIniFile ini(Write(std::string("[CONFIG]\nAutoRun=") + c.value + "\n"));
    EXPECT_EQ(ini.ReadInteger("CONFIG", "AutoRun", 77), c.want) << '"' << c.value << '"';
  }
}

// Keys before any section are dropped, the first of a duplicated key wins, a repeated section adds
// keys, and an unclosed header leaves the previous section in force.
TEST_F(IniFileTest, ParsesLinesAsTheSystemReaderDoes) {
  const vcl::TIniFile ini(
      Write("Orphan=before any section\r\n"
            "; [CONFIG] is commented out here\r\n"
            "[ CONFIG ]\r\n"
            "  ;Commented=1\r\n"
            "\tModelName = first\r\n"
            "ModelName=second\r\n"
            "a line without an equals sign\r\n"
            "=no key\r\n"
            "\r\n"
            "[TILLKICK] trailing text\r\n"
            "Signal1_GPIO=10\r\n"
            "[config]\r\n"
            "ModelName=third\r\n"
            "TestProjectName=only in the repeat\r\n"
            "[Broken\r\n"
            "Late=still CONFIG\r\n"
            "[odd]name] and more\r\n"
            "Key=bracket inside\r\n"
            "[]\r\n"
            "Blank=empty name"));
  // The orphan key is not filed under the empty section either.
  EXPECT_EQ(ini.ReadString("", "Orphan", "-"), "-");
  EXPECT_EQ(ini.ReadString("CONFIG", "Orphan", "-"), "-");
  EXPECT_EQ(ini.ReadString("CONFIG", ";Commented", "-"), "-");
  EXPECT_EQ(ini.ReadString("CONFIG", "Commented", "-"), "-");
  EXPECT_EQ(ini.ReadString("CONFIG", "ModelName", "-"), "first");
  EXPECT_EQ(ini.ReadString("CONFIG", "a line without an equals sign", "-"), "-");
  EXPECT_EQ(ini.ReadString("CONFIG", "", "-"), "-");
  EXPECT_EQ(ini.ReadInteger("TILLKICK", "Signal1_GPIO", 0), 10);
  EXPECT_EQ(ini.ReadString("CONFIG", "TestProjectName", "-"), "only in the repeat");
  EXPECT_EQ(ini.ReadString("CONFIG", "Late", "-"), "still CONFIG");
  // The section name runs to the last ']' on the line, and text after it is ignored.
  EXPECT_EQ(ini.ReadString("odd]name", "Key", "-"), "bracket inside");
  // "[]" opens a section named by the empty string.
  EXPECT_EQ(ini.ReadString("", "Blank", "-"), "empty name");
}

TEST_F(IniFileTest, AcceptsLfAndCrLfAlike) {
  for (const char* eol : {"\n", "\r\n"}) {
    const std::string e(eol);
    const vcl::TIniFile ini(Write("[CONFIG]" + e + "ModelName=PTV" + e + "AutoClose=3" + e));
    EXPECT_EQ(ini.ReadString("CONFIG", "ModelName", "-"), "PTV") << e.size();
    EXPECT_EQ(ini.ReadInteger("CONFIG", "AutoClose", 0), 3) << e.size();
  }
}

// Only exactly three mark bytes at the very start are skipped; anywhere else they are ordinary
// text.
TEST_F(IniFileTest, SkipsAByteOrderMarkOnlyAtTheStart) {
  struct Case {
    const char* name;
    std::string text;
    std::string model;  // what [CONFIG] ModelName reads
  };
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"leading mark", bom + "[CONFIG]\r\nModelName=PTV\r\n", "PTV"},
      {"mark and nothing else", bom, "-"},
      {"a second mark is part of the line", bom + bom + "[CONFIG]\nModelName=PTV\n", "-"},
      {"mark after a blank line", "\n" + bom + "[CONFIG]\nModelName=PTV\n", "-"},
      {"mark inside a value is kept", "[CONFIG]\nModelName=" + bom + "PTV\n", bom + "PTV"},
      {"half a mark", "\xEF\xBB[CONFIG]\nModelName=PTV\n", "-"},
  };
  for (const Case& c : cases) {
    const vcl::TIniFile ini(Write(c.text));
    EXPECT_EQ(ini.ReadString("CONFIG", "ModelName", "-"), c.model) << c.name;
  }
}

// A missing file, a directory and an empty file all give defaults, and FileName still returns the
// path given.
TEST_F(IniFileTest, MissingOrUnreadableFileGivesDefaults) {
  const std::string missing = (dir_ / "CONFIG.INI").string();
  const vcl::TIniFile absent(missing);
  EXPECT_EQ(absent.FileName(), missing);
  EXPECT_EQ(absent.ReadString("CONFIG", "ModelName", "dflt"), "dflt");
  EXPECT_EQ(absent.ReadInteger("CONFIG", "AutoRun", -4), -4);

  fs::create_directory(dir_ / "DIR.INI");
  const vcl::TIniFile directory((dir_ / "DIR.INI").string());
  EXPECT_EQ(directory.ReadString("CONFIG", "ModelName", "dflt"), "dflt");

  const vcl::TIniFile empty(Write("", "EMPTY.INI"));
  EXPECT_EQ(empty.ReadInteger("CONFIG", "AutoRun", 9), 9);
}

TEST_F(IniFileTest, ReadsTheFileOnceAtConstruction) {
  const std::string path = Write("[CONFIG]\nAutoRun=1\n");
  const vcl::TIniFile ini(path);
  // The change on disk after construction is not seen.
  Write("[CONFIG]\nAutoRun=2\n");
  EXPECT_EQ(ini.ReadInteger("CONFIG", "AutoRun", 0), 1);
}

}  // namespace
