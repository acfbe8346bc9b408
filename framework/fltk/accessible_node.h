// One accessible of the tree: what it reads from (a window or widget of the form driver,
// or a box's own texts), and what a reader is told of it, read from the view state as shown.
#pragma once

#include <FL/Fl_Widget.H>
#include <atk/atk.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/form_driver.h"

namespace vcl::fltk::a11y {

// A Notice is the frame's voice for a change a reader is to hear wherever the user is: it
// is not among the frame's children and shows only to say its text.
enum class Kind { App, Frame, Label, Image, Button, Memo, Alert, AlertText, AlertButton, Notice };

struct Node {
  Kind kind = Kind::App;
  Node* parent = nullptr;
  std::vector<Node*> children;
  FormDriver::Window* window = nullptr;
  FormDriver::Widget* widget = nullptr;
  Fl_Widget* native = nullptr;
  std::string text;        // the application's name; a box's caption, text or button; the frame's
                           // description when its caption is blank
  bool presented = false;  // a frame once its window has been shown
  bool active = false;     // a frame or box while its X window has the keyboard focus
  Node* notice = nullptr;  // a label's voice, once it has had something to say
  AtkObject* atk = nullptr;
  std::string name;         // what the last get_name handed out stays valid until the next
  std::string description;  // the same for get_description
};

bool Enabled(const Node& n);
// What a person can see: hidden controls and windows not shown yet are left out.
bool Exposed(const Node& n);
std::vector<Node*> ExposedChildren(const Node& n);
int IndexIn(const Node& parent, const Node& child);
std::string NameOf(const Node& n);
// What is said of a frame beside its name: the program's own name when the caption is blank.
std::string DescriptionOf(const Node& n);
// A text's content: a label's caption as shown, a memo's lines, a box's text.
std::string TextOf(const Node& n);
std::optional<Kind> KindOf(const TControl& c);

}  // namespace vcl::fltk::a11y
