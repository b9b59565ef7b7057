#pragma once

// A private D-Bus session whose Secret Service answers late: the late
// stand-in (testing/late-secret-service) owns the service's name there and
// passes the calls on to the real keyring of the session this process was
// started in. hold() keeps every later call unanswered until release()
// passes them on; held() tells how many wait. As with SilentSecretService,
// start it before anything in the process talks to the session bus.

#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "testing/silent_secret_service.h"

namespace halcyte::testing {

class LateSecretService {
 public:
  // Empty on success, else why the session could not start.
  std::string start(const std::string& standInPath) {
    const char* upstream = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!upstream || !*upstream) return "no session bus with a keyring to answer through";
    ::setenv("HALCYTE_UPSTREAM_BUS_ADDRESS", upstream, 1);
    return session_.start(standInPath);
  }
  void stop() { session_.stop(); }

  void hold() { control("Hold"); }
  void release() { control("Release"); }
  unsigned held() {
    GVariant* answer = control("Held");
    guint count = 0;
    if (answer) {
      g_variant_get(answer, "(u)", &count);
      g_variant_unref(answer);
    }
    return count;
  }

 private:
  GVariant* control(const char* method) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return nullptr;
    GVariant* answer = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/", "io.halcyte.test.LateSecretService",
                                                   method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                   nullptr);
    g_object_unref(bus);
    return answer;
  }

  SilentSecretService session_;
};

}  // namespace halcyte::testing
