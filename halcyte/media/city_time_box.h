#pragma once

// A city name above its local time, over a camera preview: the city row in
// upper case on red, the "H:mm" time on dark grey, both at least 4 f wide
// and as wide as the wider of them, in a box rounded by 0.15 f with a
// shadow. Every size follows the font size f. The clock reads the injected
// wall clock when shown and then once a second (the main executor's
// timer), and at once when the zone changes; an empty or unknown zone
// shows local time. Main thread.

#include <QImage>
#include <QWidget>
#include <chrono>
#include <functional>
#include <string>

#include "Platform/core/main_executor.h"

class QPainter;

namespace halcyte {

class CityTimeBox final : public QWidget {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  CityTimeBox(MainExecutor& executor, WallClock now, QWidget* parent = nullptr);

  void setContent(const std::string& cityName, const std::string& timeZoneIdentifier, double fontSize,
                  const std::string& fontFamily);
  void setMirrored(bool mirrored);

  // "H:mm" of `time` in the zone (local time when it is empty or unknown).
  static std::string formatTime(std::chrono::system_clock::time_point time, const std::string& timeZoneIdentifier);

  const std::string& currentTime() const { return currentTime_; }
  bool clockRunning() const { return timer_.active(); }
  // The laid-out size: the wider row, the two rows stacked.
  QSizeF boxSize() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void draw(QPainter& painter);
  QImage cache_;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Layout {
    QFont cityFont, timeFont;
    QString cityText, timeText;
    double width = 0, cityHeight = 0, timeHeight = 0;
  };
  Layout layout() const;
  void updateTime();
  void refit();

  MainExecutor& executor_;
  WallClock now_;
  std::string cityName_;
  std::string timeZoneIdentifier_;
  double fontSize_ = 8;
  std::string fontFamily_ = "Helvetica Neue";
  bool mirrored_ = false;
  std::string currentTime_;
  ScopedTimer timer_;
};

}  // namespace halcyte
