#pragma once

// The chrome over a real model in a bare window, on the manual-clock
// executor, for the view tests: tabs made in one line, PNG favicons made in
// the test, and helpers that post the mouse events a tear-off gesture reads.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "Platform/settings/user_defaults.h"
#include "halcyte/chrome/views/native_compact_bar_view.h"
#include "halcyte/chrome/views/native_tab_bar_chrome.h"
#include "testing/fake_main_executor.h"

namespace halcyte::testing {

inline TabInfo makeTab(std::string id, std::string title, std::string url, bool active = false) {
  TabInfo tab;
  tab.id = std::move(id);
  tab.title = std::move(title);
  tab.url = std::move(url);
  tab.active = active;
  return tab;
}

inline std::string pngBytes(QSize size, QColor color) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

struct ChromeFixture : ::testing::Test {
  FakeMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  std::shared_ptr<NativeTabBarModel> model = std::make_shared<NativeTabBarModel>(executor);
  std::unique_ptr<NativeTabBarChrome> chrome;
  std::unique_ptr<QWidget> window;
  QWidget* guestDisplay = nullptr;

  // The chrome's toolbar alone in a window `width` points wide, shown offscreen.
  void show(int width = 900) {
    chrome = std::make_unique<NativeTabBarChrome>(model, ChromeEnvironment{executor, defaults, {false, {}}});
    window = std::make_unique<QWidget>();
    auto* column = new QVBoxLayout(window.get());
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(&chrome->toolbar());
    // The guest display, which holds the keyboard focus while nobody edits the address.
    guestDisplay = new QWidget(window.get());
    guestDisplay->setFocusPolicy(Qt::StrongFocus);
    column->addWidget(guestDisplay, 1);
    guestDisplay->setFocus();
    window->setGeometry(100, 100, width, 60);
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    QApplication::processEvents();
  }
  void TearDown() override {
    chrome.reset();
    window.reset();
  }
  NativeCompactBarView& bar() { return chrome->compactBar(); }
  ChromeContext& context() { return chrome->context(); }
  void settle() {
    executor.runPending();
    QApplication::processEvents();
    if (window) window->layout()->activate();
    QApplication::processEvents();
  }

  // The events of a gesture, sent one at a time from the event loop that
  // tracks it (the nested loop of a press), each made just before it is sent.
  struct Step {
    QEvent::Type type;
    QPointF global;
  };
  static void script(QWidget& target, std::vector<Step> steps) {
    auto remaining = std::make_shared<std::vector<Step>>(std::move(steps));
    // The chain holds itself only through the timer queued for its next
    // step, so a gesture the test leaves unfinished is freed with that timer.
    auto next = std::make_shared<std::function<void()>>();
    QPointer<QWidget> receiver(&target);
    *next = [remaining, self = std::weak_ptr<std::function<void()>>(next), receiver] {
      if (remaining->empty() || !receiver) return;  // the chain ends with this step's timer
      Step step = remaining->front();
      remaining->erase(remaining->begin());
      if (step.type == QEvent::KeyPress) {
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(receiver, &key);
      } else {
        bool release = step.type == QEvent::MouseButtonRelease;
        QPointF local = receiver->mapFromGlobal(step.global);
        QMouseEvent event(step.type, local, local, step.global, release ? Qt::LeftButton : Qt::NoButton,
                          release ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &event);
      }
      QTimer::singleShot(0, [next = self.lock()] {
        if (next && *next) (*next)();
      });
    };
    QTimer::singleShot(0, [next] {
      if (*next) (*next)();
    });
  }
  static Step move(QPointF global) { return {QEvent::MouseMove, global}; }
  static Step release(QPointF global) { return {QEvent::MouseButtonRelease, global}; }
  static Step escape() { return {QEvent::KeyPress, {}}; }

  static QMouseEvent press(QWidget& target, QPointF global) {
    QPointF local = target.mapFromGlobal(global);
    return QMouseEvent(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  }
  static QPointF centre(QWidget& widget) { return QPointF(widget.mapToGlobal(widget.rect().center())); }
};

}  // namespace halcyte::testing
