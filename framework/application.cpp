/*
 * Implements the application object, which owns the forms, runs the backend's message loop and
 * receives every backend event as its sink. Each event goes through Dispatch, which skips the
 * handler once termination is requested or the main form is closing, shows any exception that
 * escapes in the error box, and then ends the backend's turn. A depth counter passes only the
 * outermost normalise and restore of topmost windows on to the backend.
 */
#include "framework/application.h"

#include <cctype>

namespace vcl {

TApplication* Application = nullptr;

// Keeps the text after the last slash or backslash, cuts the last extension unless the dot starts
// the name, then lowers every letter after the first; "C:\Apps\DRAWER.EXE" gives "Drawer".
std::string TitleFromProgramPath(const std::string& path) {
  std::string name = path.substr(path.find_last_of("/\\") + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  for (size_t i = 1; i < name.size(); ++i) {
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  }
  return name;
}

TApplication::TApplication(Backend& backend, const std::string& program_path)
    : TComponent(nullptr), backend_(backend), title_(TitleFromProgramPath(program_path)) {
  // Must precede any form's creation, since a component copies its owner's backend when it is
  // constructed.
  SetWindowBackend(&backend_);
  backend_.Attach(this);
}

TApplication::~TApplication() {
  // The forms go while the application is still whole and their events still have a sink.
  while (!Components().empty()) delete Components().back();
  backend_.Attach(nullptr);
}

void TApplication::Run() {
  if (main_form_) main_form_->Show();
  // Terminate only sets the flag, so the loop ends after the HandleMessage in progress returns.
  while (!terminate_requested_) {
    try {
      backend_.HandleMessage();
    } catch (...) {
      HandleException();
    }
  }
}

int TApplication::MessageBox(const std::string& text, const std::string& caption, unsigned flags) {
  return backend_.ShowModalBox({BoxKind::MessageBox, caption, text, flags, topmost_depth_ > 0});
}

void TApplication::NormalizeTopMosts() {
  // Only the change from depth 0 to 1 reaches the backend.
  if (topmost_depth_++ == 0) backend_.NormalizeTopMosts();
}

void TApplication::RestoreTopMosts() {
  // The positive check keeps an unmatched restore from driving the depth below zero.
  if (topmost_depth_ > 0 && --topmost_depth_ == 0) backend_.RestoreTopMosts();
}

void TApplication::ShowException(const std::exception* e) {
  const auto* fe = dynamic_cast<const Exception*>(e);
  backend_.ShowModalBox(
      {BoxKind::ErrorBox, title_, fe ? fe->Message() : std::string(), MB_OK | MB_ICONSTOP});
}

void TApplication::HandleException() {
  try {
    throw;
  } catch (const std::exception& e) {
    ShowException(&e);
  } catch (...) {
    ShowException(nullptr);
  }
}

bool TApplication::Dispatching() const {
  return !terminate_requested_ && !(main_form_ && main_form_->Closing());
}

void TApplication::Dispatch(const std::function<void()>& handler) {
  if (!Dispatching()) return;
  try {
    handler();
  } catch (...) {
    HandleException();
  }
  // Runs even when the handler threw, but not when Dispatching refused it.
  backend_.TurnEnded();
}

bool TApplication::UserClick(TButton& button) {
  if (!button.Enabled || !button.Visible || !button.ParentForm() ||
      !button.ParentForm()->Showing()) {
    return false;
  }
  Dispatch([&button] { button.Click(); });
  return true;
}

bool TApplication::CloseRequest(TForm& form) {
  if (!form.Showing()) return false;  // no window yet, or no longer: nothing to press
  Dispatch([&form] { form.Close(); });
  return true;
}

void TApplication::TimerTick(TTimer& timer) {
  Dispatch([&timer] { timer.Fire(); });
}

void TApplication::EndSession() {
  // Through Dispatch, so a main form already closing is not closed twice; Terminate follows either
  // way.
  if (main_form_) Dispatch([this] { main_form_->Close(); });
  Terminate();
}

void TApplication::DisplayLost() {
  // The first form may still be in its creation, and so not yet the main form.
  TForm* form = main_form_;
  for (TComponent* c : Components()) {
    // Keeps the first form among the owned components only when there is no main form yet.
    if (!form) form = dynamic_cast<TForm*>(c);
  }
  if (form) {
    // Called directly, not through Dispatch, so the form closes even when termination was already
    // requested.
    try {
      form->Close();
    } catch (...) {
      HandleException();
    }
  }
  Terminate();
}

void ShowMessage(const std::string& text) {
  // Relies on the global Application having been set.
  Application->GetBackend().ShowModalBox(
      {BoxKind::PlainMessage, Application->Title(), text, MB_OK, false});
}

}  // namespace vcl
