// Binding of the port-I/O library and 32-bit port transfers.
#pragma once

#include <cstdint>

#include "hw/access.h"

// Loads the library from the current directory's pair of files and resolves its entry
// points into hw.PortDriver. Says its own message when a file or a required entry point is
// missing.
bool BindPortDriver(HwAccess& hw);
uint32_t ReadPort32(HwAccess& hw, uint32_t port);
void WritePort32(HwAccess& hw, uint32_t port, uint32_t value);
// Shuts the library down (when ready) and unloads it; "Delete false!!" on failure.
void ReleasePortDriver(HwAccess& hw);
