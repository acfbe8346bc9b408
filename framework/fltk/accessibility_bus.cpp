#include "framework/fltk/accessibility_bus.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atk-bridge.h>
#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace vcl::fltk {

namespace {

// Bounds of the waits on the probe's thread. An answer that needs the bus or its
// registry started first (D-Bus activation) takes the longest.
constexpr int kHelloMs = 2000;
constexpr int kActivateMs = 5000;
// How long a reader's registrations have been quiet before it counts as started.
constexpr double kReaderSettlesS = 0.3;

AtkObject* g_root = nullptr;  // what ATK's utility class hands the bridge

// The bridge hands ATK its event listeners only once somebody on the bus listens for
// events (its first answer from the registry, which comes after it has gone on the bus);
// whatever is emitted before that goes nowhere.
guint (*g_atk_listen)(GSignalEmissionHook, const gchar*) = nullptr;
bool g_bridge_listens = false;

guint Listen(GSignalEmissionHook hook, const gchar* event_type) {
  g_bridge_listens = true;
  return g_atk_listen ? g_atk_listen(hook, event_type) : 0;
}

AtkObject* GetRoot() { return g_root; }
const gchar* ToolkitName() { return "FLTK"; }
const gchar* ToolkitVersion() { return "1.3"; }

// A method call with a bounded wait for its answer; the reply, or null.
DBusMessage* Call(DBusConnection* c, const char* dest, const char* path, const char* iface,
                  const char* method, int timeout_ms) {
  DBusMessage* m = dbus_message_new_method_call(dest, path, iface, method);
  if (!m) return nullptr;
  DBusError e;
  dbus_error_init(&e);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, timeout_ms, &e);
  dbus_message_unref(m);
  dbus_error_free(&e);
  return reply;
}

DBusConnection* Connect(const std::string& address) {
  DBusError e;
  dbus_error_init(&e);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &e);
  dbus_error_free(&e);
  if (!c) return nullptr;
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  // Hello by hand: dbus_bus_register waits for its answer without a bound.
  DBusMessage* hello =
      Call(c, DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello", kHelloMs);
  if (!hello) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return nullptr;
  }
  dbus_message_unref(hello);
  return c;
}

