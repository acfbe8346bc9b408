// TERM, INT, HUP and QUIT (kill, Ctrl+C, a closed terminal, the session's end) ask the
// program to quit as the window's close button does. The handler only notes the signal and
// wakes the loop; the loop passes it on between events, never inside a handler or a box.
#pragma once

#include "framework/backend.h"

namespace vcl::fltk {

// Catches the four signals from now on, each waking the loop with a byte on `wake_fd`; -1
// once the loop is gone, when a signal still changes nothing. A signal the program was
// started with ignored (nohup, a script's background job) stays ignored.
void CatchQuitSignals(int wake_fd);

// Hands a quit signal that came since the start to `backend`'s sink, once; true when it
// did so now.
bool PassOnQuitSignal(Backend& backend);

}  // namespace vcl::fltk
