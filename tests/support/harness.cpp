#include "tests/support/harness.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/support/board_library.h"

namespace testing_support {

namespace {

int g_library_tag = 0;  // its address is the fake library handle

}  // namespace

std::filesystem::path NewTempDirectory(const std::string& stem) {
  // What mkdtemp does, on every system: a random name, taken by whoever creates it first.
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    std::filesystem::path path = base / (stem + suffix);
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("no new temporary directory under " + base.string());
}

ScratchDir::ScratchDir() {
  path_ = NewTempDirectory("tillkick-test-");
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::Write(const std::string& name, const std::string& content) const {
  std::ofstream(path_ / name, std::ios::binary) << content;
}

std::string ScratchDir::Read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

os::LibraryHandle FakeOs::LoadLibraryA(const std::string&) {
  ++loads;
  return load_fails ? nullptr : &g_library_tag;
}

os::ProcAddress FakeOs::GetProcAddress(os::LibraryHandle lib, const std::string& name) {
  resolved.push_back(name);
  if (on_resolve) on_resolve(name);
  if (lib != &g_library_tag || missing_entries.count(name)) return nullptr;
  return BoardEntry(name);
}

bool FakeOs::FreeLibrary(os::LibraryHandle lib) {
  ++unloads;
  return lib == &g_library_tag;
}

void FakeOs::Sleep(uint32_t ms) {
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
  ResetProgramState();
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
  return UntimedWire(*board_, from);
}

std::vector<std::string> ProgramRun::Wire() const { return UntimedWire(*board_); }

void RunInWindow(simboard::BoardConfig board, const std::function<void(ProgramRun&)>& body) {
  ProgramRun run(profiles::KR50(), std::move(board));
  run.Then([&] {
    body(run);
    run.Form().Close();
  });
  run.Run();
}

}  // namespace testing_support
