// The port-I/O library entry points over one process-wide simulated board.
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <utility>

#include "drivers/simboard/board.h"
#include "hw/winio.h"

#ifdef _WIN32
#include <windows.h>
#define SIMBOARD_EXPORT extern "C" __declspec(dllexport)
#else
#define SIMBOARD_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

#ifdef _WIN32
// The i686 build's thread model (win32, for Windows XP) has no std::mutex.
class BoardMutex {
 public:
  BoardMutex() { InitializeCriticalSection(&section_); }
  ~BoardMutex() { DeleteCriticalSection(&section_); }
  BoardMutex(const BoardMutex&) = delete;
  BoardMutex& operator=(const BoardMutex&) = delete;
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};
#else
using BoardMutex = std::mutex;
#endif

BoardMutex board_mutex;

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

// What a board's C library does when its shutdown goes wrong.
void RaiseShutdownFault([[maybe_unused]] const simboard::BoardConfig& config) {
#ifdef _WIN32
  if (config.shutdown_faults) {
    // Not a literal null: the compiler would turn that into a trap instruction.
    volatile uintptr_t address = 0x10;
    *reinterpret_cast<volatile uint32_t*>(address) = 0;
  }
  if (config.shutdown_raises) RaiseException(simboard::kShutdownExceptionCode, 0, 0, nullptr);
#endif
}

}  // namespace

SIMBOARD_EXPORT bool WINIO_API InitializeWinIo(void) {
  std::lock_guard lock(board_mutex);
  return TheBoard().InitializeWinIo();
}

// May throw or fault, as the board file says; the program's release guard takes it. Both
// happen outside the lock, which a fault would never give back.
SIMBOARD_EXPORT void WINIO_API ShutdownWinIo(void) {
  std::exception_ptr thrown;
  {
    std::lock_guard lock(board_mutex);
    try {
      TheBoard().ShutdownWinIo();
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  if (thrown) std::rethrow_exception(thrown);
  RaiseShutdownFault(TheBoard().Config());
}

SIMBOARD_EXPORT bool WINIO_API GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
  std::lock_guard lock(board_mutex);
  return TheBoard().GetPortVal(port, value, size);
}

SIMBOARD_EXPORT bool WINIO_API SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
  std::lock_guard lock(board_mutex);
  return TheBoard().SetPortVal(port, value, size);
}

// The program calls these four through its own types; a mismatch is a build error here.
static_assert(std::is_same_v<decltype(&InitializeWinIo), InitializeWinIoFn> &&
              std::is_same_v<decltype(&ShutdownWinIo), ShutdownWinIoFn> &&
              std::is_same_v<decltype(&GetPortVal), GetPortValFn> &&
              std::is_same_v<decltype(&SetPortVal), SetPortValFn>);

// Resolved by the program but never called.
SIMBOARD_EXPORT void* WINIO_API MapPhysToLin(void*, uint32_t, void**) { return nullptr; }
SIMBOARD_EXPORT bool WINIO_API UnmapPhysicalMemory(void*, void*) { return false; }
SIMBOARD_EXPORT bool WINIO_API GetPhysLong(void*, uint32_t*) { return false; }
SIMBOARD_EXPORT bool WINIO_API SetPhysLong(void*, uint32_t) { return false; }
SIMBOARD_EXPORT bool WINIO_API InstallWinIoDriver(const char*, bool) { return false; }
SIMBOARD_EXPORT bool WINIO_API RemoveWinIoDriver(void) { return false; }
