#include "framework/fltk/accessibility_keys.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>

namespace vcl::fltk {

namespace {

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kController = "/org/a11y/atspi/registry/deviceeventcontroller";
constexpr const char* kControllerIface = "org.a11y.atspi.DeviceEventController";
constexpr const char* kListenerIface = "org.a11y.atspi.DeviceEventListener";
// Time for the registry to say it is back, asked at most once at a time.
constexpr int kProbeMs = 500;

// The registry's device event as it reads it, (uinnisb) whatever its description says:
// what a listener matches a key by. Printable keys go as their text, a space and the
// others by their key name.
DBusMessage* KeyMessage(const XEvent& event) {
  XKeyEvent key = event.xkey;
  char text[16] = {};
  KeySym sym = NoSymbol;
  const int n = XLookupString(&key, text, sizeof text - 1, &sym, nullptr);
  const bool is_text = n == 1 && static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7f;
  const char* name = XKeysymToString(sym);
  const std::string shown =
      is_text && text[0] != ' ' ? std::string(text, 1) : std::string(name ? name : "");

  DBusMessage* m =
      dbus_message_new_method_call(kRegistry, kController, kControllerIface, "NotifyListenersSync");
  if (!m) return nullptr;
  const dbus_uint32_t type = event.type == KeyPress ? 0 : 1;
  const dbus_int32_t id = static_cast<dbus_int32_t>(sym);
  const dbus_int16_t code = static_cast<dbus_int16_t>(key.keycode);
  const dbus_int16_t modifiers = static_cast<dbus_int16_t>(key.state);
  const dbus_int32_t time = static_cast<dbus_int32_t>(key.time);
  const char* string = shown.c_str();
  const dbus_bool_t text_flag = is_text;
  DBusMessageIter it, fields;
  dbus_message_iter_init_append(m, &it);
  const bool ok = dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &fields) &&
                  dbus_message_iter_append_basic(&fields, DBUS_TYPE_UINT32, &type) &&
                  dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT32, &id) &&
                  dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT16, &code) &&
                  dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT16, &modifiers) &&
                  dbus_message_iter_append_basic(&fields, DBUS_TYPE_INT32, &time) &&
                  dbus_message_iter_append_basic(&fields, DBUS_TYPE_STRING, &string) &&
                  dbus_message_iter_append_basic(&fields, DBUS_TYPE_BOOLEAN, &text_flag) &&
                  dbus_message_iter_close_container(&it, &fields);
  if (!ok) {
    dbus_message_unref(m);
    return nullptr;
  }
  return m;
}

// Sends `m` (and lets go of it) with a bounded wait for its answer; null when it cannot go.
DBusPendingCall* Ask(DBusConnection* bus, DBusMessage* m, int timeout_ms,
                     DBusPendingCallNotifyFunction done, void* data, DBusFreeFunction free_data) {
  if (!m) {
    free_data(data);
    return nullptr;
  }
  DBusPendingCall* call = nullptr;
  if (!dbus_connection_send_with_reply(bus, m, &call, timeout_ms) || !call) {
    dbus_message_unref(m);
    free_data(data);
    return nullptr;
  }
  dbus_message_unref(m);
  if (!dbus_pending_call_set_notify(call, done, data, free_data)) {
    dbus_pending_call_cancel(call);
    dbus_pending_call_unref(call);
    free_data(data);
    return nullptr;
  }
  return call;
}

void FreeNothing(void*) {}

}  // namespace

struct KeyRelay::Answer {
  KeyRelay* relay;
  uint64_t seq;
};

KeyRelay::KeyRelay(DBusConnection* bus) : bus_(bus) {
  dbus_connection_add_filter(bus_, OnMessage, this, nullptr);
  // Without an error to fill this only sends the rule; the bus's answer is not awaited.
  for (const char* member : {"KeystrokeListenerRegistered", "KeystrokeListenerDeregistered"}) {
    const std::string rule =
        std::string("type='signal',interface='") + kListenerIface + "',member='" + member + "'";
    dbus_bus_add_match(bus_, rule.c_str(), nullptr);
  }
  AskListeners();
  Fl::add_system_handler(OnXEvent, this);
}

KeyRelay::~KeyRelay() {
  Fl::remove_system_handler(OnXEvent);
  Fl::remove_timeout(Deliver, this);
  dbus_connection_remove_filter(bus_, OnMessage, this);
  for (Held& h : held_) Release(h.call);
  Release(listeners_call_);
  Release(probe_call_);
}

void KeyRelay::Release(DBusPendingCall*& call) {
  if (!call) return;
  dbus_pending_call_cancel(call);
  dbus_pending_call_unref(call);
  call = nullptr;
}

int KeyRelay::OnXEvent(void* event, void* data) {
  const auto& e = *static_cast<const XEvent*>(event);
  if (e.type != KeyPress && e.type != KeyRelease) return 0;
  return static_cast<KeyRelay*>(data)->Take(e) ? 1 : 0;
}

