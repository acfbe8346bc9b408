// Where the port helper's transfers go: the machine's ports (portd_io_x86.cpp), or, in
// the build for host tests, a port space in a shared file (portd_io_mem.cpp). The rest of
// the helper is the same in both.
#pragma once

#include <stdint.h>

namespace portd {

// The lock that makes one helper per machine the owner of the ports, and the root-owned
// settings. The in-memory build keeps both in the directory it is started in.
extern const char* const kLockFile;
extern const char* const kSettingsFile;
// Who may own the settings file besides root (the in-memory build: the caller too).
bool SettingsOwnerTrusted(unsigned uid);

// Called before the helper leaves its starting directory.
bool PreparePorts();
// Asks for the ports [first, first + count); false with errno set.
bool OpenPorts(uint16_t first, uint32_t count);
uint32_t PortIn(uint16_t port, uint8_t size);
void PortOut(uint16_t port, uint32_t value, uint8_t size);

}  // namespace portd
