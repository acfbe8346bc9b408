/*
 * Lets tests stand a simulated Board in for the port driver library. ServeBoard sets the one board
 * that four free functions, declared in the library's calling convention, forward to. BoardEntry
 * hands those functions out by export name, BoardDriver fills a driver record with them, and
 * UntimedWire renders a board's transfers without their time column so sequences compare across
 * runs. ServeBoard must be called before any handed-out entry point runs.
 */
#include "tests/support/board_library.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "hw/winio.h"

namespace testing_support {

namespace {

// Shared by every trampoline; null until ServeBoard sets it, and not deleted here.
simboard::Board* g_board = nullptr;

// Called through the program's own entry-point types, so in the library's convention.
bool WINIO_API TrampolineInit() { return g_board->InitializeWinIo(); }
void WINIO_API TrampolineShutdown() { g_board->ShutdownWinIo(); }
bool WINIO_API TrampolineGet(uint16_t port, uint32_t* value, uint8_t size) {
  return g_board->GetPortVal(port, value, size);
}
bool WINIO_API TrampolineSet(uint16_t port, uint32_t value, uint8_t size) {
  return g_board->SetPortVal(port, value, size);
}
// The build fails if a trampoline's signature or convention stops matching the types the program
// binds.
static_assert(std::is_same_v<decltype(&TrampolineInit), InitializeWinIoFn> &&
              std::is_same_v<decltype(&TrampolineShutdown), ShutdownWinIoFn> &&
              std::is_same_v<decltype(&TrampolineGet), GetPortValFn> &&
              std::is_same_v<decltype(&TrampolineSet), SetPortValFn>);
// Handed out for every other name, so lookups of exports the board does not serve still get a
// non-null address.
int TrampolineUnused() { return 0; }

template <class Fn>
os::ProcAddress AsAddress(Fn fn) {
  os::ProcAddress p;
  static_assert(sizeof fn == sizeof p);
  std::memcpy(&p, &fn, sizeof p);
  return p;
}

}  // namespace

void ServeBoard(simboard::Board* board) { g_board = board; }

// Names match exactly, case included.
os::ProcAddress BoardEntry(const std::string& name) {
  if (name == "InitializeWinIo") return AsAddress(&TrampolineInit);
  if (name == "ShutdownWinIo") return AsAddress(&TrampolineShutdown);
  if (name == "GetPortVal") return AsAddress(&TrampolineGet);
  if (name == "SetPortVal") return AsAddress(&TrampolineSet);
  return AsAddress(&TrampolineUnused);
}

PortDriverRecord BoardDriver() {
  PortDriverRecord driver;
  driver.InitializeWinIo = &TrampolineInit;
  driver.ShutdownWinIo = &TrampolineShutdown;
  driver.GetPortVal = &TrampolineGet;
  driver.SetPortVal = &TrampolineSet;
  return driver;
}

std::vector<std::string> UntimedWire(const simboard::Board& board, size_t from) {
  const auto& all = board.Transfers();
  std::vector<std::string> lines;
  for (size_t i = from; i < all.size(); ++i) {
    simboard::Transfer untimed = all[i];
    untimed.time_ms = 0;
    std::string line = simboard::FormatTransfer(untimed);
    // Strips the blanks, digits and point of the zeroed time, so "     0.000 OUT  0CF8 8000F800"
    // becomes "OUT  0CF8 8000F800"; the kind's letters stop the strip.
    line.erase(0, line.find_first_not_of(" 0.0123456789"));
    lines.push_back(line);
  }
  return lines;
}

}  // namespace testing_support
