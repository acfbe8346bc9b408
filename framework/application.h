// The application object: main form, message loop, termination, modal boxes and the
// error box for exceptions.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "framework/backend.h"
#include "framework/forms.h"

namespace vcl {

// It is its backend's event sink: every event a backend delivers passes through Dispatch.
class TApplication : public TComponent, public EventSink {
 public:
  // `program_path` names the program file; the title derives from it. The backend
  // realises every form the application owns and delivers their events to it.
  TApplication(Backend& backend, const std::string& program_path);
  ~TApplication() override;

  // Opens the display; false when there is none, and then no form must be created.
  bool Initialize() { return backend_.Initialize(); }

  // Creates a form owned by the application: constructor, then OnCreate. The first form
  // created becomes the main form once its creation has finished.
  template <class T, class... A>
  void CreateForm(T*& reference, A&&... args) {
    T* form = new T(this, std::forward<A>(args)...);
    reference = form;
    form->DoCreate();
    if (!main_form_) main_form_ = form;
  }

  // Shows the main form and dispatches events until termination is requested.
  void Run();
  // Posts the quit request: the running handler goes on, the loop ends when it sees it.
  void Terminate() { terminate_requested_ = true; }
  bool Terminated() const override { return terminate_requested_; }

  TForm* MainForm() const { return main_form_; }
  const std::string& Title() const override { return title_; }
  const TIcon* Icon = nullptr;
  // Said by assistive tools of a window whose caption is blank; set before Initialize.
  std::string Description;

  int MessageBox(const std::string& text, const std::string& caption, unsigned flags);
  // Nested calls act at the outermost level only; a restore without a normalise does
  // nothing.
  void NormalizeTopMosts();
  void RestoreTopMosts();
  // The error box for an exception: its message for the framework's exceptions, an
  // empty text for any other.
  void ShowException(const std::exception* e);
  // Shows the exception being handled; call from inside a catch block.
  void HandleException();
  // Runs an event handler the way the message loop does: an exception that escapes it
  // is shown in the error box. Once the main form has begun to close or termination was
  // requested, the handler is not run: events still queued then (a second close, a click
  // or a tick in the same batch) must not reach a program that has released its resources.
  void Dispatch(const std::function<void()>& handler);
  // Whether events still reach their handlers.
  bool Dispatching() const;

  // The backend's entry points (EventSink).
  bool UserClick(TButton& button) override;
  bool CloseRequest(TForm& form) override;
  void TimerTick(TTimer& timer) override;
  void EndSession() override;
  void DisplayLost() override;
  const TIcon* WindowIcon() const override { return Icon; }
  const std::string& WindowDescription() const override { return Description; }

  Backend& GetBackend() const { return backend_; }

 private:
  Backend& backend_;
  std::string title_;
  TForm* main_form_ = nullptr;
  bool terminate_requested_ = false;
  int topmost_depth_ = 0;
};

// The application's title: the file name without extension, every letter after the
// first in lower case.
std::string TitleFromProgramPath(const std::string& path);

extern TApplication* Application;

// The plain message: centred on the screen, the application's title as caption, one OK
// button, no icon.
void ShowMessage(const std::string& text);

}  // namespace vcl
