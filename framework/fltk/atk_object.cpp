/*
 * Backs each node with a GObject whose type, picked by the node's kind, carries the ATK interfaces
 * that kind needs; every getter reads the node at call time through the pointer kept in the
 * instance. MakeObject creates and parents the object, and DropObject announces it defunct and
 * cuts that pointer, after which the getters answer as for a gone node: null, zero or the defunct
 * state. Emit, NotifyState and ChildrenChanged send nothing for a node without an object. Each
 * type is registered once, on first use, under one base type.
 */
#include "framework/fltk/atk_object.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vcl::fltk::a11y {

namespace {

// The ATK side: one instance type per set of interfaces, all pointing at their node.
struct TkAccessible {
  // Kept first so that a pointer to the instance and to its AtkObject are one and the same.
  AtkObject parent;
  // Null once the node's object has been dropped; every getter checks it.
  Node* node;
};
struct TkAccessibleClass {
  AtkObjectClass parent_class;
};

Node* NodeOf(gpointer object) { return static_cast<TkAccessible*>(object)->node; }

const gchar* GetName(AtkObject* object) {
  Node* n = NodeOf(object);
  if (!n) return nullptr;
  // Kept in the node so the pointer handed back stays valid after this returns, until the next
  // call replaces it.
  n->name = NameOf(*n);
  return n->name.c_str();
}

const gchar* GetDescription(AtkObject* object) {
  Node* n = NodeOf(object);
  if (!n) return nullptr;
  n->description = DescriptionOf(*n);
  // An empty description is handed out as null rather than as an empty string.
  return n->description.empty() ? nullptr : n->description.c_str();
}

gint GetNChildren(AtkObject* object) {
  Node* n = NodeOf(object);
  // Counts exposed children only, the same list RefChild indexes and IndexIn searches.
  return n ? static_cast<gint>(ExposedChildren(*n).size()) : 0;
}

AtkObject* RefChild(AtkObject* object, gint i) {
  Node* n = NodeOf(object);
  if (!n || i < 0) return nullptr;
  const std::vector<Node*> shown = ExposedChildren(*n);
  // An index past the exposed children, or a child without an object, gives null; otherwise the
  // caller gets a reference of its own.
  if (static_cast<size_t>(i) >= shown.size() || !shown[i]->atk) return nullptr;
  return ATK_OBJECT(g_object_ref(shown[i]->atk));
}

gint GetIndexInParent(AtkObject* object) {
  Node* n = NodeOf(object);
  return n && n->parent ? IndexIn(*n->parent, *n) : -1;
}

AtkStateSet* RefStateSet(AtkObject* object) {
  AtkStateSet* set = atk_state_set_new();
  Node* n = NodeOf(object);
  if (!n) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  // The application node carries no states at all.
  if (n->kind == Kind::App) return set;
  if (Exposed(*n)) {
    atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    atk_state_set_add_state(set, ATK_STATE_SHOWING);
  }
  if (Enabled(*n)) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  }
  switch (n->kind) {
    case Kind::Button:
    case Kind::AlertButton:
      atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
      // Focused only while FLTK's focus widget is this node's own widget.
      if (Fl::focus() == n->native) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
      break;
    case Kind::Frame:
      if (n->active) atk_state_set_add_state(set, ATK_STATE_ACTIVE);
      break;
    case Kind::Alert:
      atk_state_set_add_state(set, ATK_STATE_MODAL);
      if (n->active) atk_state_set_add_state(set, ATK_STATE_ACTIVE);
      break;
    case Kind::Label:
    case Kind::AlertText:
      // A label is multi-line only when its text holds a newline.
      if (TextOf(*n).find('\n') != std::string::npos) {
        atk_state_set_add_state(set, ATK_STATE_MULTI_LINE);
      }
      break;
    case Kind::Memo:
      atk_state_set_add_state(set, ATK_STATE_MULTI_LINE);
      atk_state_set_add_state(set, ATK_STATE_READ_ONLY);
      break;
    default:
      break;
  }
  return set;
}

// What every accessible answers from its node; a node that has gone reads as defunct.
void TkAccessibleClassInit(gpointer klass, gpointer) {
  auto* c = static_cast<AtkObjectClass*>(klass);
  c->get_name = GetName;
  c->get_description = GetDescription;
  c->get_n_children = GetNChildren;
  c->ref_child = RefChild;
  c->get_index_in_parent = GetIndexInParent;
  c->ref_state_set = RefStateSet;
}

