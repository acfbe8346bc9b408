// What the system's loader holds, asked without loading anything (tests of the release).
#pragma once

#include <string>

#include "os/services.h"

namespace testing_support {

// The library that was loaded from `file` in the current directory, or null.
os::LibraryHandle LoadedLibrary(const std::string& file);
// Unloads it however often it was loaded, so that the next test loads its own copy.
void UnloadLeftover(const std::string& file);
// Windows: a fault ends the process at once, with its code as the exit code, without a crash
// dialog or debugger. Elsewhere nothing.
void NoCrashDialog();

}  // namespace testing_support
