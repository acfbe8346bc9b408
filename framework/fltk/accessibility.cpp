#include "framework/fltk/accessibility.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <atk/atk.h>

#include <map>
#include <optional>
#include <vector>

#include "framework/fltk/accessibility_bus.h"
#include "framework/fltk/accessible_node.h"
#include "framework/fltk/atk_object.h"

namespace vcl::fltk {

using namespace a11y;

struct Accessibility::Box {
  Accessibility::Tree* tree;
  Node* node;
};

struct Accessibility::Tree {
  Node root;
  std::map<const void*, std::unique_ptr<Node>> nodes;  // by the window, widget or box
  Node* focused = nullptr;
  Node* active_window = nullptr;  // the frame or box that has the keyboard focus
  Window x_focus = 0;             // the X window that has it, as its focus events say
  std::unique_ptr<BusLink> bus;
  bool active = false;
  bool joined = false;
  // Without a window manager nobody gives a new window the keyboard focus; the tree does,
  // once the window is mapped, so that a reader can follow it.
  bool no_wm = false;
  Window focus_on_map = 0;
  std::string description;  // of a frame with a blank caption  // the windows open when the bridge
                            // went on the bus have been told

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
    if (!n.atk) MakeObject(n);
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
    if (active_window == n) active_window = nullptr;
    DropObject(*n);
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
    XWindowAttributes root{};
    no_wm = fl_display &&
            XGetWindowAttributes(fl_display, DefaultRootWindow(fl_display), &root) != 0 &&
            (root.all_event_masks & SubstructureRedirectMask) == 0;
    Fl::add_system_handler(XEvent, this);
    // The focus may have come before the bus did: from here on its events tell.
    Window w = None;
    int revert = 0;
    if (fl_display && XGetInputFocus(fl_display, &w, &revert) && w != PointerRoot) x_focus = w;
  }

  // The window given the focus where no window manager does.
  void GiveFocus(Node* w) {
    Fl_Window* win = w && w->native ? w->native->as_window() : nullptr;
    if (!no_wm || !win || !win->shown()) return;
    XWindowAttributes a{};
    if (XGetWindowAttributes(fl_display, fl_xid(win), &a) != 0 && a.map_state == IsViewable) {
      XSetInputFocus(fl_display, fl_xid(win), RevertToPointerRoot, CurrentTime);
      focus_on_map = 0;
    } else {
      focus_on_map = fl_xid(win);
    }
  }

  // The newest window a person can see: a box above the frame it was opened over.
  Node* TopWindow() {
    const std::vector<Node*> shown = ExposedChildren(root);
    return shown.empty() ? nullptr : shown.back();
  }

  ~Tree() {
    if (active) Fl::remove_system_handler(XEvent);
  }

  // The keyboard focus as X tells it, before FLTK sees the event. A grab's focus change
  // (a window manager's Alt+Tab while it runs) is not a move; nor is a move inside the window.
  static int XEvent(void* event, void* data) {
    auto& t = *static_cast<Tree*>(data);
    const auto& e = *static_cast<const ::XEvent*>(event);
    if (e.type == MapNotify && t.focus_on_map != 0 && e.xmap.window == t.focus_on_map) {
      XSetInputFocus(fl_display, t.focus_on_map, RevertToPointerRoot, CurrentTime);
      t.focus_on_map = 0;
    }
    if (e.type != FocusIn && e.type != FocusOut) return 0;
    const XFocusChangeEvent& f = e.xfocus;
    if (f.mode == NotifyGrab || f.mode == NotifyUngrab) return 0;
    if (e.type == FocusIn && f.detail != NotifyPointerRoot && f.detail != NotifyDetailNone) {
      t.x_focus = f.window;
    } else if (e.type == FocusOut && f.detail != NotifyInferior && t.x_focus == f.window) {
      t.x_focus = 0;
    }
    return 0;
  }

  Node* WindowWithFocus() {
    if (x_focus == 0) return nullptr;
    for (Node* w : root.children) {
      Fl_Window* win = w->native ? w->native->as_window() : nullptr;
      if (win && win->shown() && fl_xid(win) == x_focus && Exposed(*w)) return w;
    }
    return nullptr;
  }

  // A label's new text is said wherever the user is, as a notification says it: readers
  // speak one when it shows. Each label has a voice of its own, so that a text said just
  // after another one cannot take its place.
  void Announce(Node& label) {
    const std::string now = TextOf(label);
    if (now.find_first_not_of(" \t") == std::string::npos || !Exposed(*label.parent)) return;
    if (!label.notice) {
      label.notice = Add(&label.notice, Kind::Notice, label.parent, [](Node&) {});
    }
    label.notice->text = now;
    NotifyState(label.notice, ATK_STATE_SHOWING, true);
  }