// Where a widget is: relative to its window, or on the screen.
void Extents(const Node& n, gint* x, gint* y, gint* w, gint* h, AtkCoordType type) {
  *x = *y = *w = *h = 0;
  if (!n.native) return;
  Fl_Widget* wdg = n.native;
  // A window node is its own window; any other widget is placed within the window holding it.
  Fl_Window* win = wdg->as_window() ? wdg->as_window() : wdg->window();
  *w = wdg->w();
  *h = wdg->h();
  const bool is_window = wdg->as_window() != nullptr;
  // A window lies at 0,0 of itself, and a widget's x and y are taken relative to its window: a
  // widget at 10,20 in a window at 100,200 on the screen gives 110,220 on the screen.
  const int rx = is_window ? 0 : wdg->x(), ry = is_window ? 0 : wdg->y();
  // Without a window the window-relative position is given even when screen coordinates are asked
  // for.
  if (type == ATK_XY_SCREEN && win) {
    *x = win->x_root() + rx;
    *y = win->y_root() + ry;
  } else {
    *x = rx;
    *y = ry;
  }
}

void GetExtents(AtkComponent* c, gint* x, gint* y, gint* w, gint* h, AtkCoordType type) {
  Node* n = NodeOf(c);
  if (!n) {
    *x = *y = *w = *h = 0;
    return;
  }
  Extents(*n, x, y, w, h, type);
}

void ComponentInit(gpointer iface, gpointer) {
  static_cast<AtkComponentIface*>(iface)->get_extents = GetExtents;
}

gchar* GetText(AtkText* t, gint start, gint end) {
  Node* n = NodeOf(t);
  const std::string s = n ? TextOf(*n) : std::string();
  const glong count = g_utf8_strlen(s.c_str(), -1);
  // An end of -1 or past the text means its end, and start is clamped into 0..end: for "abc" with
  // start 5 and end -1, end becomes 3, start 3, and the result is empty.
  if (end < 0 || end > count) end = static_cast<gint>(count);
  if (start < 0) start = 0;
  if (start > end) start = end;
  return g_utf8_substring(s.c_str(), start, end);
}

gint GetCharacterCount(AtkText* t) {
  Node* n = NodeOf(t);
  return n ? static_cast<gint>(g_utf8_strlen(TextOf(*n).c_str(), -1)) : 0;
}

// No caret is kept; every text answers offset 0.
gint GetCaretOffset(AtkText*) { return 0; }

gunichar GetCharacterAtOffset(AtkText* t, gint offset) {
  Node* n = NodeOf(t);
  if (!n) return 0;
  const std::string s = TextOf(*n);
  // Offsets count characters, not bytes, so a multibyte character is one step.
  if (offset < 0 || offset >= g_utf8_strlen(s.c_str(), -1)) return 0;
  return g_utf8_get_char(g_utf8_offset_to_pointer(s.c_str(), offset));
}

void TextInit(gpointer iface, gpointer) {
  auto* i = static_cast<AtkTextIface*>(iface);
  i->get_text = GetText;
  i->get_character_count = GetCharacterCount;
  i->get_caret_offset = GetCaretOffset;
  i->get_character_at_offset = GetCharacterAtOffset;
}

// An image's description is its name, the picture's description text.
const gchar* GetImageDescription(AtkImage* image) { return GetName(ATK_OBJECT(image)); }

void GetImageSize(AtkImage* image, gint* w, gint* h) {
  gint x = 0, y = 0;
  *w = *h = 0;
  if (Node* n = NodeOf(image)) Extents(*n, &x, &y, w, h, ATK_XY_WINDOW);
}

void GetImagePosition(AtkImage* image, gint* x, gint* y, AtkCoordType type) {
  gint w = 0, h = 0;
  *x = *y = 0;
  if (Node* n = NodeOf(image)) Extents(*n, x, y, &w, &h, type);
}

void ImageInit(gpointer iface, gpointer) {
  auto* i = static_cast<AtkImageIface*>(iface);
  i->get_image_description = GetImageDescription;
  i->get_image_size = GetImageSize;
  i->get_image_position = GetImagePosition;
}

// The press runs from the loop as a click does, after the bridge has answered: a box
// that the click opens must not run inside the bus's dispatch.
void Press(void* data) {
  auto* n = static_cast<Node*>(data);
  // Runs the widget's callback as a click on it would.
  n->native->do_callback();
}

gboolean DoAction(AtkAction* a, gint i) {
  Node* n = NodeOf(a);
  // Only action 0 exists, and it is refused while the node is hidden or disabled. TRUE means the
  // press is queued, not that it has run.
  if (!n || i != 0 || !Exposed(*n) || !Enabled(*n)) return FALSE;
  Fl::add_timeout(0.0, Press, n);
  return TRUE;
}

gint GetNActions(AtkAction*) { return 1; }

const gchar* GetActionName(AtkAction*, gint i) { return i == 0 ? "click" : nullptr; }

void ActionInit(gpointer iface, gpointer) {
  auto* i = static_cast<AtkActionIface*>(iface);
  i->do_action = DoAction;
  i->get_n_actions = GetNActions;
  i->get_name = GetActionName;
  i->get_localized_name = GetActionName;
}

void NoMethods(gpointer, gpointer) {}

