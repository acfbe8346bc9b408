#include "framework/fltk/accessibility.h"

#include <FL/Fl.H>
#include <atk/atk.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "framework/codepage.h"
#include "framework/fltk/accessibility_bus.h"
#include "framework/fltk/widgets.h"
#include "framework/forms.h"
#include "framework/layout.h"

namespace vcl::fltk {

namespace {

enum class Kind { App, Frame, Label, Image, Button, Memo, Alert, AlertText, AlertButton };

// One accessible: what it reads from (a window or widget of the form driver, or a box's
// own texts) and its ATK object, made once the bus is there.
struct Node {
  Kind kind = Kind::App;
  Node* parent = nullptr;
  std::vector<Node*> children;
  FormDriver::Window* window = nullptr;
  FormDriver::Widget* widget = nullptr;
  Fl_Widget* native = nullptr;
  std::string text;        // the application's name; a box's caption, text or button
  bool presented = false;  // a frame once its window has been shown
  AtkObject* atk = nullptr;
  std::string name;  // what the last get_name handed out stays valid until the next
};

// The ATK side: one instance type per set of interfaces, all pointing at their node.
struct TkAccessible {
  AtkObject parent;
  Node* node;
};
struct TkAccessibleClass {
  AtkObjectClass parent_class;
};

Node* NodeOf(gpointer object) { return static_cast<TkAccessible*>(object)->node; }

bool Enabled(const Node& n) {
  if (n.widget) return n.widget->shown && n.widget->shown->enabled && n.native->active_r();
  return n.native == nullptr || n.native->active_r();
}

// What a person can see: hidden controls and windows not shown yet are left out.
bool Exposed(const Node& n) {
  switch (n.kind) {
    case Kind::Frame:
      return n.presented && n.native->visible();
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

// A text's content: a label's caption as shown, a memo's lines, a box's text.
std::string TextOf(const Node& n) {
  if (n.kind == Kind::Memo) {
    return n.widget->shown ? DisplayText(WithoutCR(n.widget->shown->text)) : std::string();
  }
  return NameOf(n);
}

const gchar* GetName(AtkObject* object) {
  Node* n = NodeOf(object);
  if (!n) return nullptr;
  n->name = NameOf(*n);
  return n->name.c_str();
}

gint GetNChildren(AtkObject* object) {
  Node* n = NodeOf(object);
  return n ? static_cast<gint>(ExposedChildren(*n).size()) : 0;
}

AtkObject* RefChild(AtkObject* object, gint i) {
  Node* n = NodeOf(object);
  if (!n || i < 0) return nullptr;
  const std::vector<Node*> shown = ExposedChildren(*n);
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
      if (Fl::focus() == n->native) atk_state_set_add_state(set, ATK_STATE_FOCUSED);
      break;
    case Kind::Alert:
      atk_state_set_add_state(set, ATK_STATE_MODAL);
      atk_state_set_add_state(set, ATK_STATE_ACTIVE);
      break;
    case Kind::Label:
    case Kind::AlertText:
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
  Fl_Window* win = wdg->as_window() ? wdg->as_window() : wdg->window();
  *w = wdg->w();
  *h = wdg->h();
  const bool is_window = wdg->as_window() != nullptr;
  const int rx = is_window ? 0 : wdg->x(), ry = is_window ? 0 : wdg->y();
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
  if (end < 0 || end > count) end = static_cast<gint>(count);
  if (start < 0) start = 0;
  if (start > end) start = end;
  return g_utf8_substring(s.c_str(), start, end);
}

gint GetCharacterCount(AtkText* t) {
  Node* n = NodeOf(t);
  return n ? static_cast<gint>(g_utf8_strlen(TextOf(*n).c_str(), -1)) : 0;
}

gint GetCaretOffset(AtkText*) { return 0; }

gunichar GetCharacterAtOffset(AtkText* t, gint offset) {
  Node* n = NodeOf(t);
  if (!n) return 0;
  const std::string s = TextOf(*n);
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
  n->native->do_callback();
}

gboolean DoAction(AtkAction* a, gint i) {
  Node* n = NodeOf(a);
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
  static const GType type = g_type_register_static_simple(
      ATK_TYPE_OBJECT, "TkAccessible", sizeof(TkAccessibleClass), TkAccessibleClassInit,
      sizeof(TkAccessible), nullptr, GTypeFlags{});
  return type;
}

// A subtype with the interfaces given, on top of the component every widget has.
GType Subtype(const char* name,
              std::initializer_list<std::pair<GType, GInterfaceInitFunc>> ifaces) {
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
      return text;
    case Kind::Image:
      return image;
    case Kind::Button:
    case Kind::AlertButton:
      return button;
  }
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
  }
  return ATK_ROLE_UNKNOWN;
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

void Emit(Node* n, const char* signal) {
  if (n && n->atk) g_signal_emit_by_name(n->atk, signal);
}

void NotifyState(Node* n, AtkStateType state, bool on) {
  if (n && n->atk) atk_object_notify_state_change(n->atk, state, on);
}

void ChildrenChanged(Node* parent, Node* child, bool added, int index) {
  if (!parent->atk || !child->atk) return;
  g_signal_emit_by_name(parent->atk, added ? "children-changed::add" : "children-changed::remove",
                        index, child->atk);
}

}  // namespace

struct Accessibility::Box {
  Accessibility::Tree* tree;
  Node* node;
};

struct Accessibility::Tree {
  Node root;
  std::map<const void*, std::unique_ptr<Node>> nodes;  // by the window, widget or box
  Node* focused = nullptr;
  std::unique_ptr<BusLink> bus;
  bool active = false;

