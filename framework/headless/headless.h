// Headless backend for tests: virtual time, recorded and scripted modal boxes, a scripted
// message loop that can never hang, and a fixed-advance font, so that the framework's
// layout gives the same kind of geometry as in a real window, predictably.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/backend.h"

namespace vcl {

class TButton;

class HeadlessBackend : public Backend {
 public:
  struct Box {
    BoxRequest request;
    uint64_t at_ms;
  };

  // Virtual clock in milliseconds.
  uint64_t Now() const { return now_ms_; }
  // Moves the clock without firing timers, as a blocked GUI thread does (sleeps).
  void Block(uint64_t ms) { now_ms_ += ms; }
  // Lets `ms` of time pass on an idle loop: every timer that falls due fires, in order.
  void Advance(uint64_t ms);

  // Loop steps; each HandleMessage runs the next one. When the script has run out the
  // loop asks the main form to close, so that a test never hangs.
  std::deque<std::function<void()>> script;
  bool ran_out_of_script = false;

  // Called while a box is open, before it is answered with OK; it may call Advance to
  // run the ticks that a real modal loop would dispatch.
  std::function<void(const Box&)> while_box_open;

  const std::vector<Box>& Boxes() const { return boxes_; }
  int FormsShown() const { return forms_shown_; }
  // How many property writes of the control (or form) reached the backend.
  int PropertyWrites(const TControl& control) const;
  int ArmedTimers() const { return static_cast<int>(timers_.size()); }

  // A user's click: dispatched only when the button is enabled, visible and its form shown.
  bool UserClick(TButton& button);
  // A close request from the window's title bar, dispatched as the real windows do; only
  // a shown form has a title bar.
  bool UserClose(TForm& form);
  // The connection to the display breaks, as when the X server goes away.
  void LoseDisplay();
  // Initialize fails, as with no display to open.
  bool no_display = false;

  // The screen density the layout scales to.
  double dpi = 96;
  // The font model: every character is this wide, every line `pixel_height` high.
  static int GlyphAdvance(int pixel_height) { return (pixel_height + 1) / 2; }

  bool Initialize() override { return !no_display; }
  double ScreenDpi() override;
  TextExtent MeasureText(const std::string& caption, const TFont& font, int pixel_height) override;
  int ShowModalBox(const BoxRequest& box) override;
  void ShowForm(TForm& form) override;
  void ControlChanged(TControl& control) override;
  void TimerChanged(TTimer& timer) override;
  void TimerDestroyed(TTimer& timer) override;
  void HandleMessage() override;

 private:
  uint64_t now_ms_ = 0;
  std::vector<Box> boxes_;
  std::map<TTimer*, uint64_t> timers_;  // armed timers and their next due time
  int forms_shown_ = 0;
  std::map<const TControl*, int> writes_;
};

}  // namespace vcl
