// The port library's interface: its file names and the four entry points the program calls.
// Declared here once, for the program, the tests and the simulated board alike: a call
// through a pointer of the wrong convention corrupts the stack on the first call.
#pragma once

#include <cstdint>

// A board's own 32-bit Windows library exports these names undecorated with the standard
// Windows calling convention; every other target has only one convention.
#if defined(_WIN32) && defined(__i386__)
#define WINIO_API __stdcall
#else
#define WINIO_API
#endif

// Its results are one byte wide: only the low byte of the register is looked at.
static_assert(sizeof(bool) == 1);

using InitializeWinIoFn = bool(WINIO_API*)();
using ShutdownWinIoFn = void(WINIO_API*)();
using GetPortValFn = bool(WINIO_API*)(uint16_t port, uint32_t* value, uint8_t size);
using SetPortValFn = bool(WINIO_API*)(uint16_t port, uint32_t value, uint8_t size);

inline constexpr const char* kPortLibraryFile = "WinIo32.dll";
inline constexpr const char* kPortDriverFile = "WinIo32.sys";
