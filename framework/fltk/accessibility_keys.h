// Keys to the screen reader first, as a toolkit hands them on: each key press and release is
// sent to the registry's key listeners and held until they have said whether they took it
// (a screen reader's own keys stay its own), then handed to the window in the order typed.
//
// Nothing waits on the bus: the question goes out asynchronously with a short bound, and once
// one key has run into that bound, keys go straight to the window until the bus answers
// again. With no key listener registered nothing is held at all.
#pragma once

#include <X11/Xlib.h>
#include <dbus/dbus.h>

#include <cstdint>
#include <deque>

namespace vcl::fltk {

class KeyRelay {
 public:
  // `bus` is the bridge's connection, dispatched from GLib's loop.
  explicit KeyRelay(DBusConnection* bus);
  ~KeyRelay();
  KeyRelay(const KeyRelay&) = delete;
  KeyRelay& operator=(const KeyRelay&) = delete;

  // How long a key waits for the listeners' answer.
  static constexpr int kAnswerMs = 100;

 private:
  struct Held {
    XEvent event;
    uint64_t seq;
    DBusPendingCall* call;  // null once answered
    bool consumed;
  };
  struct Answer;

  static int OnXEvent(void* event, void* data);
  static DBusHandlerResult OnMessage(DBusConnection* c, DBusMessage* m, void* data);
  static void Answered(DBusPendingCall* call, void* data);
  static void ListenersAnswered(DBusPendingCall* call, void* data);
  static void ProbeAnswered(DBusPendingCall* call, void* data);
  static void Deliver(void* data);

  bool Take(const XEvent& event);
  void AskListeners();
  void Probe();
  void Stall();
  void Release(DBusPendingCall*& call);
  void DeliverDue();

  DBusConnection* bus_;
  std::deque<Held> held_;
  uint64_t next_seq_ = 0;
  bool listening_ = false;  // a key listener is registered
  bool stalled_ = false;    // a key ran into the bound; no waiting until the bus answers
  DBusPendingCall* listeners_call_ = nullptr;
  bool ask_again_ = false;  // the listeners changed while the question was out
  DBusPendingCall* probe_call_ = nullptr;
};

}  // namespace vcl::fltk
