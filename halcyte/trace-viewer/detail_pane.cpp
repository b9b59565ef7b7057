/*
 * Builds the header, tab row and scroll area once, and afterwards updates them by replacing just
 * two parts, the method badge and the view inside the scroll area. A click on the close button or
 * a tab changes only the model. The model's observer then calls rebuild() for the changes that
 * matter here, and rebuild() reads the selected event and the current tab back from the model. Two
 * local widgets draw a tab button and shorten the URL to the room it has.
 */
#include "halcyte/trace-viewer/detail_pane.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "halcyte/trace-viewer/exchange_views.h"
#include "halcyte/trace-viewer/form_fields_view.h"
#include "halcyte/trace-viewer/navigation_view.h"
#include "halcyte/trace-viewer/timing_view.h"
#include "halcyte/trace-viewer/trace_badges.h"
#include "halcyte/trace-viewer/trace_controls.h"
#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

// With the Plain shadow the frame is drawn in its foreground colour, so the style sheet's color is
// what tints the line. The half-transparent grey shows on light and dark backgrounds alike.
QFrame* paneDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.35);"));
  return line;
}

// One tab button: semibold on the accent tint when current.
class TabButton final : public QAbstractButton {
 public:
  TabButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);  // may shrink to minimumSizeHint
  }
  void setCurrent(bool current) {
    current_ = current;
    update();
  }
  // Measured in the semibold font even when the button is drawn in the normal one, so switching
  // tabs never changes a button's width. A title 40 wide asks for 64 and may shrink to 46.
  QSize sizeHint() const override {
    QFontMetrics metrics(traceFont(11, QFont::DemiBold));
    return {metrics.horizontalAdvance(text()) + 24, metrics.height() + 12};
  }
  // In a pane too narrow for the full padding the buttons give up padding,
  // never their titles: at least 3 points stay on either side.
  QSize minimumSizeHint() const override {
    QFontMetrics metrics(traceFont(11, QFont::DemiBold));
    return {metrics.horizontalAdvance(text()) + 6, metrics.height() + 12};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (current_) {
      QPainterPath path;
      path.addRoundedRect(rect(), 4, 4);
      painter.fillPath(path, withOpacity(traceColor(NamedColor::accent, palette()), 0.12));
    }
    painter.setFont(traceFont(11, current_ ? QFont::DemiBold : QFont::Normal));
    painter.setPen(traceColor(current_ ? NamedColor::primary : NamedColor::secondary, palette()));
    painter.drawText(rect(), Qt::AlignCenter, text());
  }

 private:
  bool current_ = false;
};

// The URL, middle-elided to the width it is given; the whole URL is its tooltip.
class ElidedURL final : public QLabel {
 public:
  explicit ElidedURL(QWidget* parent) : QLabel(parent) {
    setFont(traceFont(11, QFont::Normal, true));
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Ignored keeps the text's own width out of the layout. Without it a long URL would force the
    // pane wider, and the setText() in elide() could trigger another resize.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  void setURL(const QString& url) {
    url_ = url;
    setToolTip(url);
    elide();
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QLabel::resizeEvent(event);
    elide();
  }

 private:
  // Shortens from the full url_, not from text(), so a label that grows again regains its lost
  // characters. Before the first layout, or in a very narrow pane, at least 40 is assumed, so a
  // width of 12 still yields text cut for 40.
  void elide() { setText(fontMetrics().elidedText(url_, Qt::ElideMiddle, std::max(40, width()))); }
  QString url_;
};

}  // namespace

