/*
 * Reads what a reader is told of a node from the form driver's view state as shown: whether it is
 * enabled or visible, which of its children count and at what index, and its name, description and
 * text. ExposedChildren and IndexIn both filter through Exposed, so child counts and indexes
 * agree. KindOf picks the node kind for a control, or none for a control kind not listed.
 */
#include "framework/fltk/accessible_node.h"

#include "framework/codepage.h"
#include "framework/fltk/widgets.h"
#include "framework/forms.h"
#include "framework/layout.h"

namespace vcl::fltk::a11y {

bool Enabled(const Node& n) {
  // A widget's node needs its shown state enabled and its FLTK widget active along with its
  // parents; a node with no widget and no native one, such as the application's, counts as
  // enabled.
  if (n.widget) return n.widget->shown && n.widget->shown->enabled && n.native->active_r();
  return n.native == nullptr || n.native->active_r();
}

bool Exposed(const Node& n) {
  switch (n.kind) {
    case Kind::Frame:
      // A frame shows only once presented and while its window is visible; a Notice is never a
      // child.
      return n.presented && n.native->visible();
    case Kind::Notice:
      return false;
    case Kind::Label:
    case Kind::Image:
    case Kind::Button:
    case Kind::Memo:
      return n.widget->shown && n.widget->shown->visible;
    default:
      return true;
  }
}

std::vector<Node*> ExposedChildren(const Node& n) {
  std::vector<Node*> out;
  for (Node* c : n.children) {
    if (Exposed(*c)) out.push_back(c);
  }
  return out;
}

int IndexIn(const Node& parent, const Node& child) {
  // Only exposed siblings are counted: with children A (hidden) and B, B's index is 0. A child
  // that is hidden or not under `parent` gets -1.
  const std::vector<Node*> shown = ExposedChildren(parent);
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == &child) return static_cast<int>(i);
  }
  return -1;
}

std::string NameOf(const Node& n) {
  switch (n.kind) {
    case Kind::Frame:
      return n.window->shown ? DisplayText(n.window->shown->caption) : std::string();
    case Kind::Label:
    case Kind::Button:
      return n.widget->shown ? ShownCaption(DisplayText(n.widget->shown->text)) : std::string();
    case Kind::Image: {
      const TBitmap* p = n.widget->shown ? n.widget->shown->picture : nullptr;
      return p ? p->Description : std::string();
    }
    case Kind::Memo:
      return std::string();
    default:
      return n.text;
  }
}

std::string DescriptionOf(const Node& n) {
  if (n.kind != Kind::Frame) return std::string();
  // A caption that is empty or only spaces and tabs, such as "  ", gives the node's own text; any
  // other caption gives no description.
  return NameOf(n).find_first_not_of(" \t") == std::string::npos ? n.text : std::string();
}

std::string TextOf(const Node& n) {
  if (n.kind == Kind::Memo) {
    return n.widget->shown ? DisplayText(WithoutCR(n.widget->shown->text)) : std::string();
  }
  // Every kind but a memo reads the same as its name.
  return NameOf(n);
}

std::optional<Kind> KindOf(const TControl& c) {
  switch (c.Kind()) {
    case ControlKind::Label:
      return Kind::Label;
    case ControlKind::Image:
      return Kind::Image;
    case ControlKind::Button:
    case ControlKind::BitBtn:
      return Kind::Button;
    case ControlKind::Memo:
      return Kind::Memo;
    default:
      return std::nullopt;
  }
}

}  // namespace vcl::fltk::a11y
