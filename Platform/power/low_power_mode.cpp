/*
 * Tells whether the host is saving power by asking two system-bus services in turn. The connection
 * is taken once at construction and reused by each query. The first property that can be read
 * decides the answer, so the battery state matters only when the power profile is unavailable.
 */
#include "Platform/power/low_power_mode.h"

#include <gio/gio.h>

#include <optional>
#include <string>

namespace halcyte {
namespace {

// One property of a system-bus service, or absent when the call fails.
std::optional<GVariant*> readProperty(GDBusConnection* bus, const char* service, const char* path,
                                      const char* interface, const char* property) {
  GError* error = nullptr;
  // Blocks the caller for at most 500 ms, so a query that tries both services can take about a
  // second.
  GVariant* reply = g_dbus_connection_call_sync(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  // Unwrapping the variant yields a reference of its own, which outlives the reply and which the
  // caller must release.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

class DBusLowPowerMode final : public LowPowerMode {
 public:
  DBusLowPowerMode() {
    GError* error = nullptr;
    // On failure this gives null, which makes later queries return false.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (error) g_error_free(error);
  }
  ~DBusLowPowerMode() override {
    if (bus_) g_object_unref(bus_);
  }

  bool isEnabled() override {
    if (!bus_) return false;
    if (auto profile = readProperty(bus_, "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
                                    "net.hadess.PowerProfiles", "ActiveProfile")) {
      // The type is tested first because the string getter is valid only for strings; another
      // profile, such as "balanced", returns false without asking about the battery.
      bool saver = g_variant_is_of_type(*profile, G_VARIANT_TYPE_STRING) &&
                   std::string(g_variant_get_string(*profile, nullptr)) == "power-saver";
      g_variant_unref(*profile);
      return saver;
    }
    if (auto battery = readProperty(bus_, "org.freedesktop.UPower", "/org/freedesktop/UPower",
                                    "org.freedesktop.UPower", "OnBattery")) {
      bool onBattery = g_variant_is_of_type(*battery, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(*battery);
      g_variant_unref(*battery);
      return onBattery;
    }
    return false;
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

}  // namespace

std::shared_ptr<LowPowerMode> LowPowerMode::system() { return std::make_shared<DBusLowPowerMode>(); }

}  // namespace halcyte
