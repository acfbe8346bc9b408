// The services on the Windows API itself.
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <mmsystem.h>
// <windows.h> renames DeleteFile to its ANSI form; the interface's name stays as it is.
#undef DeleteFile

#include <cstring>

#include "os/services.h"

namespace os {
namespace {

class Win32Services final : public Services {
 public:
  // The plain name, so that the system's search order decides which file loads.
  LibraryHandle LoadLibraryA(const std::string& name) override {
    return ::LoadLibraryA(name.c_str());
  }

  ProcAddress GetProcAddress(LibraryHandle lib, const std::string& name) override {
    if (!lib) return nullptr;
    const FARPROC fn = ::GetProcAddress(static_cast<HMODULE>(lib), name.c_str());
    ProcAddress p;
    static_assert(sizeof fn == sizeof p);
    std::memcpy(&p, &fn, sizeof p);
    return p;
  }

  bool FreeLibrary(LibraryHandle lib) override {
    return lib && ::FreeLibrary(static_cast<HMODULE>(lib)) != 0;
  }

  // The system timer ticks every 15.6 ms unless a program asks for more: a sleep would last
  // up to a tick longer. The finer tick costs power, so only while sleeping.
  void Sleep(uint32_t ms) override {
    const bool fine = timeBeginPeriod(1) == TIMERR_NOERROR;
    ::Sleep(ms);
    if (fine) timeEndPeriod(1);
  }

  // The performance counter: there on every version, where GetTickCount64 is not.
  uint64_t MonotonicMicros() override {
    LARGE_INTEGER frequency{}, count{};
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&count);
    const auto f = static_cast<uint64_t>(frequency.QuadPart);
    const auto c = static_cast<uint64_t>(count.QuadPart);
    // In two parts, so that a fast counter does not overflow.
    return c / f * 1000000u + c % f * 1000000u / f;
  }

  bool FileExists(const std::string& path) override {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  bool DeleteFile(const std::string& path) override { return ::DeleteFileA(path.c_str()) != 0; }

  std::string GetCurrentDir() override {
    // Asked for the size first: the directory may be longer than MAX_PATH.
    const DWORD size = ::GetCurrentDirectoryA(0, nullptr);
    if (size == 0) return {};
    std::string dir(size, '\0');
    const DWORD n = ::GetCurrentDirectoryA(size, dir.data());
    if (n == 0 || n >= size) return {};
    dir.resize(n);
    return dir;
  }

  std::string ProgramPath() override {
    // GetModuleFileNameA cuts the name off at the buffer without saying how long it is.
    std::string path(MAX_PATH, '\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return {};
      if (n < path.size()) {
        path.resize(n);
        return path;
      }
      path.resize(path.size() * 2);
    }
  }

  char PathDelimiter() const override { return '\\'; }
};

Win32Services g_win32;
Services* g_current = &g_win32;

}  // namespace

Services& Current() { return *g_current; }
void SetCurrent(Services* services) { g_current = services ? services : &g_win32; }

}  // namespace os