  // The node's object is made once `fill` has set what it reads: making it tells the
  // bridge, which reads it at once.
  template <class Fill>
  Node* Add(const void* key, Kind kind, Node* parent, Fill fill) {
    auto& slot = nodes[key];
    slot = std::make_unique<Node>();
    slot->kind = kind;
    slot->parent = parent;
    fill(*slot);
    parent->children.push_back(slot.get());
    if (active) MakeAtk(*slot);
    return slot.get();
  }

  Node* Find(const void* key) {
    auto it = nodes.find(key);
    return it == nodes.end() ? nullptr : it->second.get();
  }

  void MakeAtk(Node& n) {
    if (n.atk) return;
    n.atk = ATK_OBJECT(g_object_new(TypeFor(n.kind), nullptr));
    reinterpret_cast<TkAccessible*>(n.atk)->node = &n;
    atk_object_set_role(n.atk, RoleFor(n.kind));
    if (n.parent) atk_object_set_parent(n.atk, n.parent->atk);
  }

  void MakeAll(Node& n) {
    MakeAtk(n);
    for (Node* c : n.children) MakeAll(*c);
  }

  // Unhooks and frees the node and its children; the bus may hold on to the objects a
  // while longer, and they read as gone.
  void Remove(Node* n) {
    for (Node* c : std::vector<Node*>(n->children)) Remove(c);
    if (focused == n) focused = nullptr;
    Fl::remove_timeout(Press, n);
    if (n->atk) {
      NotifyState(n, ATK_STATE_DEFUNCT, true);
      reinterpret_cast<TkAccessible*>(n->atk)->node = nullptr;
      g_object_unref(n->atk);
    }
    if (n->parent) std::erase(n->parent->children, n);
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
      if (it->second.get() == n) {
        nodes.erase(it);
        break;
      }
    }
  }

  // The bus answered: every node gets its object before the bridge goes on the bus.
  void Activate() {
    MakeAll(root);
    active = true;
    FocusMoved();
  }

