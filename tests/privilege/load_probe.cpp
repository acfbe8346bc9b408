// Loads WinIo32.dll by plain name through the program's own library search and says
// whether the process runs privileged and which file it loaded.
#include <dlfcn.h>
#include <sys/auxv.h>

#include <cstdio>

#include "os/services.h"

int main() {
  std::printf("secure=%lu\n", getauxval(AT_SECURE));
  os::LibraryHandle lib = os::LoadLibraryA("WinIo32.dll");
  Dl_info info{};
  void* entry = lib ? os::GetProcAddress(lib, "InitializeWinIo") : nullptr;
  std::printf("loaded=%s\n", entry && dladdr(entry, &info) ? info.dli_fname : "none");
  return 0;
}