// True when the key is held: it reaches the window later, from Deliver, in its turn.
bool KeyRelay::Take(const XEvent& event) {
  if (held_.empty() && (!listening_ || stalled_)) {
    if (stalled_) Probe();
    return false;
  }
  const uint64_t seq = next_seq_++;
  DBusPendingCall* call = nullptr;
  if (!stalled_) {
    call = Ask(bus_, KeyMessage(event), kAnswerMs, Answered, new Answer{this, seq},
               [](void* p) { delete static_cast<Answer*>(p); });
  }
  if (!call && held_.empty()) return false;
  held_.push_back(Held{event, seq, call, false});
  if (!call) Fl::add_timeout(0.0, Deliver, this);
  return true;
}

void KeyRelay::Answered(DBusPendingCall* call, void* data) {
  const auto* a = static_cast<Answer*>(data);
  KeyRelay& r = *a->relay;
  const uint64_t seq = a->seq;
  bool consumed = false, timed_out = false;
  if (DBusMessage* reply = dbus_pending_call_steal_reply(call)) {
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      dbus_bool_t taken = FALSE;
      if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &taken, DBUS_TYPE_INVALID)) {
        consumed = taken;
      }
    } else {
      timed_out = dbus_message_is_error(reply, DBUS_ERROR_NO_REPLY) ||
                  dbus_message_is_error(reply, DBUS_ERROR_TIMEOUT);
    }
    dbus_message_unref(reply);
  }
  for (Held& h : r.held_) {
    if (h.seq == seq) {
      r.Release(h.call);
      h.consumed = consumed;
    }
  }
  if (timed_out) r.Stall();
  // From the loop, as a key comes: a box the key opens must not run inside the bus's dispatch.
  Fl::add_timeout(0.0, Deliver, &r);
}

// No key waits for the bus any more, the ones held included, until it answers again.
void KeyRelay::Stall() {
  stalled_ = true;
  for (Held& h : held_) {
    if (h.call) {
      Release(h.call);
      h.consumed = false;
    }
  }
  Probe();
}

void KeyRelay::Probe() {
  if (probe_call_) return;
  probe_call_ =
      Ask(bus_, dbus_message_new_method_call(kRegistry, kController, DBUS_INTERFACE_PEER, "Ping"),
          kProbeMs, ProbeAnswered, this, FreeNothing);
}

void KeyRelay::ProbeAnswered(DBusPendingCall* call, void* data) {
  auto& r = *static_cast<KeyRelay*>(data);
  if (DBusMessage* reply = dbus_pending_call_steal_reply(call)) {
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN) r.stalled_ = false;
    dbus_message_unref(reply);
  }
  r.Release(r.probe_call_);
}

// One question at a time: a reader registers a listener per modifier mask, hundreds in a
// burst, and the answer to the question asked after the last of them is the one that counts.
void KeyRelay::AskListeners() {
  if (listeners_call_) {
    ask_again_ = true;
    return;
  }
  listeners_call_ = Ask(bus_,
                        dbus_message_new_method_call(kRegistry, kController, kControllerIface,
                                                     "GetKeystrokeListeners"),
                        DBUS_TIMEOUT_USE_DEFAULT, ListenersAnswered, this, FreeNothing);
}

void KeyRelay::ListenersAnswered(DBusPendingCall* call, void* data) {
  auto& r = *static_cast<KeyRelay*>(data);
  if (DBusMessage* reply = dbus_pending_call_steal_reply(call)) {
    DBusMessageIter it, list;
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_iter_init(reply, &it) &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&it, &list);
      r.listening_ = dbus_message_iter_get_arg_type(&list) != DBUS_TYPE_INVALID;
    }
    dbus_message_unref(reply);
  }
  r.Release(r.listeners_call_);
  if (r.ask_again_) {
    r.ask_again_ = false;
    r.AskListeners();
  }
}

DBusHandlerResult KeyRelay::OnMessage(DBusConnection*, DBusMessage* m, void* data) {
  // A reader starting registers its events too, its keys among them or soon after.
  if (dbus_message_is_signal(m, kListenerIface, "KeystrokeListenerRegistered") ||
      dbus_message_is_signal(m, kListenerIface, "KeystrokeListenerDeregistered") ||
      dbus_message_is_signal(m, "org.a11y.atspi.Registry", "EventListenerRegistered")) {
    static_cast<KeyRelay*>(data)->AskListeners();
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void KeyRelay::Deliver(void* data) { static_cast<KeyRelay*>(data)->DeliverDue(); }

// The answered keys at the front, in the order typed; a key a listener took goes no further.
void KeyRelay::DeliverDue() {
  while (!held_.empty() && held_.front().call == nullptr) {
    const Held h = held_.front();
    held_.pop_front();
    if (!h.consumed) fl_handle(h.event);
  }
}

}  // namespace vcl::fltk