  // A reader that started after the window became active is told it again, with the focus.
  void Retell() {
    if (!active_window) return;
    Emit(active_window, "activate");
    if (focused && focused->parent == active_window) {
      NotifyState(focused, ATK_STATE_FOCUSED, true);
    }
  }

  // A button greyed or hidden does nothing when pressed, and says so.
  bool Refuses(const char* path) {
    for (auto& [key, n] : nodes) {
      if ((n->kind == Kind::Button || n->kind == Kind::AlertButton) && n->atk &&
          BusLink::IsPathOf(n->atk, path)) {
        return !Exposed(*n) || !Enabled(*n);
      }
    }
    return false;
  }

  // The windows already open when the bridge went on the bus, as if they opened now.
  void Join() {
    joined = true;
    for (Node* w : ExposedChildren(root)) {
      ChildrenChanged(&root, w, true, IndexIn(root, *w));
      Emit(w, "create");
    }
    GiveFocus(TopWindow());
  }

  // Called between events: FLTK says nothing when the focus moves. A window that has
  // become active tells it first, then the focused control tells its focus again, as a
  // reader follows a window only once it is active.
  void FocusMoved() {
    if (!joined) {
      if (!bus || !bus->Heard()) return;  // told once it is heard
      Join();
    }
    bool refocus = false;
    if (Node* win = WindowWithFocus(); win != active_window) {
      if (active_window) {
        active_window->active = false;
        NotifyState(active_window, ATK_STATE_ACTIVE, false);
        Emit(active_window, "deactivate");
      }
      active_window = win;
      if (win) {
        win->active = true;
        NotifyState(win, ATK_STATE_ACTIVE, true);
        Emit(win, "activate");
        refocus = true;
      }
    }
    Node* now = nullptr;
    if (Fl_Widget* f = Fl::focus()) {
      for (auto& [key, n] : nodes) {
        if (n->native == f && (n->kind == Kind::Button || n->kind == Kind::AlertButton))
          now = n.get();
      }
    }
    if (now == focused) {
      if (refocus && focused && focused->parent == active_window) {
        NotifyState(focused, ATK_STATE_FOCUSED, true);
      }
      return;
    }
    NotifyState(focused, ATK_STATE_FOCUSED, false);
    focused = now;
    NotifyState(now, ATK_STATE_FOCUSED, true);
  }
};

void Accessibility::BoxClose::operator()(Box* box) const {
  Tree& t = *box->tree;
  Node* n = box->node;
  if (t.active) {
    if (n->active) {
      n->active = false;
      NotifyState(n, ATK_STATE_ACTIVE, false);
      Emit(n, "deactivate");
    }
    Emit(n, "destroy");
    ChildrenChanged(&t.root, n, false, IndexIn(t.root, *n));
  }
  t.Remove(n);
  t.focus_on_map = 0;  // the box may have gone before it was mapped
  if (t.active) {
    t.GiveFocus(t.TopWindow());
    t.FocusMoved();
  }
  delete box;
}

Accessibility::Accessibility() : tree_(std::make_unique<Tree>()) { tree_->root.kind = Kind::App; }

Accessibility::~Accessibility() = default;

void Accessibility::Start(const std::string& app_name, const std::string& description) {
  tree_->root.text = app_name;
  tree_->description = description;
  Tree* t = tree_.get();
  tree_->bus = BusLink::Start(
      [t] {
        t->Activate();
        return t->root.atk;
      },
      [t] { t->FocusMoved(); }, [t](const char* path) { return t->Refuses(path); },
      [t] { t->Retell(); });
}

bool Accessibility::Active() const { return tree_->active; }

void Accessibility::WindowRealised(FormDriver::Window& window, Fl_Window* native) {
  tree_->Add(&window, Kind::Frame, &tree_->root, [&](Node& n) {
    n.window = &window;
    n.native = native;
    n.text = tree_->description;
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
    if (n->kind == Kind::Label) tree_->Announce(*n);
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

void Accessibility::WidgetRewritten(FormDriver::Widget& widget) {
  Node* n = tree_->Find(&widget);
  if (tree_->active && n && n->kind == Kind::Label) tree_->Announce(*n);
}

void Accessibility::WindowPresented(FormDriver::Window& window) {
  Node* n = tree_->Find(&window);
  if (!n || n->presented) return;
  n->presented = true;
  if (!tree_->active) return;
  ChildrenChanged(&tree_->root, n, true, IndexIn(tree_->root, *n));
  Emit(n, "create");
  NotifyState(n, ATK_STATE_SHOWING, true);
  tree_->GiveFocus(n);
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
  tree_->focus_on_map = 0;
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
    t.GiveFocus(alert);
    t.FocusMoved();
  }
  return OpenBox(new Box{&t, alert});
}

}  // namespace vcl::fltk
