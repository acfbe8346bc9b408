// Modal boxes drawn the Windows way: the plain message, the message box and the error box.
#pragma once

#include "framework/backend.h"
#include "framework/fltk/accessibility.h"
#include "framework/fltk/colors_fonts.h"
#include "framework/layout.h"

namespace vcl::fltk {

// Shows the box centred on the screen and runs FLTK's loop, timeouts included, until it
// is answered; every answer is OK. `a11y` is told of it while it is open.
int ShowBox(const BoxRequest& request, FontTable& fonts, const Scaling& scaling,
            Accessibility& a11y);

}  // namespace vcl::fltk
