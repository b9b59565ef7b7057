// A Secret Service that answers late, for tests of what happens when the
// keyring answers after the caller's time limit. It owns
// "org.freedesktop.secrets" on the session bus named by
// DBUS_SESSION_BUS_ADDRESS (a private one) and passes every call to the real
// keyring on the bus named by HALCYTE_UPSTREAM_BUS_ADDRESS, its answers and
// signals back; the object paths are the keyring's, so callers see one
// Secret Service. Its own interface io.halcyte.test.LateSecretService
// (on any path) holds the calls: Hold() keeps every later call until
// Release() passes them on in order; Held() answers how many wait. Prints
// "ready" once it owns the name; runs until killed.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace {

constexpr const char* kControl = "io.halcyte.test.LateSecretService";

struct Relay {
  GDBusConnection* local = nullptr;     // where the callers are
  GDBusConnection* upstream = nullptr;  // where the keyring is
  GMainContext* context = nullptr;
  bool holding = false;
  std::deque<GDBusMessage*> held;
};

Relay relay;

void answerControl(GDBusMessage* call) {
  const char* member = g_dbus_message_get_member(call);
  GDBusMessage* reply = g_dbus_message_new_method_reply(call);
  if (std::strcmp(member, "Held") == 0) g_dbus_message_set_body(reply, g_variant_new("(u)", guint(relay.held.size())));
  g_dbus_connection_send_message(relay.local, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
}

struct Pending {
  guint32 serial;
  gchar* sender;
};

void relayReply(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(relay.upstream, result, &error);
  GDBusMessage* back = nullptr;
  if (reply) {
    back = g_dbus_message_copy(reply, nullptr);
    g_object_unref(reply);
  } else {
    back = g_dbus_message_new();
    g_dbus_message_set_message_type(back, G_DBUS_MESSAGE_TYPE_ERROR);
    g_dbus_message_set_error_name(back, "org.freedesktop.DBus.Error.Failed");
    g_dbus_message_set_body(back, g_variant_new("(s)", error ? error->message : "no answer"));
    g_clear_error(&error);
  }
  g_dbus_message_set_reply_serial(back, pending->serial);
  g_dbus_message_set_destination(back, pending->sender);
  g_dbus_message_set_sender(back, nullptr);
  g_dbus_connection_send_message(relay.local, back, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(back);
  g_free(pending->sender);
  delete pending;
}

void forward(GDBusMessage* call) {
  GDBusMessage* copy = g_dbus_message_copy(call, nullptr);
  g_dbus_message_set_destination(copy, "org.freedesktop.secrets");
  g_dbus_message_set_sender(copy, nullptr);
  auto* pending = new Pending{g_dbus_message_get_serial(call), g_strdup(g_dbus_message_get_sender(call))};
  g_dbus_connection_send_message_with_reply(relay.upstream, copy, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr,
                                            nullptr, relayReply, pending);
  g_object_unref(copy);
  g_object_unref(call);
}

// On the main context: one incoming call.
gboolean handle(gpointer data) {
  auto* call = static_cast<GDBusMessage*>(data);
  const char* interface = g_dbus_message_get_interface(call);
  if (interface && std::strcmp(interface, kControl) == 0) {
    const char* member = g_dbus_message_get_member(call);
    if (std::strcmp(member, "Hold") == 0) relay.holding = true;
    if (std::strcmp(member, "Release") == 0) {
      relay.holding = false;
      while (!relay.held.empty()) {
        forward(relay.held.front());
        relay.held.pop_front();
      }
    }
    answerControl(call);
    g_object_unref(call);
    return G_SOURCE_REMOVE;
  }
  if (relay.holding) {
    relay.held.push_back(call);
    return G_SOURCE_REMOVE;
  }
  forward(call);
  return G_SOURCE_REMOVE;
}

// On GDBus's thread: takes the calls addressed to us to the main context.
GDBusMessage* takeCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* destination = g_dbus_message_get_destination(message);
  if (destination && std::strcmp(destination, "org.freedesktop.DBus") == 0) return message;
  g_main_context_invoke(relay.context, handle, message);  // keeps the filter's reference
  return nullptr;
}

void relaySignal(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* member,
                 GVariant* parameters, gpointer) {
  g_dbus_connection_emit_signal(relay.local, nullptr, path, interface, member, parameters, nullptr);
}

void acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void lost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::fprintf(stderr, "[late-secret-service] could not own %s\n", name);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  const char* upstream = std::getenv("HALCYTE_UPSTREAM_BUS_ADDRESS");
  if (!upstream || !*upstream) {
    std::fprintf(stderr, "[late-secret-service] HALCYTE_UPSTREAM_BUS_ADDRESS is not set\n");
    return 1;
  }
  GError* error = nullptr;
  relay.context = g_main_context_default();
  relay.upstream = g_dbus_connection_new_for_address_sync(
      upstream,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!relay.upstream) {
    std::fprintf(stderr, "[late-secret-service] no upstream bus: %s\n", error ? error->message : "unknown");
    return 1;
  }
  relay.local = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!relay.local) {
    std::fprintf(stderr, "[late-secret-service] no session bus: %s\n", error ? error->message : "unknown");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_signal_subscribe(relay.upstream, "org.freedesktop.secrets", nullptr, nullptr, nullptr, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, relaySignal, nullptr, nullptr);
  g_dbus_connection_add_filter(relay.local, takeCalls, nullptr, nullptr);
  g_bus_own_name_on_connection(relay.local, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, lost,
                               loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
