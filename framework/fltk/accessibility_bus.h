// The link to the accessibility bus: finding it without holding up the window, putting
// ATK's bridge on it, and turning GLib's main context from FLTK's loop.
//
// The bridge's start makes blocking D-Bus calls: it asks the session bus for the
// accessibility bus's address (25 s when nobody answers) and connects to that bus (without
// end when the bus does not answer). So the bus is looked for, and its registry asked, on a
// thread of its own with bounded waits, and the bridge starts on the GUI thread only once
// both have answered; from then on it only sends, and its answers wait in GLib's loop. Without a
// bus, with NO_AT_BRIDGE=1, or with one that does not answer, nothing further happens and nothing
// is said.
#pragma once

#include <atk/atk.h>
#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "framework/fltk/accessibility_keys.h"

namespace vcl::fltk {

class BusLink {
 public:
  // `ready` runs on the GUI thread once the bus has answered, and hands over the
  // application's object; `between` runs before the loop waits, once the bridge passes
  // events on (see `Heard`);
  // `refuses` tells whether the object at a bus path would not act now, so that its
  // action says no; `reader_joined` runs when a reader has begun to listen for events.
  // Null when there is nothing to look for.
  static std::unique_ptr<BusLink> Start(std::function<AtkObject*()> ready,
                                        std::function<void()> between,
                                        std::function<bool(const char* path)> refuses,
                                        std::function<void()> reader_joined);
  ~BusLink();
  BusLink(const BusLink&) = delete;
  // Whether what is emitted now reaches the bus: the bridge passes events on only once a
  // reader listens for them, which it learns a little after it went on the bus.
  bool Heard() const;
  // Whether `path` is where the bridge put `object` on the bus.
  static bool IsPathOf(AtkObject* object, const char* path);
  BusLink& operator=(const BusLink&) = delete;

  struct Probe;

 private:
  BusLink() = default;
  static void ProbeDone(int fd, void* data);
  static void Turn(void* data);
  static void OnFd(int fd, void* data);
  static DBusHandlerResult OnMessage(DBusConnection* c, DBusMessage* m, void* data);
  static void ReaderJoined(void* data);
  void Bridge();
  void TurnGlib();

  std::shared_ptr<Probe> probe_;
  int done_fd_ = -1;
  std::function<AtkObject*()> ready_;
  std::function<void()> between_;
  std::function<bool(const char* path)> refuses_;
  std::function<void()> reader_joined_;
  DBusConnection* bus_ = nullptr;  // the bridge's, once it is on
  std::unique_ptr<KeyRelay> keys_;
  bool bridged_ = false;
  bool turning_ = false;
  std::vector<std::pair<int, int>> watched_;  // descriptor, FLTK's events
};

}  // namespace vcl::fltk
