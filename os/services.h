// Operating-system services the program uses: POSIX (posix.cpp) or Windows (win32.cpp),
// chosen by the build; tests install fakes.
#pragma once

#include <cstdint>
#include <string>

namespace os {

using LibraryHandle = void*;
using ProcAddress = void*;

class Services {
 public:
  virtual ~Services() = default;
  // Loads a library by plain name, searching the program's folder, then the system's
  // library path, then the current directory; a privileged process (file capability or
  // setuid) skips the current directory. Null on failure.
  virtual LibraryHandle LoadLibraryA(const std::string& name) = 0;
  virtual ProcAddress GetProcAddress(LibraryHandle lib, const std::string& name) = 0;
  virtual bool FreeLibrary(LibraryHandle lib) = 0;
  // Suspends the calling thread for at least `ms`, signals or not, to the millisecond
  // where the system allows.
  virtual void Sleep(uint32_t ms) = 0;
  // Microseconds from an arbitrary start on the clock that Sleep waits on; never goes back.
  virtual uint64_t MonotonicMicros() = 0;
  // True for an existing file; a directory does not count.
  virtual bool FileExists(const std::string& path) = 0;
  virtual bool DeleteFile(const std::string& path) = 0;
  virtual std::string GetCurrentDir() = 0;
  // Full path of the running program file.
  virtual std::string ProgramPath() = 0;
  // What joins a directory and a file name.
  virtual char PathDelimiter() const = 0;
};

// The services in force; the platform's own unless a test installed others.
Services& Current();
void SetCurrent(Services* services);  // null restores the default

// Convenience forwards to Current().
inline LibraryHandle LoadLibraryA(const std::string& n) { return Current().LoadLibraryA(n); }
inline ProcAddress GetProcAddress(LibraryHandle l, const std::string& n) {
  return Current().GetProcAddress(l, n);
}
inline bool FreeLibrary(LibraryHandle l) { return Current().FreeLibrary(l); }
inline void Sleep(uint32_t ms) { Current().Sleep(ms); }
inline uint64_t MonotonicMicros() { return Current().MonotonicMicros(); }
inline bool FileExists(const std::string& p) { return Current().FileExists(p); }
inline bool DeleteFile(const std::string& p) { return Current().DeleteFile(p); }
inline std::string GetCurrentDir() { return Current().GetCurrentDir(); }

}  // namespace os
