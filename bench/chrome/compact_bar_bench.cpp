// A tab report that changes one title, relaid out and painted, at 20 and
// 100 tabs: the compact bar over its model (the row rule's layout) against
// the same pills in a QHBoxLayout updated directly, measured in the same
// run. The goal is within 2x of the plain layout.

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <chrono>
#include <cstdio>
#include <memory>

#include "Platform/settings/user_defaults.h"
#include "halcyte/chrome/views/active_tab_pill.h"
#include "halcyte/chrome/views/inactive_tab_pill.h"
#include "halcyte/chrome/views/native_compact_bar_view.h"
#include "halcyte/chrome/views/native_tab_bar_chrome.h"
#include "halcyte/window-kit/shot_look.h"
#include "testing/fake_main_executor.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReports = 200;

std::vector<TabInfo> tabsOf(int count, int round) {
  std::vector<TabInfo> tabs;
  for (int i = 0; i < count; ++i) {
    TabInfo tab;
    tab.id = "t" + std::to_string(i);
    tab.title = "Page " + std::to_string(i) + (i == count / 2 ? " round " + std::to_string(round) : "");
    tab.url = "https://site" + std::to_string(i) + ".test/";
    tab.active = i == 0;
    tabs.push_back(tab);
  }
  return tabs;
}

template <class Report>
double perReport(QWidget& widget, Report report) {
  QImage image(widget.size() * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  auto once = [&](int round) {
    report(round);
    widget.layout()->activate();
    QApplication::processEvents();
    widget.render(&image);
  };
  once(0);  // warm-up: fonts, symbols
  auto started = Clock::now();
  for (int round = 1; round <= kReports; ++round) once(round);
  return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / kReports;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  applyShotLook(Brand::Scheme::light);
  testing::FakeMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};

  std::printf("%-6s %16s %16s %8s\n", "tabs", "QHBoxLayout (us)", "compact bar (us)", "ratio");
  for (int count : {20, 100}) {
    auto model = std::make_shared<NativeTabBarModel>(executor);
    NativeTabBarChrome chrome(model, ChromeEnvironment{executor, defaults, {false, {}}});
    model->setTabs(tabsOf(count, 0));
    QWidget& bar = chrome.item();
    bar.resize(1400, 30);
    bar.show();

    // The baseline: the same pills in a plain row, updated by hand.
    QWidget plain;
    auto* row = new QHBoxLayout(&plain);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(1);
    std::vector<InactiveTabPill*> pills;
    auto tabs = tabsOf(count, 0);
    row->addWidget(new ActiveTabPill(chrome.context(), tabs[0], &plain));
    for (int i = 1; i < count; ++i) {
      pills.push_back(new InactiveTabPill(chrome.context(), tabs[static_cast<std::size_t>(i)], &plain));
      row->addWidget(pills.back());
    }
    plain.resize(1400, 30);
    plain.show();

    double baseline = perReport(plain, [&](int round) {
      pills[static_cast<std::size_t>(count / 2 - 1)]->setTab(tabsOf(count, round)[static_cast<std::size_t>(count / 2)]);
    });
    double ours = perReport(bar, [&](int round) { model->setTabs(tabsOf(count, round)); });
    std::printf("%-6d %16.1f %16.1f %7.2fx%s\n", count, baseline, ours, ours / baseline,
                ours <= 2 * baseline ? "" : "  (over 2x)");
  }
  return 0;
}
