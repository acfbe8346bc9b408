#include "app/IOApp.h"
#include "framework/application.h"

int ProgramMain(const Profile& profile) {
  try {
    // Without a display there would be no window to show the verdict: nothing may touch
    // the hardware then.
    if (!vcl::Application->Initialize()) return 1;
    vcl::Application->CreateForm(Form1, profile);
    vcl::Application->Run();
  } catch (...) {
    vcl::Application->HandleException();
  }
  return 0;
}
