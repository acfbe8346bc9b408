// Win32 backend: the native window on Windows.
#pragma once

#include <memory>

#include "framework/backend.h"

namespace vcl {

class Win32Backend : public Backend {
 public:
  Win32Backend();
  ~Win32Backend() override;

  double ScreenDpi() override;
  TextExtent MeasureText(const std::string& text, const TFont& font, int pixel_height) override;
  int ShowModalBox(const BoxRequest& box) override;
  void ShowForm(TForm& form) override;
  void HideForm(TForm& form) override;
  void ControlChanged(TControl& control) override;
  void FormDestroyed(TForm& form) override;
  void TimerChanged(TTimer& timer) override;
  void TimerDestroyed(TTimer& timer) override;
  void HandleMessage() override;
  void NormalizeTopMosts() override;
  void RestoreTopMosts() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vcl