  // Called between events: FLTK says nothing when the focus moves.
  void FocusMoved() {
    Node* now = nullptr;
    if (Fl_Widget* f = Fl::focus()) {
      for (auto& [key, n] : nodes) {
        if (n->native == f && (n->kind == Kind::Button || n->kind == Kind::AlertButton))
          now = n.get();
      }
    }
    if (now == focused) return;
    NotifyState(focused, ATK_STATE_FOCUSED, false);
    focused = now;
    NotifyState(now, ATK_STATE_FOCUSED, true);
  }
};

void Accessibility::BoxClose::operator()(Box* box) const {
  Tree& t = *box->tree;
  Node* n = box->node;
  if (t.active) {
    Emit(n, "deactivate");
    Emit(n, "destroy");
    ChildrenChanged(&t.root, n, false, IndexIn(t.root, *n));
  }
  t.Remove(n);
  if (t.active) t.FocusMoved();
  delete box;
}

Accessibility::Accessibility() : tree_(std::make_unique<Tree>()) { tree_->root.kind = Kind::App; }

Accessibility::~Accessibility() = default;

void Accessibility::Start(const std::string& app_name) {
  tree_->root.text = app_name;
  Tree* t = tree_.get();
  tree_->bus = BusLink::Start(
      [t] {
        t->Activate();
        return t->root.atk;
      },
      [t] { t->FocusMoved(); });
}

bool Accessibility::Active() const { return tree_->active; }

void Accessibility::WindowRealised(FormDriver::Window& window, Fl_Window* native) {
  tree_->Add(&window, Kind::Frame, &tree_->root, [&](Node& n) {
    n.window = &window;
    n.native = native;
  });
}

void Accessibility::WidgetRealised(FormDriver::Widget& widget, Fl_Widget* native) {
  const std::optional<Kind> kind = KindOf(widget.control);
  Node* frame = tree_->Find(&widget.window);
  if (!kind || !frame) return;
  tree_->Add(&widget, *kind, frame, [&](Node& n) {
    n.widget = &widget;
    n.native = native;
  });
}

void Accessibility::WindowApplied(FormDriver::Window& window, const WindowChanges& changes) {
  Node* n = tree_->Find(&window);
  if (!tree_->active || !n || changes.first) return;
  if (changes.caption) g_object_notify(G_OBJECT(n->atk), "accessible-name");
  if (changes.enabled) {
    for (Node* c : n->children) {
      NotifyState(c, ATK_STATE_ENABLED, Enabled(*c));
      NotifyState(c, ATK_STATE_SENSITIVE, Enabled(*c));
    }
  }
}

void Accessibility::WidgetApplied(FormDriver::Widget& widget, const WidgetChanges& changes,
                                  const std::string& text_before) {
  Node* n = tree_->Find(&widget);
  if (!tree_->active || !n || changes.first) return;
  if (changes.visible) {
    const bool shown = Exposed(*n);
    NotifyState(n, ATK_STATE_VISIBLE, shown);
    NotifyState(n, ATK_STATE_SHOWING, shown);
    // Where it is, or was, among the children a reader can see.
    int index = 0;
    for (Node* c : n->parent->children) {
      if (c == n) break;
      if (Exposed(*c)) ++index;
    }
    ChildrenChanged(n->parent, n, shown, index);
  }
  if (changes.text) {
    if (n->kind != Kind::Image) g_object_notify(G_OBJECT(n->atk), "accessible-name");
    if (n->kind == Kind::Label || n->kind == Kind::Memo) {
      const std::string now = TextOf(*n);
      const auto before_len = static_cast<gint>(g_utf8_strlen(text_before.c_str(), -1));
      const auto now_len = static_cast<gint>(g_utf8_strlen(now.c_str(), -1));
      if (before_len > 0) {
        g_signal_emit_by_name(n->atk, "text-remove::system", 0, before_len, text_before.c_str());
      }
      if (now_len > 0)
        g_signal_emit_by_name(n->atk, "text-insert::system", 0, now_len, now.c_str());
    }
  }
  if (changes.picture) g_object_notify(G_OBJECT(n->atk), "accessible-name");
  if (changes.enabled) {
    NotifyState(n, ATK_STATE_ENABLED, Enabled(*n));
    NotifyState(n, ATK_STATE_SENSITIVE, Enabled(*n));
  }
  if (changes.bounds) g_signal_emit_by_name(n->atk, "visible-data-changed");
}

void Accessibility::WindowPresented(FormDriver::Window& window) {
  Node* n = tree_->Find(&window);
  if (!n || n->presented) return;
  n->presented = true;
  if (!tree_->active) return;
  ChildrenChanged(&tree_->root, n, true, IndexIn(tree_->root, *n));
  Emit(n, "create");
  NotifyState(n, ATK_STATE_SHOWING, true);
  tree_->FocusMoved();
}

void Accessibility::WindowDiscarded(FormDriver::Window& window) {
  Node* n = tree_->Find(&window);
  if (!n) return;
  if (tree_->active && Exposed(*n)) {
    Emit(n, "destroy");
    ChildrenChanged(&tree_->root, n, false, IndexIn(tree_->root, *n));
  }
  tree_->Remove(n);
}

Accessibility::OpenBox Accessibility::BoxOpened(Fl_Window* box, const std::string& caption,
                                                Fl_Widget* label_widget, const std::string& text,
                                                Fl_Widget* button) {
  Tree& t = *tree_;
  Node* alert = t.Add(box, Kind::Alert, &t.root, [&](Node& n) {
    n.native = box;
    n.text = caption;
  });
  t.Add(label_widget, Kind::AlertText, alert, [&](Node& n) {
    n.native = label_widget;
    n.text = text;
  });
  t.Add(button, Kind::AlertButton, alert, [&](Node& n) {
    n.native = button;
    n.text = button->label() ? button->label() : "";
  });
  if (t.active) {
    ChildrenChanged(&t.root, alert, true, IndexIn(t.root, *alert));
    Emit(alert, "create");
    Emit(alert, "activate");
    NotifyState(alert, ATK_STATE_ACTIVE, true);
  }
  return OpenBox(new Box{&t, alert});
}

}  // namespace vcl::fltk
