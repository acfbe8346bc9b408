#include "framework/fltk/colors_fonts.h"

#include <FL/Fl.H>

namespace vcl::fltk {

Fl_Color ToFl(TColor c) {
  if (IsSystemColor(c)) {
    switch (c & 0xFF) {
      case 5:  // window background
        return fl_rgb_color(255, 255, 255);
      case 8:   // window text
      case 18:  // button text
        return fl_rgb_color(0, 0, 0);
      case 16:  // button shadow
        return fl_rgb_color(160, 160, 160);
      default:  // button face and the rest of the 3D colours
        return fl_rgb_color(kFace[0], kFace[1], kFace[2]);
    }
  }
  return fl_rgb_color(RedOf(c), GreenOf(c), BlueOf(c));
}

namespace {

// The layout names Windows fonts; these are their metric-compatible stand-ins.
struct Face {
  std::string family;
  bool bold;
};

Face MapFont(const std::string& name, bool bold) {
  if (name == "MS Sans Serif" || name == "Microsoft Sans Serif" || name == "Arial" ||
      name == "Tahoma") {
    return {"Liberation Sans", bold};
  }
  // The small bitmap serif face is far narrower than any scalable serif here; the narrow
  // sans keeps the version text inside its label.
  if (name == "MS Serif") return {"Liberation Sans Narrow", bold};
  if (name == "Times New Roman") return {"Liberation Serif", bold};
  if (name == "Arial Black") return {"Liberation Sans", true};
  if (name == "Courier New" || name == "Courier") return {"Liberation Mono", bold};
  return {name, bold};
}

}  // namespace

Fl_Font FontTable::Get(const std::string& name, bool bold) {
  const Face face = MapFont(name, bold);
  // Xft font names: the first character is the style, ' ' plain and 'B' bold.
  std::string xft = (face.bold ? "B" : " ") + face.family;
  auto it = fonts_.find(xft);
  if (it != fonts_.end()) return it->second;
  names_.push_back(xft);  // FLTK keeps the pointer, so the text must stay put
  const Fl_Font id = FL_FREE_FONT + static_cast<Fl_Font>(fonts_.size());
  Fl::set_font(id, names_.back().c_str());
  fonts_.emplace(xft, id);
  return id;
}

}  // namespace vcl::fltk
