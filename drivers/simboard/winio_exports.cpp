// The port-I/O library entry points over one process-wide simulated board.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>

#include "drivers/simboard/board.h"

#ifdef _WIN32
#define SIMBOARD_EXPORT extern "C" __declspec(dllexport)
#else
#define SIMBOARD_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

std::mutex board_mutex;

// Built on first use so that the board file is read from the directory the program
// runs in, not wherever the library happened to be loaded from.
simboard::Board& TheBoard() {
  static simboard::Board board = [] {
    std::ostringstream text;
    if (std::ifstream file("WinIo32.sys"); file) text << file.rdbuf();
    simboard::BoardConfig config = simboard::ParseBoardFile(text.str());
    config.keep_transfers = false;  // nobody reads them here; the log file is the record
    const auto start = std::chrono::steady_clock::now();
    return simboard::Board(std::move(config), [start] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
          .count();
    });
  }();
  return board;
}

}  // namespace

SIMBOARD_EXPORT bool InitializeWinIo(void) {
  std::lock_guard lock(board_mutex);
  return TheBoard().InitializeWinIo();
}

// May throw; the program catches it.
SIMBOARD_EXPORT void ShutdownWinIo(void) {
  std::lock_guard lock(board_mutex);
  TheBoard().ShutdownWinIo();
}

SIMBOARD_EXPORT bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
  std::lock_guard lock(board_mutex);
  return TheBoard().GetPortVal(port, value, size);
}

SIMBOARD_EXPORT bool SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
  std::lock_guard lock(board_mutex);
  return TheBoard().SetPortVal(port, value, size);
}

// Resolved by the program but never called.
SIMBOARD_EXPORT void* MapPhysToLin(void*, uint32_t, void**) { return nullptr; }
SIMBOARD_EXPORT bool UnmapPhysicalMemory(void*, void*) { return false; }
SIMBOARD_EXPORT bool GetPhysLong(void*, uint32_t*) { return false; }
SIMBOARD_EXPORT bool SetPhysLong(void*, uint32_t) { return false; }
SIMBOARD_EXPORT bool InstallWinIoDriver(const char*, bool) { return false; }
SIMBOARD_EXPORT bool RemoveWinIoDriver(void) { return false; }
