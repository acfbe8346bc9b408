#include "os/posix.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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
    if (name.find('/') != std::string::npos) return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The Windows order for a plain name: the program's folder, the system's library
    // path, then the current directory.
    const std::string in_program_dir = DirOf(ProgramPath()) + "/" + name;
    if (FileExists(in_program_dir)) {
      if (void* h = dlopen(in_program_dir.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    if (void* h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    // A privileged process never loads from the current directory: anyone who can write
    // a directory and start the program there would run code with its privilege.
    if (privileged_()) return nullptr;
    const std::string in_current_dir = GetCurrentDir() + "/" + name;
    return dlopen(in_current_dir.c_str(), RTLD_NOW | RTLD_LOCAL);
  }

  ProcAddress GetProcAddress(LibraryHandle lib, const std::string& name) override {
    return lib ? dlsym(lib, name.c_str()) : nullptr;
  }

  bool FreeLibrary(LibraryHandle lib) override { return lib && dlclose(lib) == 0; }

  void Sleep(uint32_t ms) override {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }

  bool FileExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }

  bool DeleteFile(const std::string& path) override { return ::unlink(path.c_str()) == 0; }

  std::string GetCurrentDir() override {
    std::vector<char> buf(PATH_MAX);
    return ::getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
  }

  std::string ProgramPath() override {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }

  char PathDelimiter() const override { return '/'; }

 private:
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
