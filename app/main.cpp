// The program file of one deliverable; the build names the profile it carries.
#include "app/IOApp.h"
#include "app/icon.h"
#include "framework/application.h"
#include "os/process.h"
#include "os/services.h"
#include "profiles/profile.h"

// The window backend of the platform, chosen by the build.
#if defined(_WIN32)
#include "framework/win32/win32_backend.h"
using WindowBackend = vcl::Win32Backend;
#elif defined(__unix__)
#include "framework/fltk/fltk_backend.h"
using WindowBackend = vcl::FltkBackend;
#else
#error "no window backend for this platform"
#endif

#ifndef TILLKICK_PROFILE
#error "TILLKICK_PROFILE names the profile this program carries"
#endif

int main() {
  // Before anything opens a file.
  os::OpenStandardDescriptors();
  WindowBackend backend;
  int rc = 0;
  {
    vcl::TApplication app(backend, os::Current().ProgramPath());
    app.Icon = &ProgramIcon();
    vcl::Application = &app;
    rc = ProgramMain(profiles::TILLKICK_PROFILE());
  }
  vcl::Application = nullptr;
  return rc;
}