void Disconnect(DBusConnection* c) {
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

// The session bus's answer to where the accessibility bus is.
std::string AskSessionBus(const std::string& session) {
  DBusConnection* c = Connect(session);
  if (!c) return {};
  std::string address;
  if (DBusMessage* r =
          Call(c, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", kActivateMs)) {
    const char* a = nullptr;
    if (dbus_message_get_args(r, nullptr, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID) && a) {
      address = a;
    }
    dbus_message_unref(r);
  }
  Disconnect(c);
  return address;
}

// Whether the registry on the accessibility bus answers.
bool RegistryAnswers(const std::string& address) {
  DBusConnection* c = Connect(address);
  if (!c) return false;
  DBusMessage* r = Call(c, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                        "org.freedesktop.DBus.Peer", "Ping", kActivateMs);
  const bool ok = r && dbus_message_get_type(r) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
  if (r) dbus_message_unref(r);
  Disconnect(c);
  return ok;
}

// The accessibility bus's address as the bus launcher puts it on the root window.
std::string RootWindowAddress() {
  if (!fl_display) return {};
  const Atom prop = XInternAtom(fl_display, "AT_SPI_BUS", True);
  if (prop == None) return {};
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string address;
  if (XGetWindowProperty(fl_display, DefaultRootWindow(fl_display), prop, 0, 1024, False, XA_STRING,
                         &type, &format, &n, &after, &data) == Success &&
      type == XA_STRING && format == 8 && data) {
    address.assign(reinterpret_cast<const char*>(data), n);
  }
  if (data) XFree(data);
  return address;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// What the probe's thread found; the thread writes a byte on `done` when it has.
struct BusLink::Probe {
  std::string address;  // in: where to ask if known; out: the bus, once its registry answered
  std::string session;
  bool ok = false;
  int done = -1;
  ~Probe() {
    if (done >= 0) close(done);
  }
};

std::unique_ptr<BusLink> BusLink::Start(std::function<AtkObject*()> ready,
                                        std::function<void()> between,
                                        std::function<bool(const char* path)> refuses,
                                        std::function<void()> reader_joined) {
  if (Env("NO_AT_BRIDGE") == "1") return nullptr;
  auto probe = std::make_shared<Probe>();
  probe->address = Env("AT_SPI_BUS_ADDRESS");
  if (probe->address.empty()) probe->address = RootWindowAddress();
  // No session bus to ask: no autolaunch of one either.
  probe->session = Env("DBUS_SESSION_BUS_ADDRESS");
  if (probe->address.empty() && probe->session.empty()) return nullptr;

  // libdbus would otherwise set SIGPIPE to be ignored for the whole program; it sends
  // with MSG_NOSIGNAL, so it has no need of that.
  dbus_connection_set_change_sigpipe(FALSE);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  probe->done = fds[1];
  std::unique_ptr<BusLink> link(new BusLink);
  link->probe_ = probe;
  link->done_fd_ = fds[0];
  link->ready_ = std::move(ready);
  link->between_ = std::move(between);
  link->refuses_ = std::move(refuses);
  link->reader_joined_ = std::move(reader_joined);

  // The thread takes no signal: the GUI thread holds them while a kick line is high, and
  // one that reached this thread instead would end or stop the process then.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  try {
    // Left to itself if still waiting when the program ends.
    std::thread([probe] {
      if (probe->address.empty()) probe->address = AskSessionBus(probe->session);
      probe->ok = !probe->address.empty() && RegistryAnswers(probe->address);
      const char byte = 0;
      if (write(probe->done, &byte, 1) < 0) {
        // The program has gone on without the bus.
      }
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  Fl::add_fd(link->done_fd_, FL_READ, ProbeDone, link.get());
  return link;
}

BusLink::~BusLink() {
  if (done_fd_ >= 0) {
    Fl::remove_fd(done_fd_);
    close(done_fd_);
  }
  if (bridged_) {
    keys_.reset();
    if (bus_) dbus_connection_remove_filter(bus_, OnMessage, this);
    Fl::remove_timeout(ReaderJoined, this);
    Fl::remove_check(Turn, this);
    Fl::remove_timeout(Turn, this);
    for (const auto& [fd, events] : watched_) Fl::remove_fd(fd);
    g_main_context_release(g_main_context_default());
  }
}

void BusLink::ProbeDone(int fd, void* data) {
  auto* link = static_cast<BusLink*>(data);
  char byte;
  if (read(fd, &byte, 1) != 1) return;
  Fl::remove_fd(fd);
  close(fd);
  link->done_fd_ = -1;
  // The thread has written its last and touches nothing of the probe's any more.
  if (link->probe_->ok) link->Bridge();
  link->probe_.reset();
}

void BusLink::Bridge() {
  // The bridge asks for the address again; this way it reads the one found.
  setenv("AT_SPI_BUS_ADDRESS", probe_->address.c_str(), 1);
  auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
  util->get_root = GetRoot;
  util->get_toolkit_name = ToolkitName;
  util->get_toolkit_version = ToolkitVersion;
  if (util->add_global_event_listener != Listen) {
    g_atk_listen = util->add_global_event_listener;
    util->add_global_event_listener = Listen;
  }
  g_root = ready_();
  // The library keeps one connection per process and the bridge takes it: made here, as the
  // bridge would make it, the filters below come before the bridge's, which answers every
  // call to an object.
  bus_ = atspi_get_a11y_bus();
  if (bus_) {
    dbus_connection_add_filter(bus_, OnMessage, this, nullptr);
    keys_ = std::make_unique<KeyRelay>(bus_);
  }
  if (atk_bridge_adaptor_init(nullptr, nullptr) != 0) {
    keys_.reset();
    if (bus_) dbus_connection_remove_filter(bus_, OnMessage, this);
    bus_ = nullptr;
    return;
  }
  g_main_context_acquire(g_main_context_default());
  bridged_ = true;
  Fl::add_check(Turn, this);
  TurnGlib();
}

void BusLink::Turn(void* data) { static_cast<BusLink*>(data)->TurnGlib(); }

bool BusLink::Heard() const { return bridged_ && g_bridge_listens; }

void BusLink::ReaderJoined(void* data) {
  auto& link = *static_cast<BusLink*>(data);
  if (link.reader_joined_) link.reader_joined_();
}

namespace {

// Answers a call with one value.
template <class T>
DBusHandlerResult Answer(DBusConnection* c, DBusMessage* call, int type, T value) {
  DBusMessage* reply = dbus_message_new_method_return(call);
  if (reply && dbus_message_append_args(reply, type, &value, DBUS_TYPE_INVALID)) {
    dbus_connection_send(c, reply, nullptr);
  }
  if (reply) dbus_message_unref(reply);
  return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace

bool BusLink::IsPathOf(AtkObject* object, const char* path) {
  const gpointer id = g_object_get_data(G_OBJECT(object), "spi-dbus-id");
  return id &&
         std::string("/org/a11y/atspi/accessible/") + std::to_string(GPOINTER_TO_INT(id)) == path;
}

// The bridge answers an action "done" before it asks the object, so a greyed button's
// press is answered here, ahead of it. The bridge names an object's path by the number it
// keeps on it.
DBusHandlerResult BusLink::OnMessage(DBusConnection* c, DBusMessage* m, void* data) {
  auto& link = *static_cast<BusLink*>(data);
  // A reader registers its events one by one as it starts; once the burst is over it is
  // told what it may have missed.
  if (dbus_message_is_signal(m, "org.a11y.atspi.Registry", "EventListenerRegistered")) {
    Fl::remove_timeout(ReaderJoined, &link);
    Fl::add_timeout(kReaderSettlesS, ReaderJoined, &link);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  // A reader would otherwise call the objects over a connection of its own to the bridge,
  // past this filter; with no address it calls them through the bus.
  if (dbus_message_is_method_call(m, "org.a11y.atspi.Application", "GetApplicationBusAddress")) {
    return Answer(c, m, DBUS_TYPE_STRING, "");
  }
  const char* path = dbus_message_get_path(m);
  if (!dbus_message_is_method_call(m, "org.a11y.atspi.Action", "DoAction") || !path ||
      !link.refuses_ || !link.refuses_(path)) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  return Answer(c, m, DBUS_TYPE_BOOLEAN, dbus_bool_t{FALSE});
}

void BusLink::OnFd(int, void* data) { static_cast<BusLink*>(data)->TurnGlib(); }

// Dispatches what GLib has ready, then hands its descriptors and its next timeout to
// FLTK's wait, so that an idle bus adds no wake-up.
void BusLink::TurnGlib() {
  if (!bridged_ || turning_) return;
  turning_ = true;
  GMainContext* ctx = g_main_context_default();
  std::vector<GPollFD> fds(8);
  gint timeout = -1;
  gint n = 0;
  for (int round = 0; round < 64; ++round) {
    gint priority = 0;
    g_main_context_prepare(ctx, &priority);
    while ((n = g_main_context_query(ctx, priority, &timeout, fds.data(),
                                     static_cast<gint>(fds.size()))) >
           static_cast<gint>(fds.size())) {
      fds.resize(static_cast<size_t>(n));
    }
    if (n > 0 && poll(reinterpret_cast<pollfd*>(fds.data()), static_cast<nfds_t>(n), 0) < 0) {
      for (gint i = 0; i < n; ++i) fds[i].revents = 0;
    }
    if (!g_main_context_check(ctx, priority, fds.data(), n)) break;
    g_main_context_dispatch(ctx);
  }
  std::vector<std::pair<int, int>> want;
  for (gint i = 0; i < n; ++i) {
    int events = 0;
    if (fds[i].events & (G_IO_IN | G_IO_HUP | G_IO_ERR)) events |= FL_READ;
    if (fds[i].events & G_IO_OUT) events |= FL_WRITE;
    if (fds[i].events & G_IO_PRI) events |= FL_EXCEPT;
    if (events) want.emplace_back(fds[i].fd, events);
  }
  if (want != watched_) {
    for (const auto& [fd, events] : watched_) Fl::remove_fd(fd);
    for (const auto& [fd, events] : want) Fl::add_fd(fd, events, OnFd, this);
    watched_ = std::move(want);
  }
  Fl::remove_timeout(Turn, this);
  if (timeout >= 0) Fl::add_timeout(timeout / 1000.0, Turn, this);
  turning_ = false;
  if (between_ && Heard()) between_();
}

}  // namespace vcl::fltk
