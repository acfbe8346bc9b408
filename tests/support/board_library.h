// One in-process simulated board behind the port library's entry points, reached through the
// program's own entry-point types, and its transfers as untimed lines.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "drivers/simboard/board.h"
#include "hw/access.h"
#include "os/services.h"

namespace testing_support {

// The board the entry points reach from now on; null: none.
void ServeBoard(simboard::Board* board);
// The entry point of that name, as a loader resolves it; a stub for the six never called.
os::ProcAddress BoardEntry(const std::string& name);
// A record bound to the board, as BindPortDriver leaves it.
PortDriverRecord BoardDriver();

// The transfers from index `from` on as log lines without their times, e.g.
// "OUT  0CF8 8000F800".
std::vector<std::string> UntimedWire(const simboard::Board& board, size_t from = 0);

}  // namespace testing_support
