// A Secret Service that never answers, for tests that show the application
// does not wait on a hung keyring. It owns "org.freedesktop.secrets" on the
// session bus named by DBUS_SESSION_BUS_ADDRESS, prints "ready" once it does,
// and drops every method call addressed to it, so each caller waits until its
// own time limit. Runs until killed.

#include <gio/gio.h>

#include <cstdio>

namespace {

GDBusMessage* dropCallsToUs(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;  // never answered
  }
  return message;
}

void acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void lost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::fprintf(stderr, "[silent-secret-service] could not own %s\n", name);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "[silent-secret-service] no session bus: %s\n", error ? error->message : "unknown");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The filter sees calls before GDBus would answer them (Peer.Ping, Introspect).
  g_dbus_connection_add_filter(bus, dropCallsToUs, nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, acquired, lost, loop,
                               nullptr);
  g_main_loop_run(loop);
  return 1;
}