GType AccessibleType() {
  // Registered once, on the first call, and kept for the rest of the run.
  static const GType type = g_type_register_static_simple(
      ATK_TYPE_OBJECT, "TkAccessible", sizeof(TkAccessibleClass), TkAccessibleClassInit,
      sizeof(TkAccessible), nullptr, GTypeFlags{});
  return type;
}

// A subtype with the interfaces given, on top of the component every widget has.
GType Subtype(const char* name,
              std::initializer_list<std::pair<GType, GInterfaceInitFunc>> ifaces) {
  // Each call registers a new type under the base, so TypeFor keeps each subtype in a static of
  // its own.
  const GType type =
      g_type_register_static_simple(AccessibleType(), name, sizeof(TkAccessibleClass), nullptr,
                                    sizeof(TkAccessible), nullptr, GTypeFlags{});
  const GInterfaceInfo component{ComponentInit, nullptr, nullptr};
  g_type_add_interface_static(type, ATK_TYPE_COMPONENT, &component);
  for (const auto& [iface, init] : ifaces) {
    const GInterfaceInfo info{init, nullptr, nullptr};
    g_type_add_interface_static(type, iface, &info);
  }
  return type;
}

GType TypeFor(Kind kind) {
  // The four subtypes are registered together on the first call, whatever kind is asked for; the
  // window interface needs no methods of its own here.
  static const GType window = Subtype("TkWindow", {{ATK_TYPE_WINDOW, NoMethods}});
  static const GType text = Subtype("TkText", {{ATK_TYPE_TEXT, TextInit}});
  static const GType image = Subtype("TkImage", {{ATK_TYPE_IMAGE, ImageInit}});
  static const GType button = Subtype("TkButton", {{ATK_TYPE_ACTION, ActionInit}});
  switch (kind) {
    case Kind::App:
      return AccessibleType();
    case Kind::Frame:
    case Kind::Alert:
      return window;
    case Kind::Label:
    case Kind::Memo:
    case Kind::AlertText:
    case Kind::Notice:
      return text;
    case Kind::Image:
      return image;
    case Kind::Button:
    case Kind::AlertButton:
      return button;
  }
  // Reached only for a value outside the enumeration.
  return AccessibleType();
}

AtkRole RoleFor(Kind kind) {
  switch (kind) {
    case Kind::App:
      return ATK_ROLE_APPLICATION;
    case Kind::Frame:
      return ATK_ROLE_FRAME;
    case Kind::Label:
    case Kind::AlertText:
      return ATK_ROLE_LABEL;
    case Kind::Image:
      return ATK_ROLE_IMAGE;
    case Kind::Button:
    case Kind::AlertButton:
      return ATK_ROLE_PUSH_BUTTON;
    case Kind::Memo:
      return ATK_ROLE_TEXT;
    case Kind::Alert:
      return ATK_ROLE_ALERT;
    case Kind::Notice:
      return ATK_ROLE_NOTIFICATION;
  }
  return ATK_ROLE_UNKNOWN;
}

}  // namespace

void MakeObject(Node& n) {
  // The reference g_object_new returns is the node's, held until DropObject lets it go.
  n.atk = ATK_OBJECT(g_object_new(TypeFor(n.kind), nullptr));
  // The node pointer is set before the role and parent, so anything the bridge asks at once
  // already finds the node.
  reinterpret_cast<TkAccessible*>(n.atk)->node = &n;
  atk_object_set_role(n.atk, RoleFor(n.kind));
  // A parent's object must exist before its children's, or the child cannot be put under it.
  if (n.parent) atk_object_set_parent(n.atk, n.parent->atk);
}

void DropObject(Node& n) {
  // A queued press is removed first, so Press never reaches a node being dropped.
  Fl::remove_timeout(Press, &n);
  if (!n.atk) return;
  // Announced while the object still points at its node; after the pointer is cut, every query
  // reads as gone.
  NotifyState(&n, ATK_STATE_DEFUNCT, true);
  reinterpret_cast<TkAccessible*>(n.atk)->node = nullptr;
  // Only the node's own reference goes; the object lives on while the bridge still holds one.
  g_object_unref(n.atk);
  n.atk = nullptr;
}

void Emit(Node* n, const char* signal) {
  if (n && n->atk) g_signal_emit_by_name(n->atk, signal);
}

void NotifyState(Node* n, AtkStateType state, bool on) {
  if (n && n->atk) atk_object_notify_state_change(n->atk, state, on);
}

void ChildrenChanged(Node* parent, Node* child, bool added, int index) {
  // Nothing is sent unless both ends have objects; `index` is taken as given by the caller.
  if (!parent->atk || !child->atk) return;
  g_signal_emit_by_name(parent->atk, added ? "children-changed::add" : "children-changed::remove",
                        index, child->atk);
}

}  // namespace vcl::fltk::a11y
