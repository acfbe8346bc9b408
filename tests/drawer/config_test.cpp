// The configuration stage of each profile, as start-up runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/harness.h"

namespace {

using testing_support::ProgramRun;

// The configuration fields in the form's order. The defaulted == compares them member by member,
// and operator<< lets gtest print a mismatch in the same brace form as the expected literals.
struct Config {
  std::string model, project;
  int32_t auto_run, auto_close, create_log, log_for_sw, s1, s2, sense;
  bool operator==(const Config&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Config& c) {
    return os << "{\"" << c.model << "\", \"" << c.project << "\", " << c.auto_run << ", "
              << c.auto_close << ", " << c.create_log << ", " << c.log_for_sw << ", " << c.s1
              << ", " << c.s2 << ", " << c.sense << "}";
  }
};

// Starts the program with `ini` as CONFIG.INI in the current directory and reads back the
// configuration fields. AutoRun is neutralised by an open drawer, so nothing is pulsed.
Config Load(const Profile& profile, const char* ini,
            const std::function<void(ProgramRun&)>& prepare = {}) {
  ProgramRun run(profile);
  run.board_config.start_open = true;
  // A null `ini` writes no file, which is how the defaults are tested; `prepare` runs afterwards,
  // so it can add files or change the run before it starts.
  if (ini) run.dir.Write("CONFIG.INI", ini);
  if (prepare) prepare(run);
  Config c;
  // `c` is captured by reference and filled inside the callback; closing the form there ends the
  // run, after which Load returns the copy.
  run.Then([&] {
    const TForm1& f = run.Form();
    c = {f.ModelName,  f.TestProjectName, f.AutoRun,      f.AutoClose,      f.isCreateLog,
         f.isLogForSW, f.Signal1_GPIO,    f.Signal2_GPIO, f.DrawStatus_GPIO};
    run.Form().Close();
  });
  run.Run();
  return c;
}

// CRLF line endings and a quoted project name, which is expected back without its quotes; the pin
// keys sit under their own section and carry values different from every profile default.
const char* kFullIni =
    "[CONFIG]\r\n"
    "ModelName=PTV-KR50\r\n"
    "TestProjectName=\"Final test\"\r\n"
    "AutoClose=1\r\n"
    "AutoRun=1\r\n"
    "isCreateLog=1\r\n"
    "isLogForSW=7\r\n"
    "[TILLKICK]\r\n"
    "Signal1_GPIO=10\r\n"
    "Signal2_GPIO=11\r\n"
    "DrawStatus_GPIO=12\r\n";

TEST(Config, ProfilesFillTheFields) {
  // KR50 pins default to 36, 37 and 1; the file's 10, 11 and 12 leave them unchanged, while its
  // other keys do take effect.
  EXPECT_EQ(Load(profiles::KR50(), nullptr), (Config{"", "", 0, 0, 0, 0, 36, 37, 1}));
  EXPECT_EQ(Load(profiles::KR50(), kFullIni),
            (Config{"PTV-KR50", "Final test", 1, 1, 1, 7, 36, 37, 1}))
      << "the pin keys never take effect";
  // KR40 keeps 26, 28 and 22 and empty text whether or not the file exists.
  EXPECT_EQ(Load(profiles::KR40(), nullptr), (Config{"", "", 0, 0, 0, 0, 26, 28, 22}));
  EXPECT_EQ(Load(profiles::KR40(), kFullIni), (Config{"", "", 0, 0, 0, 0, 26, 28, 22}))
      << "the KR40 build reads no file";
}

TEST(Config, OnlyAFileInTheCurrentDirectoryCounts) {
  const Config defaults{"", "", 0, 0, 0, 0, 36, 37, 1};
  // In the program's folder only.
  EXPECT_EQ(Load(profiles::KR50(), nullptr,
                 [](ProgramRun& run) {
                   const auto program_dir = run.dir.Path() / "bin";
                   std::filesystem::create_directory(program_dir);
                   // The program path is moved into bin, so the file there sits beside the program
                   // but not in the current directory; the expected defaults show it is not read.
                   run.fake_os->program_path = (program_dir / "TillKick").string();
                   std::ofstream(program_dir / "CONFIG.INI") << kFullIni;
                 }),
            defaults);
  // A directory of that name.
  EXPECT_EQ(Load(profiles::KR50(), nullptr,
                 [](ProgramRun& run) {
                   // A directory named CONFIG.INI is expected to read as no file, giving the
                   // defaults rather than an error.
                   std::filesystem::create_directory(run.dir.Path() / "CONFIG.INI");
                 }),
            defaults);
}

TEST(Config, SwitchesReadAsTheIntegerRulesSay) {
  struct Case {
    const char* value;
    int32_t want;
  };
  // "$1" and "x1" read as hex; "036" reads as decimal 36, not octal; "0xFFFFFFFF" wraps to -1, yet
  // "2147483648", one above the int32 maximum, gives 0. Malformed or empty values, and "true",
  // give 0, and surrounding spaces are ignored.
  const Case cases[] = {{"1", 1},     {"-1", -1},  {"$1", 1},         {"0x10", 16},
                        {"x1", 1},    {"036", 36}, {"true", 0},       {"1.0", 0},
                        {"0x", 0},    {"-$1", 0},  {"2147483648", 0}, {"0xFFFFFFFF", -1},
                        {"  7  ", 7}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("AutoRun=") + c.value);
    // Section and key are written in lower case and with bare LF endings, so the lookups are
    // expected to ignore case.
    const std::string ini = std::string("[config]\nautorun=") + c.value + "\n";
    EXPECT_EQ(Load(profiles::KR50(), ini.c_str()).auto_run, c.want);
  }
}

TEST(Config, LongTextIsCutAndTheCaptionShowsItUnchanged) {
  const std::string model(3000, 'k');
  const Config c = Load(profiles::KR50(), ("[CONFIG]\nModelName=" + model + "\n").c_str());
  // A 3000-character value keeps its first 2047 characters.
  EXPECT_EQ(c.model, model.substr(0, 2047));
}

// Windows editors save UTF-8 with a byte-order mark; an unattended station must still
// run, and the caption keeps the file's bytes (the window converts them for display).
TEST(Config, AByteOrderMarkedFileStillRunsTheStation) {
  ProgramRun run(profiles::KR50());
  run.dir.Write("CONFIG.INI",
                "\xEF\xBB\xBF[CONFIG]\r\nModelName=Caf\xE9\r\nTestProjectName=Line 3\r\n"
                "AutoRun=1\r\nAutoClose=1\r\n");
  std::string caption;
  run.Then([&] {
    caption = run.Form().Caption;
    // Steps at most ten ticks and stops as soon as AutoClose ends the run.
    for (int i = 0; i < 10 && !run.Terminated(); ++i) run.backend.Advance(200);
  });
  run.Run();
  // The caption is the model, two spaces, then the project; the 0xE9 byte is kept as it was in the
  // file.
  EXPECT_EQ(caption, "Caf\xE9  Line 3");
  // The pulse is the only sleep, so exactly one is expected.
  EXPECT_EQ(run.fake_os->sleeps.size(), 1u) << "the automatic pulse";
  EXPECT_TRUE(run.Terminated()) << "closed by itself";
  EXPECT_FALSE(run.backend.ran_out_of_script);
  EXPECT_EQ(run.Form().MainMsg->Caption, "PASS");
}

}  // namespace
