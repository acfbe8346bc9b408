// Runs the whole program from its entry point to its exit, headless and in virtual time,
// on an in-process simulated board reached through a fake port library.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/IOApp.h"
#include "drivers/simboard/board.h"
#include "framework/application.h"
#include "framework/headless/headless.h"
#include "os/services.h"
#include "profiles/profile.h"
#include "tests/support/scratch.h"

namespace testing_support {

// Real file system, fake library loader, sleeps on the headless clock.
class FakeOs : public os::Services {
 public:
  explicit FakeOs(vcl::HeadlessBackend& clock) : clock_(clock) {}

  bool load_fails = false;
  std::set<std::string> missing_entries;  // names GetProcAddress does not find
  std::string program_path = "/opt/tillkick/TillKick";
  int loads = 0;
  int unloads = 0;
  std::vector<std::string> deleted;                    // DeleteFile calls
  std::vector<std::string> resolved;                   // in order
  std::vector<std::pair<uint64_t, uint32_t>> sleeps;   // (start, ms)
  std::function<void(const std::string&)> on_resolve;  // may throw, like a broken loader

  os::LibraryHandle LoadLibraryA(const std::string& name) override;
  os::ProcAddress GetProcAddress(os::LibraryHandle lib, const std::string& name) override;
  bool FreeLibrary(os::LibraryHandle lib) override;
  void Sleep(uint32_t ms) override;
  uint64_t MonotonicMicros() override { return clock_.Now() * 1000; }
  bool FileExists(const std::string& path) override;
  bool DeleteFile(const std::string& path) override;
  std::string GetCurrentDir() override;
  std::string ProgramPath() override { return program_path; }
  char PathDelimiter() const override { return '/'; }

 private:
  vcl::HeadlessBackend& clock_;
};

// One program run. Construct, adjust the board, the files and the script, then Run().
class ProgramRun {
 public:
  explicit ProgramRun(const Profile& profile, simboard::BoardConfig board = {});
  // What the simulated board is; takes effect when Run() builds the board.
  simboard::BoardConfig board_config;
  ~ProgramRun();

  // Writes the two library files into the current directory (the defaults).
  bool library_files = true;
  vcl::HeadlessBackend backend;
  std::unique_ptr<FakeOs> fake_os;
  ScratchDir dir;

  int Run();
  TForm1& Form() const { return *Form1; }
  simboard::Board& Board() { return *board_; }
  std::vector<std::string> BoxTexts() const;
  // The transfers as log lines without their times, e.g. "OUT  0CF8 8000F800".
  std::vector<std::string> Wire() const;
  bool Terminated() const { return app_->Terminated(); }
  // Transfers from index `from` on, without times.
  std::vector<std::string> WireFrom(size_t from) const;
  // Runs `step` as the next turn of the message loop.
  void Then(std::function<void()> step) { backend.script.push_back(std::move(step)); }

 private:
  const Profile& profile_;
  std::unique_ptr<simboard::Board> board_;
  std::unique_ptr<vcl::TApplication> app_;
};

// Starts the KR50 program on `board`, runs `body` once start-up is over, then closes the window.
void RunInWindow(simboard::BoardConfig board, const std::function<void(ProgramRun&)>& body);

}  // namespace testing_support
