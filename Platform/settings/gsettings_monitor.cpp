#include "Platform/settings/gsettings_monitor.h"

#include <gio/gio.h>

#include <condition_variable>
#include <set>

namespace halcyte {

namespace {

std::optional<std::string> printedValue(GSettings* settings, const std::string& key) {
  GVariant* value = g_settings_get_value(settings, key.c_str());
  if (!value) return std::nullopt;
  // With its type where the text alone is ambiguous, as the gsettings tool prints it.
  gchar* text = g_variant_print(value, TRUE);
  std::string printed = text ? text : "";
  g_free(text);
  g_variant_unref(value);
  return printed;
}

}  // namespace

// The GLib side, touched on the monitor's thread only (after start-up).
struct GSettingsMonitor::Loop {
  struct Schema {
    GSettingsMonitor* monitor = nullptr;
    std::string id;
    std::set<std::string> keys;
    GSettings* settings = nullptr;
    gulong handler = 0;
  };

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::vector<std::unique_ptr<Schema>> schemas;

  ~Loop() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void onChanged(GSettings* settings, gchar* key, gpointer data) {
    auto* schema = static_cast<Schema*>(data);
    if (!key || !schema->keys.count(key)) return;
    schema->monitor->changed({schema->id, key}, printedValue(settings, key));
  }
};

GSettingsMonitor::GSettingsMonitor(std::vector<GSettingsKey> keys) : loop_(std::make_unique<Loop>()) {
  std::mutex readyMutex;
  std::condition_variable readyChanged;
  bool ready = false;
  thread_ = std::thread([&, keys = std::move(keys)] {
    Loop& loop = *loop_;
    // Signals of the settings made below are delivered on this thread's loop.
    g_main_context_push_thread_default(loop.context);
    std::map<std::string, std::set<std::string>> bySchema;
    for (const auto& key : keys) bySchema[key.schema].insert(key.key);
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    for (const auto& [id, names] : bySchema) {
      // g_settings_new() aborts on a schema that is not installed: look it up first.
      GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr;
      if (!schema) {
        for (const auto& name : names) values_[{id, name}] = std::nullopt;
        continue;
      }
      auto watched = std::make_unique<Loop::Schema>();
      watched->monitor = this;
      watched->id = id;
      for (const auto& name : names) {
        if (g_settings_schema_has_key(schema, name.c_str())) watched->keys.insert(name);
      }
      watched->settings = g_settings_new_full(schema, nullptr, nullptr);
      g_settings_schema_unref(schema);
      // Connected before the first read: a backend reports changes only of keys read while a handler exists.
      watched->handler =
          g_signal_connect(watched->settings, "changed", G_CALLBACK(Loop::onChanged), watched.get());
      {
        std::lock_guard lock(mutex_);
        for (const auto& name : names) {
          values_[{id, name}] = watched->keys.count(name) ? printedValue(watched->settings, name) : std::nullopt;
        }
      }
      loop.schemas.push_back(std::move(watched));
    }
    {
      // Notified under the lock: the constructor, and its locals, may be gone once it is released.
      std::lock_guard lock(readyMutex);
      ready = true;
      readyChanged.notify_all();
    }
    g_main_loop_run(loop.loop);
    for (auto& schema : loop.schemas) {
      g_signal_handler_disconnect(schema->settings, schema->handler);
      g_object_unref(schema->settings);
    }
    loop.schemas.clear();
    // Let the settings' pending sources go with the context, on this thread.
    while (g_main_context_iteration(loop.context, FALSE)) {
    }
    g_main_context_pop_thread_default(loop.context);
  });
  std::unique_lock lock(readyMutex);
  readyChanged.wait(lock, [&] { return ready; });
}

GSettingsMonitor::~GSettingsMonitor() {
  {
    std::lock_guard lock(subscribersMutex_);
    subscribers_.clear();
  }
  // A source on the loop's own context: a quit asked before the loop runs is not lost.
  g_main_context_invoke(
      loop_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_->loop);
  thread_.join();
}

std::optional<std::string> GSettingsMonitor::value(const std::string& schema, const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find({schema, key});
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void GSettingsMonitor::changed(const GSettingsKey& key, std::optional<std::string> value) {
  {
    std::lock_guard lock(mutex_);
    auto& stored = values_[key];
    if (stored == value) return;  // a backend may report a write of the same value
    stored = std::move(value);
  }
  std::lock_guard lock(subscribersMutex_);
  for (auto& [id, subscriber] : subscribers_) {
    for (const auto& watched : subscriber.first) {
      if (watched == key) {
        subscriber.second(key);
        break;
      }
    }
  }
}

class GSettingsMonitor::Subscription final : public HostSettingsWatch {
 public:
  Subscription(GSettingsMonitor& monitor, std::uint64_t id) : monitor_(monitor), id_(id) {}
  ~Subscription() override {
    std::lock_guard lock(monitor_.subscribersMutex_);
    monitor_.subscribers_.erase(id_);
  }

 private:
  GSettingsMonitor& monitor_;
  std::uint64_t id_;
};

std::unique_ptr<HostSettingsWatch> GSettingsMonitor::watch(std::vector<GSettingsKey> keys,
                                                           std::function<void(const GSettingsKey&)> onChange) {
  std::lock_guard lock(subscribersMutex_);
  std::uint64_t id = nextSubscriber_++;
  subscribers_[id] = {std::move(keys), std::move(onChange)};
  return std::make_unique<Subscription>(*this, id);
}

}  // namespace halcyte
