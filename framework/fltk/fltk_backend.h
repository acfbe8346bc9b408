// FLTK backend: the real desktop window on Linux.
#pragma once

#include <memory>

#include "framework/backend.h"

namespace vcl {

class FltkBackend : public Backend {
 public:
  FltkBackend();
  ~FltkBackend() override;

  bool Initialize() override;
  double ScreenDpi() override;
  TextExtent MeasureText(const std::string& caption, const TFont& font, int pixel_height) override;
  int ShowModalBox(const BoxRequest& box) override;
  void ShowForm(TForm& form) override;
  void HideForm(TForm& form) override;
  void ControlChanged(TControl& control) override;
  void FormDestroyed(TForm& form) override;
  void TimerChanged(TTimer& timer) override;
  void TimerDestroyed(TTimer& timer) override;
  void HandleMessage() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vcl
