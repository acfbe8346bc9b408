#include "app/IOApp.h"
#include "framework/application.h"
#include "profiles/profile.h"

int ProgramMain(const Profile& profile) {
  try {
    // Without a display there would be no window to show the verdict: nothing may touch
    // the hardware then.
    vcl::Application->Description = std::string("TillKick ") + profile.name;
    if (!vcl::Application->Initialize()) return 1;
    vcl::Application->CreateForm(Form1, profile);
    vcl::Application->Run();
  } catch (...) {
    vcl::Application->HandleException();
  }
  return 0;
}
