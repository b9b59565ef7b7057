/*
 * Finds the desktop's current input source and reports changes to it. currentInputSource() tries
 * the host settings, then Fcitx5 over D-Bus, then Qt's locale; a watch polls the first two on its
 * own thread and hears of the third through Qt's signal. onChange carries no value, so a listener
 * asks currentInputSource() again. It can run on the polling thread as well as on the thread that
 * emits Qt's signal.
 */
#include "halcyte/tabs-input/host_input_source_monitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QGuiApplication>
#include <QInputMethod>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace halcyte {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);
constexpr int kBusTimeoutMs = 200;

// Polls the desktop's sources on a thread of its own (each look-up may run
// a tool or a bus call), and follows Qt's input-method locale on the main
// thread.
class PollingWatch final : public InputSourceMonitor::Watch {
 public:
  PollingWatch(std::function<std::optional<InputSource>()> desktopSource, std::function<void()> onChange)
      : desktopSource_(std::move(desktopSource)), onChange_(std::move(onChange)) {
    if (auto* method = QGuiApplication::inputMethod()) {
      // Without a context object Qt cannot end this connection by itself, so the destructor must.
      connection_ = QObject::connect(method, &QInputMethod::localeChanged, [this] { onChange_(); });
    }
    // Started last, when the members that poll() uses are ready.
    thread_ = std::thread([this] { poll(); });
  }
  // Waits for a look-up or onChange in progress to end, so the watch must not be destroyed from
  // onChange on the polling thread: it would join itself.
  ~PollingWatch() override {
    QObject::disconnect(connection_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void poll() {
    // The first result is the baseline and is not reported.
    auto last = desktopSource_();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kPollInterval, [this] { return stopping_; })) {
      // The lock is released during the look-up and callback, so the destructor can set stopping_
      // meanwhile; the next wait tests it before sleeping.
      lock.unlock();
      auto now = desktopSource_();
      if (now != last) {
        last = now;
        onChange_();
      }
      lock.lock();
    }
  }

  std::function<std::optional<InputSource>()> desktopSource_;
  std::function<void()> onChange_;
  QMetaObject::Connection connection_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::optional<InputSource> HostInputSourceMonitor::fcitx5InputMethod() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  // A plain call, without the introspection a QDBusInterface would make;
  // a desktop without Fcitx5 answers at once that the name is unknown.
  auto call = QDBusMessage::createMethodCall("org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1",
                                             "CurrentInputMethod");
  QDBusReply<QString> reply = bus.call(call, QDBus::Block, kBusTimeoutMs);
  if (!reply.isValid() || reply.value().isEmpty()) return std::nullopt;
  return InputSource{"fcitx5", reply.value().toStdString()};
}

std::optional<InputSource> HostInputSourceMonitor::desktopSource(HostSettings& host) {
  if (auto source = host.inputSource()) return InputSource{source->type, source->name};
  return fcitx5InputMethod();
}

std::optional<InputSource> HostInputSourceMonitor::currentInputSource() {
  if (auto source = desktopSource(host_)) return source;
  if (auto* method = QGuiApplication::inputMethod()) {
    QString name = method->locale().name();
    // "C" is the locale without a language, so it counts as no source.
    if (!name.isEmpty() && name != "C") return InputSource{"locale", name.toStdString()};
  }
  return std::nullopt;
}

std::unique_ptr<InputSourceMonitor::Watch> HostInputSourceMonitor::watch(std::function<void()> onChange) {
  // Captures the settings rather than this: a watch may outlive the monitor, but not the
  // HostSettings.
  HostSettings* host = &host_;
  return std::make_unique<PollingWatch>([host] { return desktopSource(*host); }, std::move(onChange));
}

}  // namespace halcyte
