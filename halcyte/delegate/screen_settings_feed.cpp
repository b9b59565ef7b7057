/*
 * Pushes a full snapshot of the screens into the host settings on each Qt signal it follows.
 * start() connects the application's signals, follow() those of one screen, and they all end in
 * report(), which reads everything again and ignores the values the signal carried. Each
 * connection has context_ as its receiver, so destroying that object cuts them all.
 */
#include "halcyte/delegate/screen_settings_feed.h"

#include <QGuiApplication>
#include <QObject>
#include <QScreen>

namespace halcyte {

ScreenSettingsFeed::ScreenSettingsFeed(LinuxHostSettings& host, Reader read) : host_(host), read_(std::move(read)) {}

ScreenSettingsFeed::~ScreenSettingsFeed() { stop(); }

ScreenSettingsFeed::Screens ScreenSettingsFeed::applicationScreens() {
  Screens screens;
  // Without a primary screen mainScale stays empty, and report() passes that on.
  if (QScreen* main = QGuiApplication::primaryScreen()) screens.mainScale = main->devicePixelRatio();
  for (QScreen* screen : QGuiApplication::screens()) screens.refreshRates.push_back(screen->refreshRate());
  return screens;
}

void ScreenSettingsFeed::start() {
  // context_ doubles as the started flag; connecting twice would report each change twice.
  if (context_) return;
  context_ = std::make_unique<QObject>();
  auto* app = qGuiApp;
  if (app) {
    // A new screen has no connections yet, so its own later changes would go unnoticed without
    // follow().
    QObject::connect(app, &QGuiApplication::screenAdded, context_.get(), [this](QScreen* screen) {
      follow(screen);
      report();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, context_.get(), [this](QScreen*) { report(); });
    QObject::connect(app, &QGuiApplication::primaryScreenChanged, context_.get(), [this](QScreen*) { report(); });
    for (QScreen* screen : QGuiApplication::screens()) follow(screen);
  }
  report();
}

void ScreenSettingsFeed::stop() { context_.reset(); }

void ScreenSettingsFeed::follow(QScreen* screen) {
  // A change of density is how a scale change shows (QScreen has no signal
  // for the pixel ratio itself); a move to another mode changes the geometry.
  auto changed = [this] { report(); };
  QObject::connect(screen, &QScreen::refreshRateChanged, context_.get(), changed);
  QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, context_.get(), changed);
  QObject::connect(screen, &QScreen::physicalDotsPerInchChanged, context_.get(), changed);
  QObject::connect(screen, &QScreen::geometryChanged, context_.get(), changed);
}

void ScreenSettingsFeed::report() {
  Screens screens = read_();
  host_.setMainScreenScale(screens.mainScale);
  host_.setScreenRefreshRates(std::move(screens.refreshRates));
}

}  // namespace halcyte
