// FLTK backend: the real desktop window on Linux.
#pragma once

#include <memory>

#include "framework/desktop_backend.h"

namespace vcl {

class FltkBackend : public DesktopBackend {
 public:
  FltkBackend();
  ~FltkBackend() override;

  // False when the display cannot be opened; a connection that breaks later abandons the form
  // views and tells the sink.
  bool Initialize() override;
  double ScreenDpi() override;
  TextExtent MeasureText(const std::string& caption, const TFont& font, int pixel_height) override;
  // With the display lost, the box goes to standard error and is answered IDOK.
  int ShowModalBox(const BoxRequest& box) override;
  void HandleMessage() override;

 protected:
  FormDriver& Forms() override;
  TimerDriver& Timers() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vcl
