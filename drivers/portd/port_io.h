// Where the service's transfers go: the machine's ports (port_io_x86.cpp), or, in the
// build for host tests, an in-memory port space of the test's (tests/ports). The rest of
// the service is the same in both.
#pragma once

#include <stdint.h>

namespace portd {

// The root-only settings, and the root of sysfs (the bridge's configuration file, the
// kernel's GPIO drivers). The test build takes both from its options.
const char* SettingsFile();
const char* SysfsRoot();
// Who may own the settings file besides root (the test build: the caller too).
bool SettingsOwnerTrusted(unsigned uid);
// Whom root gives way to, and whose members may use a socket made with --listen.
const char* ServiceUser();
const char* ClientGroup();

// An option of this build ("--sysfs", value); false when it has none by that name. A null
// value only asks whether it has.
bool PortOption(const char* name, const char* value);
// A named step of the start passed ("lock", "record", "ports", "lowered", "drop"); the
// test build may end there, as a kill would.
void Checkpoint(const char* step);
// Called once the options are read, before the service leaves its start directory.
bool PreparePorts();
// Asks for the ports [first, first + count); false with errno set.
bool OpenPorts(uint16_t first, uint32_t count);
uint32_t PortIn(uint16_t port, uint8_t size);
void PortOut(uint16_t port, uint32_t value, uint8_t size);

}  // namespace portd
