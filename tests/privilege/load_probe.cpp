// Loads WinIo32.dll by plain name through the program's own library search and says
// whether the process runs privileged and which file it loaded.
#include <dlfcn.h>
#include <limits.h>
#include <sys/auxv.h>

#include <cstdio>
#include <cstdlib>

#include "os/services.h"

int main() {
  std::printf("secure=%lu\n", getauxval(AT_SECURE));
  os::LibraryHandle lib = os::LoadLibraryA("WinIo32.dll");
  Dl_info info{};
  void* entry = lib ? os::GetProcAddress(lib, "InitializeWinIo") : nullptr;
  // The loader names the file as it was asked for it, relative for the current directory.
  char path[PATH_MAX];
  const bool found = entry && dladdr(entry, &info) && realpath(info.dli_fname, path);
  std::printf("loaded=%s\n", found ? path : "none");
  return 0;
}
