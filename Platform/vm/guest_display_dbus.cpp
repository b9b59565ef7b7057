/*
 * Connects a GuestDisplay to QEMU's D-Bus display through a socket passed to start(). A thread
 * with its own GLib main context owns both connections: one carries calls to QEMU, the other
 * receives QEMU's calls with frames and cursors. Incoming data is checked and copied on that
 * thread, then posted to the main sequence, where the apply methods change the display. Input goes
 * the other way through a locked queue that the thread drains in order. Shutting down only marks
 * the wire closed and stops the loop; the thread then releases the connections itself.
 */
#include "Platform/vm/guest_display_dbus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

constexpr const char* kGuestDisplayDbusTag = "GuestDisplay";
constexpr const char* kKeyboard = "org.qemu.Display1.Keyboard";
constexpr const char* kMouse = "org.qemu.Display1.Mouse";
constexpr const char* kConsole = "org.qemu.Display1.Console";
constexpr const char* kListener = "org.qemu.Display1.Listener";

// GDBus dispatches only what is declared here and checks argument types against it. The DMABUF
// methods are declared although they are refused, so that methodCall can answer them with a clear
// error.
constexpr const char* kListenerXML = R"(<node>
  <interface name="org.qemu.Display1.Listener">
    <method name="Scanout">
      <arg type="u" name="width" direction="in"/><arg type="u" name="height" direction="in"/>
      <arg type="u" name="stride" direction="in"/><arg type="u" name="pixman_format" direction="in"/>
      <arg type="ay" name="data" direction="in"><annotation name="org.gtk.GDBus.C.ForceGVariant" value="true"/></arg>
    </method>
    <method name="Update">
      <arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/>
      <arg type="i" name="width" direction="in"/><arg type="i" name="height" direction="in"/>
      <arg type="u" name="stride" direction="in"/><arg type="u" name="pixman_format" direction="in"/>
      <arg type="ay" name="data" direction="in"><annotation name="org.gtk.GDBus.C.ForceGVariant" value="true"/></arg>
    </method>
    <method name="ScanoutDMABUF">
      <arg type="h" name="dmabuf" direction="in"/><arg type="u" name="width" direction="in"/>
      <arg type="u" name="height" direction="in"/><arg type="u" name="stride" direction="in"/>
      <arg type="u" name="fourcc" direction="in"/><arg type="t" name="modifier" direction="in"/>
      <arg type="b" name="y0_top" direction="in"/>
    </method>
    <method name="UpdateDMABUF">
      <arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/>
      <arg type="i" name="width" direction="in"/><arg type="i" name="height" direction="in"/>
    </method>
    <method name="Disable"/>
    <method name="MouseSet">
      <arg type="i" name="x" direction="in"/><arg type="i" name="y" direction="in"/>
      <arg type="i" name="on" direction="in"/>
    </method>
    <method name="CursorDefine">
      <arg type="i" name="width" direction="in"/><arg type="i" name="height" direction="in"/>
      <arg type="i" name="hot_x" direction="in"/><arg type="i" name="hot_y" direction="in"/>
      <arg type="ay" name="data" direction="in"><annotation name="org.gtk.GDBus.C.ForceGVariant" value="true"/></arg>
    </method>
  </interface>
</node>)";

// Parsed once on first use and kept for the life of the process, because registered objects go on
// referring to it. Null when the XML does not parse.
GDBusInterfaceInfo* listenerInterface() {
  static GDBusNodeInfo* node = [] {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kListenerXML, &error);
    if (error) g_error_free(error);
    return info;
  }();
  return node ? node->interfaces[0] : nullptr;
}

// The returned pointer points into *child, which the caller must unref, but only after it has
// finished with the bytes. The element size of 1 makes the count a byte count.
std::pair<const std::uint8_t*, std::size_t> bytesOf(GVariant* parameters, std::size_t index, GVariant** child) {
  *child = g_variant_get_child_value(parameters, index);
  gsize size = 0;
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(*child, &size, 1));
  return {data, size};
}

}  // namespace

