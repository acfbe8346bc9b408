// An access record bound to an in-process simulated board, with what hw/ says recorded as
// "message|text", "alarm|text" and "status|text".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drivers/simboard/board.h"
#include "hw/access.h"
#include "tests/support/board_library.h"

namespace testing_support {

// The base the healthy board's GPIOBASE (0x481) gives.
inline constexpr uint32_t kBoardBase = 0x480;

class BoardAccess {
 public:
  explicit BoardAccess(simboard::BoardConfig config = {})
      : board_(std::move(config), [] { return 0.0; }) {
    ServeBoard(&board_);
    hw.PortDriver = BoardDriver();
    hw.PortDriver.InitializeWinIo();
    hw.DriverReady = true;
    hw.GpioBase = kBoardBase;
    hw.message = [this](const std::string& text) { said.push_back("message|" + text); };
    hw.alarm = [this](const std::string& text) { said.push_back("alarm|" + text); };
    hw.status = [this](const std::string& text) { said.push_back("status|" + text); };
  }
  ~BoardAccess() { ServeBoard(nullptr); }
  BoardAccess(const BoardAccess&) = delete;
  BoardAccess& operator=(const BoardAccess&) = delete;

  HwAccess hw;
  std::vector<std::string> said;

  // The transfers since the last call, without the initialisation.
  std::vector<std::string> NewWire() {
    std::vector<std::string> wire = UntimedWire(board_, seen_);
    seen_ = board_.Transfers().size();
    return wire;
  }
  simboard::Board& Board() { return board_; }

 private:
  simboard::Board board_;
  size_t seen_ = 1;  // the initialisation
};

}  // namespace testing_support
