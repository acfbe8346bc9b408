// The hidden register dump and the result file written through the published Rel.
#include <gtest/gtest.h>

#include <filesystem>

#include "drawer/drawer.h"
#include "tests/support/harness.h"

namespace {

using testing_support::ProgramRun;

// Calls the window's published method by name, as an outside caller would.
void CallByName(TForm1& form, const char* name, int32_t arg) {
  // ASSERT_NE returns only from this helper; std::get throws std::bad_variant_access if the method
  // found is not of the Int kind.
  const vcl::PublishedMethod* m = form.MethodAddress(name);
  ASSERT_NE(m, nullptr) << name << " is not published";
  std::get<vcl::PublishedMethod::Int>(m->call)(form, arg);
}

// Tests pass 0 for the base register to get a window without a GPIO base.
void InWindow(const std::function<void(ProgramRun&)>& body, uint32_t base_reg = 0x481) {
  simboard::BoardConfig board;
  board.gpio_base_reg = base_reg;
  testing_support::RunInWindow(board, body);
}

TEST(Rel, WritesTheVerdictFileByteForByte) {
  struct Case {
    int32_t arg;
    const char* content;
    size_t size;
  };
  // 10 + 2 + 11 + 2 = 25 bytes for PASS; FAIL wraps the second line in brackets, making 27. Every
  // nonzero argument, -1 included, gives PASS; only 0 gives FAIL.
  const Case cases[] = {{1, "[Response]\r\nResult=PASS\r\n", 25},
                        {0, "[Response]\r\n[Result=FAIL]\r\n", 27},
                        {-1, "[Response]\r\nResult=PASS\r\n", 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    InWindow([&](ProgramRun& run) {
      run.dir.Write(kResultFile, std::string(100, 'x'));  // longer: nothing of it may remain
      run.Form().Button1Click(nullptr);  // a dump first: it must not reach the file
      CallByName(run.Form(), "Rel", c.arg);
      const std::string file = run.dir.Read(kResultFile);
      EXPECT_EQ(file, c.content);
      EXPECT_EQ(file.size(), c.size);
      // The 16 dump lines are gone: the memo holds only the two verdict lines.
      EXPECT_EQ(run.Form().Memo1->Lines.Count(), 2);
    });
  }
}

TEST(Rel, WorksWithoutAGpioBaseAndTouchesNoHardware) {
  InWindow(
      [](ProgramRun& run) {
        ASSERT_EQ(run.Form().Hardware.GpioBase, 0u);
        const size_t before = run.Board().Transfers().size();
        CallByName(run.Form(), "Rel", 1);
        EXPECT_EQ(run.dir.Read(kResultFile), "[Response]\r\nResult=PASS\r\n");
        // An unchanged transfer count shows that Rel made no port access.
        EXPECT_EQ(run.Board().Transfers().size(), before);
      },
      0);
}

TEST(Rel, AFileThatCannotBeCreatedRaisesToTheCaller) {
  InWindow([](ProgramRun& run) {
    std::filesystem::create_directory(run.dir.Path() / kResultFile);  // stops root too
    try {
      CallByName(run.Form(), "Rel", 1);
      ADD_FAILURE() << "no error raised";
    } catch (const vcl::EFCreateError& e) {
      EXPECT_EQ(e.Message(), "Cannot create file TillKick.RST");
    }
    // The memo already holds the verdict although the save failed, so the memo is filled before
    // the file is created.
    EXPECT_EQ(run.Form().Memo1->Lines.Text(), "[Response]\r\nResult=PASS\r\n");
  });
}

TEST(Rel, AShortWriteRaisesAStreamError) {
  // On Linux, every write to /dev/full fails with "no space", which forces the short write;
  // without it the test is skipped.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  vcl::TStrings lines;
  lines.Add("[Response]");
  try {
    lines.SaveToFile("/dev/full");
    ADD_FAILURE() << "no error raised";
  } catch (const vcl::EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
  }
}

TEST(Dump, AppendsSixteenRegisterWordsEachTime) {
  InWindow([](ProgramRun& run) {
    const size_t before = run.Board().Transfers().size();
    run.Form().Button1Click(nullptr);
    run.Form().Button1Click(nullptr);
    const auto& lines = run.Form().Memo1->Lines;
    ASSERT_EQ(lines.Count(), 32);
    const auto& t = run.Board().Transfers();
    // Each click reads the 16 registers from 0x480 to 0x4BC, stepping by 4, and appends one line
    // per read, so two clicks give 32 lines and 32 transfers.
    ASSERT_EQ(t.size() - before, 32u);
    for (int i = 0; i < 32; ++i) {
      const auto& read = t[before + static_cast<size_t>(i)];
      EXPECT_EQ(read.port, 0x480 + 4 * (i % 16));
      char want[9];
      // Each line is the value read, as eight upper-case hex digits.
      std::snprintf(want, sizeof want, "%08X", read.value);
      EXPECT_EQ(lines[i], want);
    }
    EXPECT_EQ(lines[0], "14400002") << "use-select of the first group";
  });
}

TEST(Dump, DoesNothingWithoutAGpioBase) {
  InWindow(
      [](ProgramRun& run) {
        run.Form().Memo1->Lines.Add("kept");
        const size_t before = run.Board().Transfers().size();
        run.Form().Button1Click(nullptr);
        // The line already in the memo survives and nothing is appended or read.
        EXPECT_EQ(run.Form().Memo1->Lines.Text(), "kept\r\n");
        EXPECT_EQ(run.Board().Transfers().size(), before);
      },
      0);
}

}  // namespace