// Everything below runs on the D-Bus thread, except submit() and the atomics.
struct DBusDisplayClient::Wire : std::enable_shared_from_this<DBusDisplayClient::Wire> {
  // A plain pointer, valid only while `alive` can still be locked; toMain checks that before each
  // use.
  DBusDisplayClient* owner = nullptr;  // touched on the main sequence only, through owner->post
  DBusDisplayOptions options;
  MainExecutor* executor = nullptr;
  std::weak_ptr<bool> alive;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::atomic<bool> running{false};

  // Guards the queue and wakeScheduled, and also the moment start() sets the context that submit()
  // reads.
  std::mutex queueMutex;
  std::deque<std::function<void()>> queue;
  bool wakeScheduled = false;

  // The storage of the frame the last scanout replaced, handed back by the
  // main sequence: the next scanout of that size is copied into pages that
  // are already mapped instead of fresh ones, which cost a page fault each.
  struct SparePixels {
    std::mutex mutex;
    std::vector<std::uint32_t> pixels;
  };
  // Shared with the tasks posted to the main sequence, so a task can hand storage back without
  // holding the wire.
  std::shared_ptr<SparePixels> spare = std::make_shared<SparePixels>();

  // D-Bus thread only.
  GCancellable* cancellable = nullptr;
  // Calls to QEMU go out on `qemu`, while QEMU's own calls arrive on `listener`. Both have to be
  // up before the display counts as connected.
  GDBusConnection* qemu = nullptr;
  GDBusConnection* listener = nullptr;
  guint listenerRegistration = 0;
  GSource* handshakeTimer = nullptr;
  bool listenerRegistered = false;  // RegisterListener answered
  bool connected = false;
  bool closed = false;
  // The size of the last accepted scanout as this thread knows it. Updates and pointer positions
  // are checked against it, because the main sequence may still be showing an older frame.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> scanout;
  bool motionInFlight = false;
  // The newest position that came in while another was awaiting its answer; older ones are
  // overwritten.
  std::optional<std::pair<std::int32_t, std::int32_t>> pendingMotion;
  bool inputErrorLogged = false;

  // To the main sequence, dropped once the client is gone.
  void toMain(std::function<void(DBusDisplayClient&)> task) {
    // This test merely saves a useless post. The one inside the task decides, since the client can
    // go away between posting and running.
    if (alive.expired()) return;
    executor->post([alive = alive, owner = owner, task = std::move(task)] {
      if (alive.lock()) task(*owner);
    });
  }

