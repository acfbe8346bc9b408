// Forms as FLTK windows: each form and its controls realised as widgets, and every
// property put on them as the framework has laid it out.
#pragma once

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.h"
#include "framework/fltk/colors_fonts.h"
#include "framework/layout.h"

namespace vcl::fltk {

class FormViews {
 public:
  // Clicks and close requests go to `backend`'s event sink.
  FormViews(Backend& backend, FontTable& fonts) : backend_(backend), fonts_(fonts) {}
  ~FormViews();
  FormViews(const FormViews&) = delete;
  FormViews& operator=(const FormViews&) = delete;

  void Show(TForm& form);
  void Hide(TForm& form);
  // Puts the changed properties of the control's form on its widgets.
  void Changed(TControl& control);
  void Destroyed(TForm& form);

 private:
  struct View;

  // What was last put on a widget, so that redundant property writes cost nothing.
  struct Applied {
    DeviceRect rect;
    std::string text;
    Fl_Font face = 0;
    int size = 0;
    Fl_Color fg = 0, bg = 0;
    bool visible = true;
    bool enabled = true;
    const TBitmap* picture = nullptr;
    bool operator==(const Applied&) const = default;
  };

  struct Realised {
    View* view = nullptr;
    TControl* control = nullptr;
    Fl_Widget* widget = nullptr;  // owned by the form's window
    std::optional<Applied> applied;
  };

  struct FormApplied {
    std::string title;
    Fl_Color bg = 0;
    int x = 0, y = 0, w = 0, h = 0;
    bool enabled = true;
    bool operator==(const FormApplied&) const = default;
  };

  struct View {
    FormViews* views = nullptr;
    TForm* form = nullptr;
    Fl_Double_Window* window = nullptr;
    std::vector<std::unique_ptr<Realised>> controls;
    std::optional<FormApplied> applied;
  };

  static void WindowCallback(Fl_Widget*, void* data);
  static void ButtonCallback(Fl_Widget*, void* data);
  View& Realise(TForm& form);
  // Cheap when nothing changed, so it runs on every property write.
  void Sync(View& view);
  void Apply(Realised& r, const Applied& a, const Scaling& s);
  void Forget(View& view);
  const Fl_RGB_Image* Icon();

  Backend& backend_;
  FontTable& fonts_;
  std::map<TForm*, std::unique_ptr<View>> forms_;
  std::map<TControl*, Realised*> realised_;
  std::vector<uchar> icon_pixels_;
  std::unique_ptr<Fl_RGB_Image> icon_;
};

}  // namespace vcl::fltk
