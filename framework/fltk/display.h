// The connection to the X server: opened by the application's initialisation, before
// anything else is done, and what happens when it breaks.
#pragma once

#include <functional>

namespace vcl::fltk {

// Opens the display for FLTK; false, said on standard error with the display's name, when
// it cannot. `lost` runs if the connection breaks later; the process then ends with status 1.
bool OpenDisplay(std::function<void()> lost);

}  // namespace vcl::fltk