TraceDetailPane::TraceDetailPane(TraceViewModel& model, MainExecutor& executor, QWidget* parent)
    : QWidget(parent), model_(model), executor_(executor) {
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* headerBar = new QWidget(this);
  headerBar->setAutoFillBackground(true);
  headerBar->setBackgroundRole(QPalette::Window);
  header_ = new QHBoxLayout(headerBar);
  header_->setContentsMargins(10, 10, 10, 10);
  url_ = new ElidedURL(headerBar);
  auto* close = new QToolButton(headerBar);
  close->setAutoRaise(true);
  close->setIcon(QIcon(Symbols::pixmap(QStringLiteral("xmark.circle.fill"), traceColor(NamedColor::secondary, palette()),
                                       14, devicePixelRatioF())));
  close->setIconSize(QSize(14, 14));
  close->setToolTip(viewerText("Close"));
  close_ = close;
  header_->addWidget(url_, 1);
  header_->addWidget(close_);
  connect(close_, &QAbstractButton::clicked, this, [this] { model_.setSelectedEventID(std::nullopt); });
  column->addWidget(headerBar);
  column->addWidget(paneDivider(this));

  auto* tabBar = new QWidget(this);
  auto* tabRow = new QHBoxLayout(tabBar);
  tabRow->setContentsMargins(8, 4, 8, 4);
  tabRow->setSpacing(0);
  tabBar->setAutoFillBackground(true);
  QPalette tabPalette = tabBar->palette();
  tabPalette.setColor(QPalette::Window, withOpacity(palette().color(QPalette::Window), 0.5));
  tabBar->setPalette(tabPalette);
  for (DetailTab tab : allDetailTabs()) {
    auto* button = new TabButton(qs(title(tab)), tabBar);
    // The enum value is the array index here, in tabButton() and in rebuild(), so each DetailTab
    // must lie between 0 and 4.
    tabs_[static_cast<std::size_t>(tab)] = button;
    tabRow->addWidget(button);
    connect(button, &QAbstractButton::clicked, this, [this, tab] { model_.setDetailTab(tab); });
  }
  tabRow->addStretch();
  column->addWidget(tabBar);
  column->addWidget(paneDivider(this));

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // The view takes the viewport's width. As the horizontal bar is off, anything in a tab view that
  // neither wraps nor shrinks is cut off at the right.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(scroll_, 1);

  model_.addObserver([this](TraceViewModel::Change change) {
    // The Timing tab measures from the filtered list's first event.
    bool timingMoved = change == TraceViewModel::Change::filters && model_.detailTab() == DetailTab::timing;
    // The timing view is given the start of the time range when it is built, so a filter change
    // that moves that start calls for a new view. The other tabs ignore filter changes and keep
    // their scroll position.
    if (change == TraceViewModel::Change::selection || change == TraceViewModel::Change::detailTab || timingMoved) {
      rebuild();
    }
  });
  rebuild();
}

QAbstractButton* TraceDetailPane::tabButton(DetailTab tab) const { return tabs_[static_cast<std::size_t>(tab)]; }

// The layout adds up the buttons' minimum widths and its side margins of 8. Five titles of 40 each
// give 5 × 46 + 16 = 246.
int TraceDetailPane::tabBarMinimumWidth() const { return tabs_[0]->parentWidget()->minimumSizeHint().width(); }

QWidget* TraceDetailPane::tabView() const { return scroll_->widget(); }

// Runs once at the end of the constructor and then from the observer. The casts hold because the
// constructor puts only TabButtons into tabs_ and an ElidedURL into url_.
void TraceDetailPane::rebuild() {
  const TraceEvent* event = model_.snapshot().selectedEvent;
  for (DetailTab tab : allDetailTabs()) {
    static_cast<TabButton*>(tabs_[static_cast<std::size_t>(tab)])->setCurrent(tab == model_.detailTab());
  }
  if (badge_) {
    delete badge_;
    // Cleared at once because the path without an event returns early, and the next rebuild()
    // would otherwise delete the same badge twice.
    badge_ = nullptr;
  }
  if (!event) {
    static_cast<ElidedURL*>(url_)->setURL({});
    // takeWidget() hands ownership back to the caller and returns null when the area is empty,
    // which delete accepts.
    delete scroll_->takeWidget();
    return;
  }
  badge_ = new MethodBadge(event->method, url_->parentWidget());
  header_->insertWidget(0, badge_);
  static_cast<ElidedURL*>(url_)->setURL(qs(event->url));

  QWidget* view = nullptr;
  // A new tab needs a case here as well as a slot in tabs_; without the case, view stays null and
  // no content is shown.
  switch (model_.detailTab()) {
    case DetailTab::request:
      view = new RequestDetailView(*event, executor_);
      break;
    case DetailTab::response:
      view = new ResponseDetailView(*event, executor_);
      break;
    case DetailTab::formFields:
      view = new FormFieldsDetailView(*event, executor_);
      break;
    case DetailTab::navigation:
      view = new NavigationDetailView(*event, model_.events(), executor_);
      break;
    case DetailTab::timing:
      view = new TimingDetailView(*event, model_.snapshot().timeRange.start);
      break;
  }
  delete scroll_->takeWidget();
  scroll_->setWidget(view);
}

}  // namespace halcyte
