/*
 * Runs the program against a fake operating system and an in-process simulated board. FakeOs hands
 * out the address of a private int as the only library handle, resolves entry names through the
 * board library, and turns sleeps into steps of the headless backend's virtual clock. ProgramRun
 * installs the fake services and the application as globals when it is constructed, and clears
 * them again in its destructor. Run() builds the board first and then enters ProgramMain, which
 * returns when the scripted message loop ends.
 */
#include "tests/support/harness.h"

#include "tests/support/board_library.h"

namespace testing_support {

namespace {

int g_library_tag = 0;  // its address is the fake library handle

}  // namespace

os::LibraryHandle FakeOs::LoadLibraryA(const std::string&) {
  ++loads;
  // The load is counted even when it fails, so tests can see that a load was attempted.
  return load_fails ? nullptr : &g_library_tag;
}

os::ProcAddress FakeOs::GetProcAddress(os::LibraryHandle lib, const std::string& name) {
  resolved.push_back(name);
  // This runs before the handle check, so a throwing hook still leaves the name recorded in
  // resolved.
  if (on_resolve) on_resolve(name);
  // Returns null for any handle other than the fake one, and for names listed in missing_entries.
  if (lib != &g_library_tag || missing_entries.count(name)) return nullptr;
  return BoardEntry(name);
}

bool FakeOs::FreeLibrary(os::LibraryHandle lib) {
  ++unloads;
  return lib == &g_library_tag;
}

void FakeOs::Sleep(uint32_t ms) {
  // The start is recorded in the backend's time units, and Block advances that clock by ms instead
  // of waiting.
  sleeps.emplace_back(clock_.Now(), ms);
  clock_.Block(ms);
}

bool FakeOs::FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool FakeOs::DeleteFile(const std::string& path) {
  deleted.push_back(path);
  std::error_code ec;
  return std::filesystem::remove(path, ec);
}

std::string FakeOs::GetCurrentDir() { return std::filesystem::current_path().string(); }

ProgramRun::ProgramRun(const Profile& profile, simboard::BoardConfig board)
    : board_config(std::move(board)),
      fake_os(std::make_unique<FakeOs>(backend)),
      profile_(profile) {
  // Clears any Form1 left by an earlier run, so Form() never reaches a window that no longer
  // exists.
  Form1 = nullptr;
  os::SetCurrent(fake_os.get());
  app_ = std::make_unique<vcl::TApplication>(backend, fake_os->program_path);
  vcl::Application = app_.get();
}

ProgramRun::~ProgramRun() {
  app_.reset();
  vcl::Application = nullptr;
  Form1 = nullptr;
  os::SetCurrent(nullptr);
  ServeBoard(nullptr);
}

int ProgramRun::Run() {
  board_config.steer_file.clear();
  board_ = std::make_unique<simboard::Board>(board_config,
                                             [this] { return static_cast<double>(backend.Now()); });
  ServeBoard(board_.get());
  // The files stay empty because LoadLibraryA ignores the name and returns the fake handle.
  if (library_files) {
    dir.Write(kPortLibraryFile, "");
    dir.Write(kPortDriverFile, "");
  }
  return ProgramMain(profile_);
}

std::vector<std::string> ProgramRun::BoxTexts() const {
  std::vector<std::string> texts;
  for (const auto& b : backend.Boxes()) texts.push_back(b.request.text);
  return texts;
}

std::vector<std::string> ProgramRun::WireFrom(size_t from) const {
  // Needs Run() to have built the board, since board_ is null until then.
  return UntimedWire(*board_, from);
}

std::vector<std::string> ProgramRun::Wire() const { return UntimedWire(*board_); }

void RunInWindow(simboard::BoardConfig board, const std::function<void(ProgramRun&)>& body) {
  ProgramRun run(profiles::KR50(), std::move(board));
  run.Then([&] {
    body(run);
    // Closing the window ends the message loop, so Run() returns after the body.
    run.Form().Close();
  });
  run.Run();
}

}  // namespace testing_support
