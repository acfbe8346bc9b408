// The one seam of the service's ports: a backend fills a PortIo with its paths, its
// options, its prepare step and its transfers. This build's backend is the machine's
// ports (port_io_x86.cpp), or, in the build for host tests, an in-memory port space of the
// test's (tests/portd/mem_port_io.cpp); the rest of the service is the same with either.
#pragma once

#include <stdint.h>

namespace portd {

// Where the service's files are and whom it serves as: the backend's defaults, then the
// options.
struct Paths {
  const char* settings;        // the root-only settings file; null for none
  const char* sysfs;           // the root of sysfs (the bridge's configuration file, drivers)
  const char* state;           // the folder of the lock and the held-bits record
  const char* user;            // whom root gives way to
  const char* group;           // whose members may use a socket made with --listen
  bool starter_owns_settings;  // the settings file may be the starter's as well as root's
};

struct PortIo {
  Paths paths;
  // An option of this backend ("--sysfs", value) into paths; false when it has none by
  // that name. A null value only asks.
  bool (*option)(Paths* paths, const char* name, const char* value);
  // Once the options are read, before anything is lowered: false when there are no ports.
  bool (*prepare)(const Paths& paths);
  // Why this backend must not serve (a kernel driver on the block), asked once what the
  // last instance held is lowered; it says why and ends, or returns.
  void (*refuse)(const Paths& paths);
  // Asks for the ports [first, first + count); false with errno set.
  bool (*open)(uint16_t first, uint32_t count);
  uint32_t (*in)(uint16_t port, uint8_t size);
  void (*out)(uint16_t port, uint32_t value, uint8_t size);
  // A named step of the start passed ("lock", "record", "ports", "lowered", "drop"); the
  // test build may end there, as a kill would.
  void (*checkpoint)(const char* step);
};

// This build's backend.
PortIo Ports();

}  // namespace portd
