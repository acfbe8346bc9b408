#include "app/IOApp.h"

int ProgramMain(const Profile& profile) {
  try {
    vcl::Application->Initialize();
    vcl::Application->CreateForm(Form1, profile);
    vcl::Application->Run();
  } catch (...) {
    vcl::Application->HandleException();
  }
  return 0;
}
