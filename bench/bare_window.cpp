// The yardstick for exec-to-window: an FLTK window of the program's size and kind with
// nothing in it. With the argument "text" it also draws one line in the program's main
// face, which is what any FLTK window here pays for fontconfig and Xft before its first
// paint. With "timer" it wakes every 200 ms and does nothing, which is what the poll costs
// under the window system before the program does any work. It ends when asked to close.
#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>

#include <cstring>

namespace {
void Tick(void*) { Fl::repeat_timeout(0.2, Tick); }
}  // namespace

int main(int argc, char** argv) {
  Fl_Double_Window window(228, 143, 363, 114);
  window.xclass("TillKick");
  window.size_range(363, 114, 363, 114);
  if (argc > 1 && std::strcmp(argv[1], "text") == 0) {
    Fl::set_font(FL_FREE_FONT, " Liberation Sans");
    auto* line = new Fl_Box(8, 56, 200, 20, "Draw Close");
    line->labelfont(FL_FREE_FONT);
    line->labelsize(11);
    line->align(FL_ALIGN_INSIDE | FL_ALIGN_LEFT);
  }
  if (argc > 1 && std::strcmp(argv[1], "timer") == 0) Fl::add_timeout(0.2, Tick);
  window.end();
  window.show();
  return Fl::run();
}
