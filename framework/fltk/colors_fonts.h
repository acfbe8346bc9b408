// Colours and fonts: the layout's Windows colours and font names on FLTK.
#pragma once

#include <FL/Enumerations.H>

#include <deque>
#include <map>
#include <string>

#include "framework/graphics.h"

namespace vcl::fltk {

inline constexpr uchar kFace[3] = {240, 240, 240};  // button face, as on current Windows

Fl_Color ToFl(TColor c);

// FLTK font ids for the layout's font names, registered on first use.
class FontTable {
 public:
  Fl_Font Get(const std::string& name, bool bold);

 private:
  std::deque<std::string> names_;
  std::map<std::string, Fl_Font> fonts_;
};

}  // namespace vcl::fltk
