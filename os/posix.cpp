#include "os/posix.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "os/services.h"

namespace os {
namespace {

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Set for a program started with a file capability or setuid.
bool SecureExecution() { return getauxval(AT_SECURE) != 0; }

class PosixServices final : public Services {
 public:
  explicit PosixServices(bool (*privileged)() = SecureExecution) : privileged_(privileged) {}

  LibraryHandle LoadLibraryA(const std::string& name) override {
    if (name.find('/') != std::string::npos) return Load(name);
    // The Windows order for a plain name: the program's folder, the system's library
    // path, then the current directory.
    const std::string in_program_dir = DirOf(ProgramPath()) + "/" + name;
    if (FileExists(in_program_dir)) {
      if (void* h = dlopen(in_program_dir.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    if (void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    // A privileged process never loads from the current directory: anyone who can write
    // a directory and start the program there would run code with its privilege.
    if (privileged_()) return Failed();
    // Relative, so that a directory whose absolute name is longer than a path may be works.
    return Load("./" + name);
  }

  ProcAddress GetProcAddress(LibraryHandle lib, const std::string& name) override {
    return lib ? dlsym(lib, name.c_str()) : nullptr;
  }

  bool FreeLibrary(LibraryHandle lib) override { return lib && dlclose(lib) == 0; }

  void Sleep(uint32_t ms) override {
    // Towards a fixed end, so that a signal handled meanwhile neither ends the sleep early
    // nor stretches it.
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += static_cast<time_t>(ms / 1000);
    end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
      ++end.tv_sec;
      end.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) {
    }
  }

  uint64_t MonotonicMicros() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
  }

  bool FileExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  bool DeleteFile(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  std::string GetCurrentDir() override {
    // Allocated to fit: a directory may be deeper than PATH_MAX.
    char* dir = ::getcwd(nullptr, 0);
    if (!dir) return {};
    std::string text(dir);
    std::free(dir);
    return text;
  }

  std::string ProgramPath() override {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }

  char PathDelimiter() const override { return '/'; }

 private:
  // The loader's reason for a library that does not load goes to standard error: the
  // program shows no box for it.
  static LibraryHandle Load(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    return h ? h : Failed();
  }
  static LibraryHandle Failed() {
    if (const char* reason = dlerror()) std::fprintf(stderr, "%s\n", reason);
    return nullptr;
  }

  bool (*privileged_)();
};

PosixServices g_posix;
Services* g_current = &g_posix;

}  // namespace

Services& Current() { return *g_current; }
void SetCurrent(Services* services) { g_current = services ? services : &g_posix; }

std::unique_ptr<Services> MakePosixServices(bool (*privileged)()) {
  return std::make_unique<PosixServices>(privileged);
}

}  // namespace os
