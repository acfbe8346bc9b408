// The program file of one deliverable; the build names the profile it carries.
#include "app/IOApp.h"
#include "framework/fltk/fltk_backend.h"
#include "os/services.h"

#ifndef TILLKICK_PROFILE
#error "TILLKICK_PROFILE names the profile this program carries"
#endif

int main() {
  vcl::FltkBackend backend;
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
