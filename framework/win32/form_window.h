// Forms as top-level windows with native child controls (STATIC, BUTTON, EDIT), so that
// every text can be read from outside with WM_GETTEXT; every property put on them as the
// framework has laid it out.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/layout.h"
#include "framework/win32/gdi.h"
#include "framework/win32/windows_api.h"

namespace vcl::win32 {

class FormWindows {
 public:
  // Clicks and close requests go to `backend`'s event sink.
  FormWindows(Backend& backend, GdiCache& gdi) : backend_(backend), gdi_(gdi) {}
  ~FormWindows();
  FormWindows(const FormWindows&) = delete;
  FormWindows& operator=(const FormWindows&) = delete;

  void Show(TForm& form);
  void Hide(TForm& form);
  // Puts the changed properties of the control's form on its windows.
  void Changed(TControl& control);
  void Destroyed(TForm& form);
  // Whether `hwnd` is one of the forms' buttons.
  bool IsButton(HWND hwnd) const;

 private:
  struct View;

  // What was last put on a window, so that redundant property writes cost nothing (the
  // poll sets the same captions on every tick).
  struct Applied {
    DeviceRect rect;
    std::string text;
    HFONT font = nullptr;
    COLORREF fg = 0, bg = 0;
    bool visible = true;
    bool enabled = true;
    const TBitmap* picture = nullptr;
    bool operator==(const Applied&) const = default;
  };

  struct Child {
    View* view = nullptr;
    TControl* control = nullptr;
    HWND hwnd = nullptr;
    std::optional<Applied> applied;
    Dib picture;  // images only
  };

  struct FormApplied {
    std::string title;
    COLORREF bg = 0;
    int x = 0, y = 0, w = 0, h = 0;
    bool enabled = true;
    bool operator==(const FormApplied&) const = default;
  };

  struct View {
    FormWindows* windows = nullptr;
    TForm* form = nullptr;
    HWND hwnd = nullptr;
    std::vector<std::unique_ptr<Child>> children;
    std::optional<FormApplied> applied;
  };

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(View& view, UINT msg, WPARAM wp, LPARAM lp);
  Child* ChildOf(View& view, HWND hwnd) const;
  void Draw(const Child& child, const DRAWITEMSTRUCT& item);
  View& Realise(TForm& form);
  // Cheap when nothing changed, so it runs on every property write.
  void Sync(View& view);
  void Apply(Child& child, const Applied& a);
  // Gives the keyboard focus to the first control in tab order that can take it.
  void Focus(View& view);
  HICON Icon();

  Backend& backend_;
  GdiCache& gdi_;
  std::map<TForm*, std::unique_ptr<View>> forms_;
  std::map<TControl*, Child*> children_;
  HICON icon_ = nullptr;
};

}  // namespace vcl::win32
