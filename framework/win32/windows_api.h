// The one place the Win32 backend takes <windows.h> from: after the framework's headers,
// whose MB_ and ID constants its macros would otherwise rewrite, and without the macros
// that rename the framework's own MessageBox and DeleteFile.
#pragma once

// clang-format off
#include "framework/application.h"
#include "framework/backend.h"
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// clang-format on

#undef MessageBox
#undef DeleteFile