  // From any thread: runs `task` on the D-Bus thread, in submission order.
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(queueMutex);
      queue.push_back(std::move(task));
      // One wake covers whatever is queued before the drain. Without a context the task just waits
      // in the queue, and start() makes the submit that wakes the thread.
      if (wakeScheduled || !context) return;
      wakeScheduled = true;
    }
    // The source owns a strong reference, freed by its destroy function even if the source never
    // runs.
    auto* self = new std::shared_ptr<Wire>(shared_from_this());
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& wire = **static_cast<std::shared_ptr<Wire>*>(data);
          wire.drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<Wire>*>(data); });
  }

  void drain() {
    std::deque<std::function<void()>> tasks;
    {
      // Clearing the flag under the same lock as the swap means that a task queued afterwards
      // schedules its own wake. The tasks run without the lock, so they may submit more.
      std::lock_guard lock(queueMutex);
      tasks.swap(queue);
      wakeScheduled = false;
    }
    for (auto& task : tasks) task();
  }

  void run() {
    // GDBus delivers callbacks, signals and method calls to the context that is the thread's
    // default when they are set up. Without this push they would go to the global context instead
    // of this thread.
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    // Cancelled calls still deliver their callbacks; let them run so that
    // nothing they hold leaks.
    while (g_main_context_iteration(context, FALSE)) {
    }
    teardownObjects();
    // Closing the connections can queue further events on this context, so it is emptied a second
    // time before the thread ends.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    running = false;
  }

  // Called only after the loop has stopped, when `closed` is already set, so that a "closed"
  // signal caused by closing here is ignored in peerClosed.
  void teardownObjects() {
    if (handshakeTimer) {
      g_source_destroy(handshakeTimer);
      g_source_unref(handshakeTimer);
      handshakeTimer = nullptr;
    }
    if (listener && listenerRegistration) g_dbus_connection_unregister_object(listener, listenerRegistration);
    listenerRegistration = 0;
    for (GDBusConnection** connection : {&listener, &qemu}) {
      if (!*connection) continue;
      g_dbus_connection_close_sync(*connection, nullptr, nullptr);
      g_object_unref(*connection);
      *connection = nullptr;
    }
    if (cancellable) g_object_unref(cancellable);
    cancellable = nullptr;
  }

  // ---- handshake ----

  void begin(int fd) {
    cancellable = g_cancellable_new();
    // The time limit covers the whole sequence up to maybeConnected, not just this first
    // connection.
    handshakeTimer = g_timeout_source_new(guint(options.handshakeTimeLimit.count()));
    g_source_set_callback(
        handshakeTimer,
        [](gpointer data) -> gboolean {
          auto* wire = static_cast<Wire*>(data);
          if (!wire->connected && !wire->closed) {
            logLine(kGuestDisplayDbusTag, "no display connection within " + std::to_string(wire->options.handshakeTimeLimit.count()) +
                              " ms; the window stays without a display");
            wire->shutDown();
          }
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // Attached to this thread's context, so the timer cannot run at the same time as the other
    // callbacks.
    g_source_attach(handshakeTimer, context);

    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(fd, &error);
    // The socket owns the descriptor only if it was created; on failure the descriptor is still
    // ours to close.
    if (!socket) {
      ::close(fd);
      logLine(kGuestDisplayDbusTag, std::string("display socket: ") + (error ? error->message : "?"));
      if (error) g_error_free(error);
      return shutDown();
    }
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    // There is no message bus in between, only a direct peer, so calls on this connection name no
    // destination.
    g_dbus_connection_new(G_IO_STREAM(stream), nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr,
                          cancellable, &Wire::qemuConnected, hold());
    g_object_unref(stream);
  }

  // A strong reference for an asynchronous callback's user data.
  gpointer hold() { return new std::shared_ptr<Wire>(shared_from_this()); }
  // Undoes one hold(): the callback takes over the reference and the heap copy is deleted, so each
  // hold() must meet exactly one release().
  static std::shared_ptr<Wire> release(gpointer data) {
    auto* held = static_cast<std::shared_ptr<Wire>*>(data);
    auto wire = std::move(*held);
    delete held;
    return wire;
  }

  // The connection a handshake gave, or none (logged, and the wire shut down)
  // when it failed or the wire closed meanwhile.
  static GDBusConnection* finishConnection(Wire* wire, GAsyncResult* result, const char* what) {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_finish(result, &error);
    if (!connection) {
      // After shutDown() a failure is just the cancelled handshake coming back, so it is not
      // logged.
      if (!wire->closed) logLine(kGuestDisplayDbusTag, std::string(what) + " connection failed: " + (error ? error->message : "?"));
      if (error) g_error_free(error);
      wire->shutDown();
      return nullptr;
    }
    // The handshake may have finished just before the cancel. This connection is not yet stored in
    // the wire, so teardownObjects would not find it and it is closed here.
    if (wire->closed) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      return nullptr;
    }
    return connection;
  }

  static void qemuConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto wire = release(data);
    GDBusConnection* connection = finishConnection(&*wire, result, "display");
    if (!connection) return;
    wire->qemu = connection;
    // The handler gets a plain pointer without a reference; the thread holds the wire for as long
    // as it dispatches signals.
    g_signal_connect(connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                       static_cast<Wire*>(data)->peerClosed();
                     }),
                     wire.get());
    wire->registerListener();
  }

  // Makes a socket pair and sends one end to QEMU with RegisterListener; the other becomes the
  // connection on which QEMU calls us.
  void registerListener() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      logLine(kGuestDisplayDbusTag, "listener socketpair failed");
      return shutDown();
    }
    // The "(h)" argument of the call is an index into this list, so its 0 means the first
    // descriptor, not descriptor number 0.
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, pair[1], nullptr);  // duplicates it
    ::close(pair[1]);
    // QEMU answers and only then authenticates the listener connection, or
    // the other way round; both run at once here.
    g_dbus_connection_call_with_unix_fd_list(qemu, nullptr, options.consolePath.c_str(), kConsole, "RegisterListener",
                                             g_variant_new("(h)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, fds,
                                             cancellable, &Wire::listenerAnswered, hold());
    g_object_unref(fds);

    GError* error = nullptr;
    GSocket* socket = g_socket_new_from_fd(pair[0], &error);
    if (!socket) {
      ::close(pair[0]);
      if (error) g_error_free(error);
      return shutDown();
    }
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    // Message processing is delayed because QEMU may call as soon as the connection is up. Its
    // first calls would otherwise be answered with errors, as no object is registered yet.
    g_dbus_connection_new(G_IO_STREAM(stream), nullptr,
                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                               G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
                          nullptr, cancellable, &Wire::listenerConnected, hold());
    g_object_unref(stream);
  }

  static void listenerAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    auto wire = release(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result, &error);
    if (!reply) {
      if (!wire->closed) logLine(kGuestDisplayDbusTag, std::string("RegisterListener refused: ") + (error ? error->message : "?"));
      if (error) g_error_free(error);
      return wire->shutDown();
    }
    g_variant_unref(reply);
    // This answer and listenerConnected can come in either order; whichever is second completes
    // the connection.
    wire->listenerRegistered = true;
    wire->maybeConnected();
  }

  static void listenerConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto wire = release(data);
    GDBusConnection* connection = finishConnection(&*wire, result, "listener");
    if (!connection) return;
    wire->listener = connection;
    static const GDBusInterfaceVTable vtable{&Wire::methodCall, nullptr, nullptr, {}};
    GDBusInterfaceInfo* info = listenerInterface();
    wire->listenerRegistration =
        info ? g_dbus_connection_register_object(connection, listenerPath, info, &vtable, wire.get(), nullptr, nullptr)
             : 0;
    g_dbus_connection_add_filter(connection, &Wire::filterOtherPaths, nullptr, nullptr);
    g_signal_connect(connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                       static_cast<Wire*>(data)->peerClosed();
                     }),
                     wire.get());
    // Must come after the object, the filter and the signal handler are in place, since QEMU's
    // calls are handled from here on.
    g_dbus_connection_start_message_processing(connection);
    wire->maybeConnected();
  }

  // Runs on GDBus's worker thread: only logs. GDBus answers calls on paths
  // we do not serve with an error itself.
  static GDBusMessage* filterOtherPaths(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const char* path = g_dbus_message_get_path(message);
      const char* interface = g_dbus_message_get_interface(message);
      bool properties = interface && std::string_view(interface) == "org.freedesktop.DBus.Properties";
      if (path && std::string_view(path) != listenerPath && !properties)
        logLine(kGuestDisplayDbusTag, std::string("refused a call on ") + path);
    }
    // Passing the message on lets GDBus handle it as usual; returning null would swallow the call
    // and leave the caller without an answer.
    return message;
  }

  void maybeConnected() {
    // Both halves of the handshake call this, and the first call returns here because the other
    // half is still missing.
    if (connected || closed || !listenerRegistered || !listener) return;
    connected = true;
    if (handshakeTimer) {
      // Stops the time limit. Destroying the source detaches it from the context, and the unref
      // gives up our own reference.
      g_source_destroy(handshakeTimer);
      g_source_unref(handshakeTimer);
      handshakeTimer = nullptr;
    }
    toMain([](DBusDisplayClient& client) { client.applyConnected(true); });
  }

  void peerClosed() {
    if (closed) return;
    logLine(kGuestDisplayDbusTag, "the display connection closed");
    shutDown();
  }

  void shutDown() {
    // Several paths can end the wire, such as the timer, a failed step, the peer or close(); only
    // the first has an effect.
    if (closed) return;
    // Set before the cancel, so that the cancelled calls find the wire closed and do not log their
    // errors. The connections are left for teardownObjects because this may be running inside one
    // of their callbacks.
    closed = true;
    connected = false;
    if (cancellable) g_cancellable_cancel(cancellable);
    toMain([](DBusDisplayClient& client) { client.applyConnected(false); });
    g_main_loop_quit(loop);
  }

  // ---- listener calls from QEMU ----

  static void refuse(GDBusMethodInvocation* invocation, const std::string& why) {
    logLine(kGuestDisplayDbusTag, "refused " + std::string(g_dbus_method_invocation_get_method_name(invocation)) + ": " + why);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", why.c_str());
  }

  static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* wire = static_cast<Wire*>(data);
    // Undeclared methods and wrongly typed arguments are answered by GDBus before this point, so
    // what falls through the names below is one of the DMABUF methods.
    std::string_view name = method;
    if (name == "Scanout") return wire->onScanout(parameters, invocation);
    if (name == "Update") return wire->onUpdate(parameters, invocation);
    if (name == "Disable") {
      // Until the next scanout, updates are refused and pointer moves are dropped. The call is
      // answered without waiting for the main sequence.
      wire->scanout.reset();
      wire->toMain([](DBusDisplayClient& client) { client.applyDisable(); });
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (name == "MouseSet") {
      gint32 x = 0, y = 0, on = 0;
      g_variant_get(parameters, "(iii)", &x, &y, &on);
      wire->toMain([x, y, on](DBusDisplayClient& client) { client.applyCursorPosition(x, y, on != 0); });
      return g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    if (name == "CursorDefine") return wire->onCursor(parameters, invocation);
    // ScanoutDMABUF, UpdateDMABUF: no GL on this display.
    logLine(kGuestDisplayDbusTag, "refused " + std::string(name) + ": no DMABUF support");
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                               "DMABUF scanouts are not supported");
  }

  // Checks the frame, copies it out of the message and posts it. The pixel storage goes round:
  // from the spare into the frame, to the display, and back once a later scanout replaces it.
  void onScanout(GVariant* parameters, GDBusMethodInvocation* invocation) {
    guint32 width = 0, height = 0, stride = 0, format = 0;
    g_variant_get_child(parameters, 0, "u", &width);
    g_variant_get_child(parameters, 1, "u", &height);
    g_variant_get_child(parameters, 2, "u", &stride);
    g_variant_get_child(parameters, 3, "u", &format);
    GVariant* child = nullptr;
    auto [data, size] = bytesOf(parameters, 4, &child);
    std::string why = guest_display::checkScanout(width, height, stride, format, size);
    if (!why.empty()) {
      g_variant_unref(child);
      return refuse(invocation, why);
    }
    GuestFrame frame;
    frame.width = int(width);
    frame.height = int(height);
    {
      // The swap leaves the spare empty. A 3840x2160 spare (8294400 words) taken for a 1920x1080
      // frame is over twice the 2073600 words needed, so it is dropped below.
      std::lock_guard lock(spare->mutex);
      frame.pixels.swap(spare->pixels);
    }
    // Storage for a much larger frame is given up rather than kept.
    if (frame.pixels.capacity() > 2 * std::size_t(width) * height) frame.pixels = {};
    guest_display::packRows(data, width, height, stride, frame.pixels);
    g_variant_unref(child);
    // Set when the frame is queued, not when it is shown, so an update that follows at once is
    // checked against the right size.
    scanout = std::make_pair(width, height);
    toMain([frame = std::move(frame), spare = spare](DBusDisplayClient& client) mutable {
      auto replaced = client.applyScanout(std::move(frame));
      std::lock_guard lock(spare->mutex);
      // Several scanouts can be queued before any storage comes back; only the largest block is
      // kept and the others are freed.
      if (spare->pixels.capacity() < replaced.capacity()) spare->pixels.swap(replaced);
    });
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void onUpdate(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 x = 0, y = 0, w = 0, h = 0;
    guint32 stride = 0, format = 0;
    g_variant_get_child(parameters, 0, "i", &x);
    g_variant_get_child(parameters, 1, "i", &y);
    g_variant_get_child(parameters, 2, "i", &w);
    g_variant_get_child(parameters, 3, "i", &h);
    g_variant_get_child(parameters, 4, "u", &stride);
    g_variant_get_child(parameters, 5, "u", &format);
    GVariant* child = nullptr;
    auto [data, size] = bytesOf(parameters, 6, &child);
    // An update before the first scanout or after Disable has no size to be checked against and is
    // refused.
    std::string why = guest_display::checkUpdate(x, y, w, h, stride, format, size, scanout);
    if (!why.empty()) {
      g_variant_unref(child);
      return refuse(invocation, why);
    }
    auto pixels = guest_display::packRows(data, std::uint32_t(w), std::uint32_t(h), stride);
    // packRows has copied the bytes, so the message data is no longer needed by the posted task.
    g_variant_unref(child);
    GuestDisplayRect rect{x, y, w, h};
    toMain([rect, pixels = std::move(pixels)](DBusDisplayClient& client) { client.applyUpdate(rect, pixels); });
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void onCursor(GVariant* parameters, GDBusMethodInvocation* invocation) {
    gint32 w = 0, h = 0, hotX = 0, hotY = 0;
    g_variant_get_child(parameters, 0, "i", &w);
    g_variant_get_child(parameters, 1, "i", &h);
    g_variant_get_child(parameters, 2, "i", &hotX);
    g_variant_get_child(parameters, 3, "i", &hotY);
    GVariant* child = nullptr;
    auto [data, size] = bytesOf(parameters, 4, &child);
    std::string why = guest_display::checkCursor(w, h, hotX, hotY, size);
    if (!why.empty()) {
      g_variant_unref(child);
      return refuse(invocation, why);
    }
    GuestCursor cursor;
    cursor.width = w;
    cursor.height = h;
    cursor.hotX = hotX;
    cursor.hotY = hotY;
    // checkCursor has made sure that the data is exactly w * h * 4 bytes, so the stride is simply
    // the row's own size.
    cursor.pixels = guest_display::packRows(data, std::uint32_t(w), std::uint32_t(h), std::uint32_t(w) * 4);
    g_variant_unref(child);
    toMain([cursor = std::move(cursor)](DBusDisplayClient& client) mutable { client.applyCursorShape(std::move(cursor)); });
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // ---- calls to QEMU ----

  struct CallDone {
    // Keeps the wire alive until the reply or the cancellation has been delivered.
    std::shared_ptr<Wire> wire;
    bool motion = false;
  };

  void call(const char* interface, const char* method, GVariant* parameters, bool motion = false,
            const std::string* path = nullptr) {
    if (!connected || closed || !qemu) {
      // A new GVariant is floating and is normally consumed by the D-Bus call. With no call made,
      // it has to be sunk and released here.
      g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    auto* done = new CallDone{shared_from_this(), motion};
    g_dbus_connection_call(
        qemu, nullptr, (path ? *path : options.consolePath).c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<CallDone> done(static_cast<CallDone*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          Wire& wire = *done->wire;
          if (error) {
            // Logged once for the life of the wire, so that a stream of failing pointer moves does
            // not fill the log.
            if (!wire.closed && !wire.inputErrorLogged) {
              wire.inputErrorLogged = true;
              logLine(kGuestDisplayDbusTag, std::string("input call failed: ") + error->message);
            }
            g_error_free(error);
          }
          // Runs after errors too; otherwise one failed move would leave motionInFlight set and
          // hold back the positions after it.
          if (done->motion) wire.motionAnswered();
        },
        done);
  }

  // Key and button presses: QEMU's keyboard and mouse answer them with
  // nothing but success, so they go out without asking for a reply. The peer
  // then writes none and this thread dispatches none, which keeps typing at
  // the rate of the wire; the connection's end still shows as "closed".
  void send(const char* interface, const char* method, GVariant* parameters) {
    if (!connected || closed || !qemu) {
      g_variant_unref(g_variant_ref_sink(parameters));
      return;
    }
    // Without a callback GDBus marks the message as needing no reply.
    g_dbus_connection_call(qemu, nullptr, options.consolePath.c_str(), interface, method, parameters, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  void move(std::int32_t x, std::int32_t y) {
    // Positions are in frame pixels, so they mean nothing before a scanout and are dropped.
    if (!scanout) return;
    // The console refuses positions at or past its width and height.
    x = std::clamp<std::int32_t>(x, 0, std::int32_t(scanout->first) - 1);
    // With a scanout 1080 high, a y of 5000 becomes 1079 and a negative one becomes 0.
    y = std::clamp<std::int32_t>(y, 0, std::int32_t(scanout->second) - 1);
    // If 10, 20 and 30 arrive while 10 is still unanswered, 10 is followed directly by 30. QEMU
    // thus gets moves no faster than it answers them.
    if (motionInFlight) {
      pendingMotion = std::make_pair(x, y);
      return;
    }
    sendMotion(x, y);
  }

  void sendMotion(std::int32_t x, std::int32_t y) {
    // Checked before the flag is set: call() would drop the move, and no answer would ever clear
    // the flag again.
    if (!connected) return;
    motionInFlight = true;
    call(kMouse, "SetAbsPosition", g_variant_new("(uu)", guint32(x), guint32(y)), true);
  }

  void motionAnswered() {
    motionInFlight = false;
    if (auto next = std::exchange(pendingMotion, std::nullopt)) sendMotion(next->first, next->second);
  }

  // A button lands where the pointer last was: a coalesced position goes first.
  void button(const char* method, GuestPointerButton which) {
    // Sent without waiting for the move in flight. Both messages use the same connection, so the
    // position reaches QEMU before the button.
    if (auto next = std::exchange(pendingMotion, std::nullopt)) sendMotion(next->first, next->second);
    send(kMouse, method, g_variant_new("(u)", guint32(which)));
  }
};

DBusDisplayClient::DBusDisplayClient(MainExecutor& executor, DBusDisplayOptions options)
    : executor_(executor), wire_(std::make_shared<Wire>()) {
  wire_->owner = this;
  wire_->options = std::move(options);
  wire_->executor = &executor;
  wire_->alive = alive_;
}

// The order matters. Dropping alive_ first disarms tasks already posted to the main sequence,
// close() then makes the thread leave its loop, and only after the join are the loop and context
// released. A client that was never started passes through with nothing to do.
DBusDisplayClient::~DBusDisplayClient() {
  alive_.reset();
  setConnectionHandler(nullptr);
  close();
  if (wire_->thread.joinable()) wire_->thread.join();
  if (wire_->loop) g_main_loop_unref(wire_->loop);
  if (wire_->context) g_main_context_unref(wire_->context);
}

void DBusDisplayClient::start(UniqueFd socket) {
  // The context doubles as the mark that the client was started, so a second call does nothing.
  if (wire_->context) return;
  {
    std::lock_guard lock(wire_->queueMutex);
    wire_->context = g_main_context_new();
    wire_->loop = g_main_loop_new(wire_->context, FALSE);
  }
  // Set before the thread exists, so that run() setting it to false at the end cannot be
  // overwritten.
  wire_->running = true;
  wire_->thread = std::thread([wire = wire_] {
    // Linux allows 15 characters and a terminator for a thread name, and this one uses all 15.
    pthread_setname_np(pthread_self(), "io.halcyte.disp");
    wire->run();
  });
  // The task owns the released descriptor until begin() takes it. The wire is captured as a plain
  // pointer because the queue belongs to the wire, and a strong reference in it would form a
  // cycle.
  wire_->submit([wire = wire_.get(), fd = socket.release()] { wire->begin(fd); });
}

void DBusDisplayClient::post(std::function<void()> task) { wire_->submit(std::move(task)); }

void DBusDisplayClient::pressKey(std::uint32_t keyNumber) {
  // The message is built on the D-Bus thread. If the display is not connected when the task runs,
  // the key press is dropped, not saved for later.
  post([wire = wire_.get(), keyNumber] { wire->send(kKeyboard, "Press", g_variant_new("(u)", keyNumber)); });
}

void DBusDisplayClient::releaseKey(std::uint32_t keyNumber) {
  post([wire = wire_.get(), keyNumber] { wire->send(kKeyboard, "Release", g_variant_new("(u)", keyNumber)); });
}

void DBusDisplayClient::movePointer(std::int32_t x, std::int32_t y) {
  post([wire = wire_.get(), x, y] { wire->move(x, y); });
}

void DBusDisplayClient::pressButton(GuestPointerButton button) {
  post([wire = wire_.get(), button] { wire->button("Press", button); });
}

void DBusDisplayClient::releaseButton(GuestPointerButton button) {
  post([wire = wire_.get(), button] { wire->button("Release", button); });
}

void DBusDisplayClient::requestSize(std::uint32_t width, std::uint32_t height) { setUIInfo(0, 0, 0, 0, width, height); }

void DBusDisplayClient::setUIInfo(std::uint16_t widthMM, std::uint16_t heightMM, std::int32_t x, std::int32_t y,
                                  std::uint32_t width, std::uint32_t height) {
  // Sizes outside 1 to maximumSide are ignored without an error, matching what checkScanout would
  // accept back.
  if (width == 0 || height == 0 || width > guest_display::maximumSide || height > guest_display::maximumSide) return;
  post([wire = wire_.get(), widthMM, heightMM, x, y, width, height] {
    wire->call(kConsole, "SetUIInfo", g_variant_new("(qqiiuu)", widthMM, heightMM, x, y, width, height));
  });
}

void DBusDisplayClient::setUIInfo(std::uint32_t console, std::uint16_t widthMM, std::uint16_t heightMM, std::int32_t x,
                                  std::int32_t y, std::uint32_t width, std::uint32_t height) {
  // Unlike the other overload, this one lets a width or height of 0 through to the console.
  if (width > guest_display::maximumSide || height > guest_display::maximumSide) return;
  // The path string lives in the task itself, so the pointer passed to call() stays valid while
  // the message is built.
  post([wire = wire_.get(), path = "/org/qemu/Display1/Console_" + std::to_string(console), widthMM, heightMM, x, y,
        width, height] {
    wire->call(kConsole, "SetUIInfo", g_variant_new("(qqiiuu)", widthMM, heightMM, x, y, width, height), false, &path);
  });
}

void DBusDisplayClient::close() {
  // Before start() there is no channel to end. Later calls may repeat, as shutDown() acts once,
  // and the last frame stays because only the loss of the connection is reported.
  if (!wire_->context) return;
  post([wire = wire_.get()] { wire->shutDown(); });
}

// Stays true after close() until the thread has released its connections.
bool DBusDisplayClient::threadRunning() const { return wire_->running; }

}  // namespace halcyte
