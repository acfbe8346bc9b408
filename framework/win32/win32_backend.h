// Win32 backend: the native window on Windows.
#pragma once

#include <memory>

#include "framework/desktop_backend.h"

namespace vcl {

// Every override is declared here, and the members behind them are kept in Impl.
class Win32Backend : public DesktopBackend {
 public:
  Win32Backend();
  // Declared here rather than defaulted, because the unique_ptr can delete Impl only where Impl is
  // a complete type.
  ~Win32Backend() override;

  double ScreenDpi() override;
  TextExtent MeasureText(const std::string& text, const TFont& font, int pixel_height) override;
  int ShowModalBox(const BoxRequest& box) override;
  void HandleMessage() override;
  void NormalizeTopMosts() override;
  void RestoreTopMosts() override;

 protected:
  FormDriver& Forms() override;
  TimerDriver& Timers() override;

 private:
  // Incomplete in this header, so code that includes it never sees its members.
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vcl
