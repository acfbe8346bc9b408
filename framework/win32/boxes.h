// Modal boxes as the system's own message boxes, and the topmost windows around them.
#pragma once

#include <vector>

#include "framework/win32/windows_api.h"

namespace vcl::win32 {

// Shows the box with MessageBoxA, centred on the screen and modal to every window of the
// program; the system's modal loop dispatches timer ticks meanwhile.
int ShowBox(const BoxRequest& request);

// Takes the program's topmost windows out of the topmost band while a box is up, and
// puts them back after.
class TopMosts {
 public:
  void Normalize();
  void Restore();

 private:
  std::vector<HWND> lowered_;
};

}  // namespace vcl::win32
