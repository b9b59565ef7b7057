#include "halcyte/text-input/host_input_source_monitor.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QInputMethod>
#include <QTimer>

#include <map>

namespace halcyte {
namespace {

const char* const kFcitx5Service = "org.fcitx.Fcitx5";
// Fcitx5's controller has no change signal: it is asked again this often while it is on the bus.
constexpr int kFcitx5IntervalMs = 1000;
// A controller that has not answered by then is asked again at the next turn.
constexpr int kBusTimeoutMs = 1000;

}  // namespace

// Fcitx5's last answer and the watches to tell of a new one; main thread only.
struct HostInputSourceMonitor::Fcitx5 {
  std::optional<InputSource> current;
  bool onBus = false;
  bool asking = false;
  std::map<std::uint64_t, std::function<void()>> subscribers;
  std::uint64_t nextSubscriber = 1;
  QTimer timer;
  // Owns the pending calls and the bus watcher: none of their callbacks outlives this.
  QObject context;
  QDBusServiceWatcher* serviceWatcher = nullptr;

  Fcitx5() {
    QObject::connect(&timer, &QTimer::timeout, &context, [this] { ask(); });
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    serviceWatcher = new QDBusServiceWatcher(
        kFcitx5Service, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        &context);
    QObject::connect(serviceWatcher, &QDBusServiceWatcher::serviceRegistered, &context, [this] {
      onBus = true;
      updateTimer();
      ask();
    });
    QObject::connect(serviceWatcher, &QDBusServiceWatcher::serviceUnregistered, &context, [this] {
      onBus = false;
      updateTimer();
      settle(std::nullopt);
    });
    ask();  // Fcitx5 may be running already
  }

  void ask() {
    if (asking) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    asking = true;
    // A plain call, without the introspection a QDBusInterface would make.
    auto call = QDBusMessage::createMethodCall(kFcitx5Service, "/controller", "org.fcitx.Fcitx.Controller1",
                                               "CurrentInputMethod");
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call, kBusTimeoutMs), &context);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, &context, [this, pending] {
      pending->deleteLater();
      asking = false;
      QDBusPendingReply<QString> reply = *pending;
      if (reply.isError()) {
        auto type = reply.error().type();
        if (type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut) {
          // There but slow: the last answer stands, and it is asked again at the next turn.
          if (!onBus) {
            onBus = true;
            updateTimer();
          }
          return;
        }
        // Not on the bus, or no controller there: no input method from it until it registers again.
        onBus = false;
        updateTimer();
        settle(std::nullopt);
        return;
      }
      if (!onBus) {
        onBus = true;
        updateTimer();
      }
      QString name = reply.value();
      settle(name.isEmpty() ? std::nullopt : std::optional<InputSource>(InputSource{"fcitx5", name.toStdString()}));
    });
  }

  void settle(std::optional<InputSource> source) {
    if (source == current) return;
    current = std::move(source);
    auto subscribers = this->subscribers;  // a subscriber may end its watch
    for (auto& [id, onChange] : subscribers) onChange();
  }

  void updateTimer() {
    if (onBus && !subscribers.empty()) {
      if (!timer.isActive()) timer.start(kFcitx5IntervalMs);
    } else {
      timer.stop();
    }
  }
};

namespace {

class MonitorWatch final : public InputSourceMonitor::Watch {
 public:
  MonitorWatch(std::function<void()> onChange, std::unique_ptr<HostSettingsWatch> host,
               std::function<void()> release)
      : host_(std::move(host)), release_(std::move(release)) {
    if (auto* method = QGuiApplication::inputMethod()) {
      locale_ = QObject::connect(method, &QInputMethod::localeChanged, std::move(onChange));
    }
  }
  ~MonitorWatch() override {
    QObject::disconnect(locale_);
    host_.reset();  // after this the host's thread calls nothing more
    release_();
  }

 private:
  std::unique_ptr<HostSettingsWatch> host_;
  std::function<void()> release_;
  QMetaObject::Connection locale_;
};

}  // namespace

HostInputSourceMonitor::HostInputSourceMonitor(HostSettings& host) : host_(host), fcitx5_(std::make_shared<Fcitx5>()) {}

HostInputSourceMonitor::~HostInputSourceMonitor() = default;

std::optional<InputSource> HostInputSourceMonitor::currentInputSource() {
  if (auto source = host_.inputSource()) return InputSource{source->type, source->name};
  if (fcitx5_->current) return fcitx5_->current;
  if (auto* method = QGuiApplication::inputMethod()) {
    QString name = method->locale().name();
    if (!name.isEmpty() && name != "C") return InputSource{"locale", name.toStdString()};
  }
  return std::nullopt;
}

std::unique_ptr<InputSourceMonitor::Watch> HostInputSourceMonitor::watch(std::function<void()> onChange) {
  std::uint64_t id = fcitx5_->nextSubscriber++;
  fcitx5_->subscribers[id] = onChange;
  fcitx5_->updateTimer();
  std::weak_ptr<Fcitx5> weak = fcitx5_;
  return std::make_unique<MonitorWatch>(onChange, host_.watchInputSource(onChange), [weak, id] {
    if (auto fcitx5 = weak.lock()) {
      fcitx5->subscribers.erase(id);
      fcitx5->updateTimer();
    }
  });
}

}  // namespace halcyte
