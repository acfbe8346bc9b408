#include "framework/win32/boxes.h"

namespace vcl::win32 {

int ShowBox(const BoxRequest& request) {
  // No owner, so the box is centred on the screen; task-modal, so every window of the
  // program is disabled while it is up.
  UINT type = MB_OK | MB_TASKMODAL | MB_SETFOREGROUND;
  if (request.kind != BoxKind::PlainMessage) type |= request.flags & MB_ICONMASK;
  return MessageBoxA(nullptr, request.text.c_str(), request.caption.c_str(), type);
}

namespace {

// A callback of the system's: its convention, which a lambda does not have on i686.
BOOL CALLBACK CollectTopMost(HWND w, LPARAM data) {
  if (IsWindowVisible(w) && (GetWindowLongA(w, GWL_EXSTYLE) & WS_EX_TOPMOST)) {
    reinterpret_cast<std::vector<HWND>*>(data)->push_back(w);
  }
  return TRUE;
}

}  // namespace

void TopMosts::Normalize() {
  lowered_.clear();
  EnumThreadWindows(GetCurrentThreadId(), CollectTopMost, reinterpret_cast<LPARAM>(&lowered_));
  for (HWND w : lowered_) {
    SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

void TopMosts::Restore() {
  for (HWND w : lowered_) {
    if (IsWindow(w)) {
      SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
  }
  lowered_.clear();
}

}  // namespace vcl::win32
