/*
 * Lists the timing of one event as labelled fields, with a bar for its duration. The constructor
 * does all the work: it turns the timestamp into an offset from the base timestamp, and shows that
 * offset, the local clock time and, where the duration is known, the end. DurationBar keeps just
 * the seconds and works out its width and colour at each paint, so it follows the widget's size.
 */
#include "halcyte/trace-viewer/timing_view.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "halcyte/trace-viewer/bar_geometry.h"
#include "halcyte/trace-viewer/trace_classification.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_formatting.h"
#include "halcyte/trace-viewer/trace_palette.h"

namespace halcyte {
namespace {

// The duration bar over its track, 12 points high.
class DurationBar final : public QWidget {
 public:
  DurationBar(double seconds, QWidget* parent) : QWidget(parent), seconds_(seconds) {
    setFixedHeight(12);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath track;
    track.addRoundedRect(rect(), 3, 3);
    painter.fillPath(track, withOpacity(traceColor(NamedColor::quaternary, palette()), 0.3));
    QPainterPath bar;
    bar.addRoundedRect(QRectF(0, 0, timingBarWidth(seconds_, width()), height()), 3, 3);
    painter.fillPath(bar, withOpacity(traceColor(timingBarColor(seconds_), palette()), 0.7));
  }

 private:
  double seconds_;
};

}  // namespace

std::string absoluteTimeText(double timestamp) {
  // NaN and infinity have no integer value to cast to, so they give an empty text.
  if (!std::isfinite(timestamp)) return "";
  // Rounds down to whole milliseconds: 1.2345 seconds becomes 1234. For times before the epoch
  // floor still goes to the earlier millisecond, where a bare cast would go towards zero.
  auto milliseconds = static_cast<qint64>(std::floor(timestamp * 1000));
  return QDateTime::fromMSecsSinceEpoch(milliseconds).toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz")).toStdString();
}

TimingDetailView::TimingDetailView(const TraceEvent& event, double baseTimestamp, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(16);
  const LabeledField::Look row{6, 110, 11};
  // Both relative fields build on this. With a base of 100, a timestamp of 102.5 and a duration of
  // 0.5, the request is at 2.5 and completes at 3.
  double offset = event.timestamp - baseTimestamp;
  column->addWidget(new LabeledField(viewerText("Request Time"), sessionOffsetText(offset), row, this));
  column->addWidget(new LabeledField(viewerText("Absolute Time"), absoluteTimeText(event.timestamp), row, this));
  // The bar and the completion time need a duration; without one a single "Unknown" field stands
  // in for all three.
  if (event.duration) {
    column->addWidget(new LabeledField(viewerText("Duration"), formatDuration(*event.duration), row, this));
    auto* bar = new QVBoxLayout;
    bar->setSpacing(4);
    bar->addWidget(styledLabel(viewerText("Duration"), traceFont(10, QFont::Medium), NamedColor::secondary, this));
    bar->addWidget(new DurationBar(*event.duration, this));
    column->addLayout(bar);
    column->addWidget(
        new LabeledField(viewerText("Completed At"), sessionOffsetText(offset + *event.duration), row, this));
  } else {
    column->addWidget(new LabeledField(viewerText("Duration"), viewerText("Unknown").toStdString(), row, this));
  }
  if (event.tabId) column->addWidget(new LabeledField(viewerText("Tab ID"), std::to_string(*event.tabId), row, this));
  column->addStretch();
}

}  // namespace halcyte
