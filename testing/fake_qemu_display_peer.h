/*
 * Plays QEMU's end of a D-Bus display so that the code on the other end can be tested without
 * QEMU. The constructor starts a thread that authenticates as server, publishes the console's
 * interfaces and runs a main loop; RegisterListener brings a second socket, over which the peer
 * turns caller. Public methods that change the peer hand their work to that thread through run(),
 * and results cross back by a mutex-guarded call list, an atomic flag or a future. callListener()
 * yields "no listener" while there is no connection, so a test waits for listenerReady() first.
 */
#pragma once

// QEMU's side of the D-Bus display, for tests: a GDBus server on one end of
// a socketpair, on a thread and GMainContext of its own. It serves the
// console (RegisterListener, SetUIInfo), its Keyboard and Mouse, records
// every input call in order, and, once a listener is registered, calls the
// listener's methods (Scanout, Update, CursorDefine, MouseSet, Disable, or
// anything else) and reports each reply.
//
// Needs gio-unix-2.0 in the test target.

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/unique_fd.h"

namespace halcyte::testing {

class FakeQemuDisplayPeer {
 public:
  static constexpr const char* consolePath = "/org/qemu/Display1/Console_0";
  static constexpr const char* listenerPath = "/org/qemu/Display1/Listener";

  // `socket` is QEMU's end; the peer authenticates as the server on it.
  explicit FakeQemuDisplayPeer(UniqueFd socket) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Started in the body, once the members declared after thread_ exist. release() gives the
    // descriptor to the thread, where the socket made in begin() takes it over.
    thread_ = std::thread([this, fd = socket.release()] {
      // GDBus delivers callbacks to the context that is thread-default when an operation starts;
      // without this they would go to the global one, which this thread does not run.
      g_main_context_push_thread_default(context_);
      begin(fd);
      g_main_loop_run(loop_);
      // Calls kept back still owe a reply, and it has to go out before the connections close.
      for (auto* invocation : unanswered_)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
      for (auto* invocation : heldMotion_) g_dbus_method_invocation_return_value(invocation, nullptr);
      for (GDBusConnection* c : {listener_, server_}) {
        if (!c) continue;
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
      }
      // Runs callbacks that are already queued, such as those of listener calls ended by the
      // close, while the peer still exists; FALSE keeps it from blocking.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      if (node_) g_dbus_node_info_unref(node_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeQemuDisplayPeer() {
    // The quit is queued like any task: a direct g_main_loop_quit() before the loop had started
    // would be lost, and join() would hang. Context and loop are freed after the join because the
    // thread uses them to its end.
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // While held, SetAbsPosition calls get no reply until releaseMotion().
  void holdMotionReplies(bool hold) {
    run([this, hold] { holdMotion_ = hold; });
  }
  void releaseMotion() {
    run([this] {
      for (auto* invocation : heldMotion_) g_dbus_method_invocation_return_value(invocation, nullptr);
      // Each return consumes its invocation, so the list is emptied to keep shutdown from
      // answering them twice.
      heldMotion_.clear();
    });
  }
  // The console answers RegisterListener only when told (or never).
  void answerRegisterListener(bool answer) {
    // With false the listener connection is still set up; just the reply is kept, and it ends as a
    // Failed error at shutdown.
    run([this, answer] { answerRegister_ = answer; });
  }

  bool listenerReady() const { return listenerReady_; }

  // Every input call so far: "Press 30", "Release 30", "SetAbsPosition 4 5",
  // "MousePress 0", "MouseRelease 0", "SetUIInfo 800 600".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t callCount() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  // Calls a listener method; the future holds "" for a success, else the
  // D-Bus error's text.
  std::future<std::string> callListener(const std::string& method, GVariant* parameters,
                                        const std::string& path = listenerPath) {
    // Shared because std::function needs a copyable task and std::promise can only be moved.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    // A new GVariant is floating; sinking it here keeps it alive until the task runs on the other
    // thread. The D-Bus call takes its own reference, so the task drops this one on both paths.
    if (parameters) g_variant_ref_sink(parameters);
    run([this, method, parameters, path, promise] {
      if (!listener_) {
        if (parameters) g_variant_unref(parameters);
        return promise->set_value("no listener");
      }
      auto* held = new std::shared_ptr<std::promise<std::string>>(promise);
      // A listener that stays silent for 5000 ms yields the timeout error's text, so the future
      // does not wait forever.
      g_dbus_connection_call(
          listener_, nullptr, path.c_str(), "org.qemu.Display1.Listener", method.c_str(), parameters, nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::string>>> done(
                static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (reply) g_variant_unref(reply);
            (*done)->set_value(error ? std::string(error->message) : std::string());
            if (error) g_error_free(error);
          },
          held);
      if (parameters) g_variant_unref(parameters);
    });
    return future;
  }

  // Listener calls with the payloads QEMU sends.
  static GVariant* bytes(const std::vector<std::uint8_t>& data) {
    // Copies the data, so the vector may go at once. The result is floating and is consumed by the
    // "@ay" in the callers' formats.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
  }
  std::future<std::string> scanout(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                   std::uint32_t format, const std::vector<std::uint8_t>& data) {
    return callListener("Scanout", g_variant_new("(uuuu@ay)", width, height, stride, format, bytes(data)));
  }
  std::future<std::string> update(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                                  std::uint32_t stride, std::uint32_t format, const std::vector<std::uint8_t>& data) {
    return callListener("Update", g_variant_new("(iiiiuu@ay)", x, y, width, height, stride, format, bytes(data)));
  }
  std::future<std::string> cursorDefine(std::int32_t width, std::int32_t height, std::int32_t hotX, std::int32_t hotY,
                                        const std::vector<std::uint8_t>& data) {
    return callListener("CursorDefine", g_variant_new("(iiii@ay)", width, height, hotX, hotY, bytes(data)));
  }
  std::future<std::string> mouseSet(std::int32_t x, std::int32_t y, bool on) {
    return callListener("MouseSet", g_variant_new("(iii)", x, y, on ? 1 : 0));
  }

  // Frames of one colour, packed rows, x8r8g8b8.
  static std::vector<std::uint8_t> solid(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                                         std::uint32_t pixel) {
    // stride is in bytes and must be at least width * 4. For 2 by 2 pixels with stride 12 the
    // buffer is 24 bytes, the last pixel starts at 12 + 4 = 16, and the 4 padding bytes of each
    // row stay zero.
    std::vector<std::uint8_t> data(std::size_t(stride) * height);
    for (std::uint32_t row = 0; row < height; ++row)
      for (std::uint32_t column = 0; column < width; ++column)
        std::memcpy(data.data() + std::size_t(row) * stride + column * 4, &pixel, 4);
    return data;
  }

 private:
  void run(std::function<void()> task) {
    auto* held = new std::function<void()>(std::move(task));
    // On the peer's own thread the task runs at once; from other threads it is queued and the
    // caller does not wait for it. The destroy notify frees the task after its one run.
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // GDBus checks incoming calls against this description and rejects unknown methods and wrong
  // argument types itself, so methodCall() reads the arguments without checking.
  static constexpr const char* kXML = R"(<node>
    <interface name="org.qemu.Display1.Console">
      <method name="RegisterListener"><arg type="h" name="listener" direction="in"/></method>
      <method name="SetUIInfo">
        <arg type="q" name="width_mm" direction="in"/><arg type="q" name="height_mm" direction="in"/>
        <arg type="i" name="xoff" direction="in"/><arg type="i" name="yoff" direction="in"/>
        <arg type="u" name="width" direction="in"/><arg type="u" name="height" direction="in"/>
      </method>
    </interface>
    <interface name="org.qemu.Display1.Keyboard">
      <method name="Press"><arg type="u" name="keycode" direction="in"/></method>
      <method name="Release"><arg type="u" name="keycode" direction="in"/></method>
    </interface>
    <interface name="org.qemu.Display1.Mouse">
      <method name="Press"><arg type="u" name="button" direction="in"/></method>
      <method name="Release"><arg type="u" name="button" direction="in"/></method>
      <method name="SetAbsPosition"><arg type="u" name="x" direction="in"/><arg type="u" name="y" direction="in"/></method>
    </interface>
  </node>)";

  void begin(int fd) {
    GSocket* socket = g_socket_new_from_fd(fd, nullptr);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    gchar* guid = g_dbus_generate_guid();
    // Message processing is delayed until serverReady() has registered the objects; a call
    // arriving before that would otherwise be answered as unknown.
    g_dbus_connection_new(G_IO_STREAM(stream), guid,
                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                               G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
                          nullptr, nullptr, &FakeQemuDisplayPeer::serverReady, this);
    g_free(guid);
    g_object_unref(stream);
  }

  static void serverReady(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<FakeQemuDisplayPeer*>(data);
    GDBusConnection* connection = g_dbus_connection_new_finish(result, nullptr);
    if (!connection) return;
    self->server_ = connection;
    self->node_ = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable vtable{&FakeQemuDisplayPeer::methodCall, nullptr, nullptr, {}};
    for (int i = 0; self->node_->interfaces[i]; ++i)
      g_dbus_connection_register_object(connection, consolePath, self->node_->interfaces[i], &vtable, self, nullptr,
                                        nullptr);
    g_dbus_connection_start_message_processing(connection);
  }

  static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeQemuDisplayPeer*>(data);
    std::string i = interface, m = method;
    // registerListener() sends its own reply or keeps it, so the common reply at the end must be
    // skipped.
    if (i == "org.qemu.Display1.Console" && m == "RegisterListener") return self->registerListener(invocation);
    if (i == "org.qemu.Display1.Console" && m == "SetUIInfo") {
      guint16 wmm, hmm;
      gint32 x, y;
      guint32 w, h;
      // Each variable must have the exact width of its format letter, since g_variant_get() writes
      // through untyped pointers: q is 16 bits, i and u are 32.
      g_variant_get(parameters, "(qqiiuu)", &wmm, &hmm, &x, &y, &w, &h);
      self->record("SetUIInfo " + std::to_string(w) + " " + std::to_string(h));
    } else if (m == "SetAbsPosition") {
      guint32 x, y;
      g_variant_get(parameters, "(uu)", &x, &y);
      self->record("SetAbsPosition " + std::to_string(x) + " " + std::to_string(y));
      if (self->holdMotion_) {
        // Already recorded, so a test sees the motion in calls() while the sender still waits.
        self->heldMotion_.push_back(invocation);
        return;
      }
    } else {
      guint32 value;
      g_variant_get(parameters, "(u)", &value);
      // Keyboard and mouse both have Press and Release: mouse button 0 becomes "MousePress 0", key
      // 30 "Press 30".
      std::string prefix = i == "org.qemu.Display1.Mouse" ? "Mouse" : "";
      self->record(prefix + m + " " + std::to_string(value));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void registerListener(GDBusMethodInvocation* invocation) {
    GDBusMessage* message = g_dbus_method_invocation_get_message(invocation);
    GUnixFDList* fds = g_dbus_message_get_unix_fd_list(message);
    // The descriptor travels beside the message, and the list returns a duplicate that the new
    // socket will own. It is taken before the reply, because the message belongs to the invocation
    // that the reply consumes.
    int fd = fds ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    if (fd < 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs", "no fd");
      return;
    }
    if (answerRegister_) g_dbus_method_invocation_return_value(invocation, nullptr);
    else unanswered_.push_back(invocation);
    GSocket* socket = g_socket_new_from_fd(fd, nullptr);
    GSocketConnection* stream = g_socket_connection_factory_create_connection(socket);
    g_object_unref(socket);
    gchar* guid = g_dbus_generate_guid();
    g_dbus_connection_new(G_IO_STREAM(stream), guid, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER, nullptr, nullptr,
                          [](GObject*, GAsyncResult* result, gpointer data) {
                            auto* self = static_cast<FakeQemuDisplayPeer*>(data);
                            self->listener_ = g_dbus_connection_new_finish(result, nullptr);
                            // Set after listener_, so once a test reads true, a call it queues
                            // finds the connection.
                            self->listenerReady_ = self->listener_ != nullptr;
                          },
                          this);
    g_free(guid);
    g_object_unref(stream);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GDBusConnection* server_ = nullptr;
  GDBusConnection* listener_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::atomic<bool> listenerReady_{false};
  // The members from holdMotion_ to unanswered_ are used on the peer thread alone, so they need no
  // lock.
  bool holdMotion_ = false;
  bool answerRegister_ = true;
  std::vector<GDBusMethodInvocation*> heldMotion_;
  std::vector<GDBusMethodInvocation*> unanswered_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace halcyte::testing
