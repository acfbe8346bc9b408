// What the process needs of its system beyond the services: its standard descriptors, and
// the signals held back while a kick line is high. POSIX (process_posix.cpp) or Windows
// (process_win32.cpp), chosen by the build.
#pragma once

namespace os {

// Opens each of descriptors 0, 1 and 2 that is closed on the null device, so that no file
// the program opens later takes one of them and gets another's output written into it.
void OpenStandardDescriptors();

// While it lives, every signal sent from outside whose default action ends or stops the
// process is held back; one that came meanwhile is delivered when it ends. A pulse runs
// inside one: a line left high burns the drawer's solenoid.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

}  // namespace os
