#include "tests/support/loaded_library.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace testing_support {

#ifdef _WIN32

namespace {
LONG WINAPI EndWithTheCode(EXCEPTION_POINTERS* e) {
  TerminateProcess(GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

// Windows knows a loaded library by its file name alone.
os::LibraryHandle LoadedLibrary(const std::string& file) { return GetModuleHandleA(file.c_str()); }

void UnloadLeftover(const std::string& file) {
  while (HMODULE lib = GetModuleHandleA(file.c_str())) FreeLibrary(lib);
}

// Wine starts its debugger for an unhandled fault even so; a filter of our own comes first.
void NoCrashDialog() {
  SetErrorMode(SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(EndWithTheCode);
}

#else

namespace {
std::string InCurrentDir(const std::string& file) {
  return (std::filesystem::current_path() / file).string();
}
}  // namespace

// The handle dlopen gives is the library's own, whatever the count.
os::LibraryHandle LoadedLibrary(const std::string& file) {
  void* lib = dlopen(InCurrentDir(file).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib) dlclose(lib);
  return lib;
}

void UnloadLeftover(const std::string& file) {
  while (void* lib = dlopen(InCurrentDir(file).c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    dlclose(lib);
    dlclose(lib);
  }
}

void NoCrashDialog() {}

#endif

}  // namespace testing_support
