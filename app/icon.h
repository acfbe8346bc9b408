#pragma once

#include "framework/graphics.h"

// The program's own icon: 32 x 32, 16 colours.
const vcl::TIcon& ProgramIcon();
