/*
 * Builds a single row of browser controls and keeps it in step with the tab model. The constructor
 * creates the widgets, lays them out and registers an observer; after that, modelChanged picks the
 * update a changed property calls for and passes the change on to the active tab's pill. pills_
 * maps tab ids to live widgets and is rewritten by syncPills, while clicks travel the other way
 * through callbacks read from the model. The side groups are placed by hand in updateSideWidths,
 * which the event filter also runs when a group's layout or size changes.
 */
#include "halcyte/chrome/views/native_compact_bar_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QUrl>
#include <QUrlQuery>

#include "Platform/http/url.h"
#include "halcyte/chrome/views/active_tab_pill.h"
#include "halcyte/chrome/views/chrome_palette.h"
#include "halcyte/chrome/views/chrome_shortcuts.h"
#include "halcyte/chrome/views/inactive_tab_pill.h"
#include "halcyte/chrome/views/profile_chip.h"
#include "halcyte/chrome/views/row_rule_layout.h"
#include "halcyte/chrome/views/symbol_button.h"

namespace halcyte {
namespace {

// The strip's capsule behind the pills.
class TabStrip final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ChromePalette::grayFill());
    QRectF all(rect());
    // Half the shorter side gives fully round ends: a strip 300 wide and 28 high gets a radius of
    // 14.
    double radius = std::min(all.height(), all.width()) / 2;
    painter.drawRoundedRect(all, radius, radius);
  }
};

// The new layout comes back through `layout` so the caller can fill it. `parent` owns the widget,
// and the widget owns the layout.
QWidget* group(QWidget* parent, QHBoxLayout*& layout) {
  auto* widget = new QWidget(parent);
  layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // its natural size, never stretched
  return widget;
}

constexpr int kStripInset = 2;
constexpr int kPillGap = 1;

}  // namespace

NativeCompactBarView::NativeCompactBarView(ChromeContext& context, QWidget* parent)
    : QWidget(parent), context_(context) {
  setObjectName("io.halcyte.nativeTabs.compactBar");
  setFixedHeight(kHeight);
  row_ = new RowRuleLayout(this);
  row_->setContentsMargins(8, 0, 8, 0);
  row_->setSpacing(6);

  QHBoxLayout* leading = nullptr;
  // The frame gets no layout of its own: updateSideWidths sets the group's geometry inside it, so
  // both frames can share one width while each group keeps its natural one.
  leadingFrame_ = new QWidget(this);
  leadingGroup_ = group(leadingFrame_, leading);
  chip_ = new ProfileChip(context, leadingGroup_);
  leading->addWidget(chip_);
  back_ = new SymbolButton("chevron.backward", 22, 15, 1.0, leadingGroup_);
  back_->setToolTip(ChromeShortcuts::tooltip(tr("Back"), ChromeShortcuts::back));
  // The active tab and the handler are looked up at click time, not captured, so a click does
  // nothing when either is absent. Forward works the same way.
  connect(back_, &QAbstractButton::clicked, this, [this] {
    auto active = context_.model.activeTab();
    if (active && context_.model.onBack()) context_.model.onBack()(active->id);
  });
  leading->addWidget(back_);
  forward_ = new SymbolButton("chevron.forward", 22, 15, 1.0, leadingGroup_);
  forward_->setToolTip(ChromeShortcuts::tooltip(tr("Forward"), ChromeShortcuts::forward));
  connect(forward_, &QAbstractButton::clicked, this, [this] {
    auto active = context_.model.activeTab();
    if (active && context_.model.onForward()) context_.model.onForward()(active->id);
  });
  leading->addWidget(forward_);

  QHBoxLayout* trailing = nullptr;
  trailingFrame_ = new QWidget(this);
  trailingGroup_ = group(trailingFrame_, trailing);
  newTab_ = new SymbolButton("plus", 22, 15, 1.0, trailingGroup_);
  newTab_->setToolTip(ChromeShortcuts::tooltip(tr("New tab"), ChromeShortcuts::newTab));
  connect(newTab_, &QAbstractButton::clicked, this, [this] {
    if (auto newTab = context_.model.onNewTab()) newTab();
  });
  trailing->addWidget(newTab_);
  share_ = new SymbolButton("square.and.arrow.up", 22, 15, 1.0, trailingGroup_);
  share_->setToolTip(tr("Share"));
  // No share sheet on Linux: the link is copied or handed to the mail client.
  shareMenu_ = new QMenu(this);
  connect(shareMenu_->addAction(tr("Copy Link")), &QAction::triggered, this,
          [this] { QGuiApplication::clipboard()->setText(shareURL()); });
  connect(shareMenu_->addAction(tr("Email Link…")), &QAction::triggered, this, [this] {
    QUrl mail(QStringLiteral("mailto:"));
    QUrlQuery query;
    // Encoded before it joins the query, so that a URL's own delimiters stay inside the body:
    // "a&b" goes in as "a%26b" instead of starting a second field.
    query.addQueryItem(QStringLiteral("body"), QString::fromUtf8(QUrl::toPercentEncoding(shareURL())));
    mail.setQuery(query);
    QDesktopServices::openUrl(mail);
  });
  // popup() returns at once and leaves the menu open. The point (0, height) is the button's lower
  // left corner, so the menu opens beneath it.
  connect(share_, &QAbstractButton::clicked, this,
          [this] { shareMenu_->popup(share_->mapToGlobal(QPoint(0, share_->height()))); });
  trailing->addWidget(share_);

  strip_ = new TabStrip(this);
  stripRow_ = new RowRuleLayout(strip_);
  stripRow_->setContentsMargins(kStripInset, kStripInset, kStripInset, kStripInset);
  stripRow_->setSpacing(kPillGap);

  row_->addWidget(leadingFrame_, RowRuleLayout::Sizing::natural);
  row_->addFlexibleSpace();
  row_->addWidget(strip_, RowRuleLayout::Sizing::bounded);
  row_->addFlexibleSpace();
  row_->addWidget(trailingFrame_, RowRuleLayout::Sizing::natural);

  // The filters tell the bar about width changes that come from inside a group, which the model
  // does not report.
  leadingGroup_->installEventFilter(this);
  trailingGroup_->installEventFilter(this);
  // Registered once the widgets exist, because the callback reaches for the chip, the buttons and
  // the strip. The calls that follow give the bar its first state, with the chip's visibility
  // settled before the side widths are measured.
  observer_ = context_.model.addObserver([this](NativeTabBarModel::Property property) { modelChanged(property); });
  chip_->setVisible(context_.model.profileName().has_value());
  syncPills();
  updateButtons();
  updateSideWidths();
}

// The observer's callback captures `this`, so it must be removed while the model is still alive;
// the context has to outlive the bar.
NativeCompactBarView::~NativeCompactBarView() { context_.model.removeObserver(observer_); }

QSize NativeCompactBarView::sizeHint() const { return {row_->sizeHint().width(), kHeight}; }

QWidget* NativeCompactBarView::pill(const std::string& tabID) const {
  auto it = pills_.find(tabID);
  return it == pills_.end() ? nullptr : it->second;
}

QString NativeCompactBarView::shareURL() const {
  auto active = context_.model.activeTab();
  // The parse is only a check: a URL that passes is returned as the model holds it, not rebuilt
  // from its components.
  if (!active || !parseURLComponents(active->url)) return QStringLiteral("about:blank");
  return QString::fromStdString(active->url);
}

void NativeCompactBarView::modelChanged(NativeTabBarModel::Property property) {
  using Property = NativeTabBarModel::Property;
  switch (property) {
    case Property::tabs:
      syncPills();
      updateButtons();
      break;
    case Property::tearingTabID:
      updateTearing();
      break;
    case Property::liquidTabsEnabled:
      for (auto& [id, widget] : pills_) {
        if (auto* inactive = dynamic_cast<InactiveTabPill*>(widget)) inactive->setLiquidTabs(context_.model.liquidTabsEnabled());
      }
      break;
    case Property::profileName:
      // Visibility is settled first, then the shared case refreshes the chip and measures the
      // group with the chip counted in or left out.
      chip_->setVisible(context_.model.profileName().has_value());
      [[fallthrough]];
    case Property::profileID:
    case Property::profileColor:
    case Property::profileIsManaged:
    case Property::profileVersion:
      chip_->refresh();
      updateSideWidths();
      break;
    default:
      break;
  }
  // The active pill reads more of the model than the bar.
  if (auto active = context_.model.activeTab()) {
    // Comes after the switch, so that a change of tabs reaches the pill syncPills has just put in
    // place. Properties the bar itself ignores are forwarded too.
    if (auto* pill = dynamic_cast<ActiveTabPill*>(this->pill(active->id))) pill->modelChanged(property);
  }
}

// Matches the pills to the model's tab list. Each reused pill moves from pills_ to `kept`, so
// whatever is left in pills_ after the loop is stale. If the active tab changes from A to B, both
// pills are of the wrong kind: two new ones are made and the two old ones are removed below.
void NativeCompactBarView::syncPills() {
  const auto& tabs = context_.model.tabs();
  std::map<std::string, QWidget*> kept;
  int index = 0;
  int minimum = 0;
  int maximum = 0;
  for (const auto& tab : tabs) {
    QWidget* widget = pill(tab.id);
    // The kind follows the tab's own flag: a tab that becomes active gets a new pill.
    auto* active = dynamic_cast<ActiveTabPill*>(widget);
    auto* inactive = dynamic_cast<InactiveTabPill*>(widget);
    // Reuse needs a pill of the right kind and an id not yet seen in this pass. The erase below
    // only drops the map entry; the widget lives on in `kept`.
    if (widget != nullptr && kept.count(tab.id) == 0 && ((tab.active && active) || (!tab.active && inactive))) {
      if (active) active->setTab(tab);
      if (inactive) inactive->setTab(tab);
      pills_.erase(tab.id);
    } else if (kept.count(tab.id) == 0) {
      if (tab.active) {
        widget = new ActiveTabPill(context_, tab, strip_);
        stripRow_->addWidget(widget, RowRuleLayout::Sizing::bounded, 2);
      } else {
        widget = new InactiveTabPill(context_, tab, strip_);
        stripRow_->addWidget(widget, RowRuleLayout::Sizing::bounded, 1);
      }
      widget->show();
    } else {
      continue;  // a repeated id shows once
    }
    kept[tab.id] = widget;
    // New pills were appended at the end, so each one is moved to its place in the model's order.
    // `index` skips repeated ids and ends as the number of pills shown.
    stripRow_->moveWidget(widget, index++);
    minimum += widget->minimumWidth();
    maximum += widget->maximumWidth();
  }
  // Pills no longer listed, and pills of the other kind.
  for (auto& [id, widget] : pills_) {
    stripRow_->removeWidget(widget);
    // Hidden now because deleteLater() waits for the event loop. The delay also keeps a pill alive
    // if its own event handler led to this update.
    widget->hide();
    widget->deleteLater();
  }
  pills_ = std::move(kept);
  // One gap between neighbours plus the inset at both ends: three pills give 2 × 1 + 2 × 2 = 6.
  // With no pills the max() stops the gap count at zero, leaving 4.
  int gaps = std::max(0, index - 1) * kPillGap + 2 * kStripInset;
  strip_->setMinimumWidth(minimum + gaps);
  strip_->setMaximumWidth(maximum + gaps);
  strip_->setFixedHeight(index == 0 ? 2 * kStripInset : 24 + 2 * kStripInset);
  // Newly made pills have no opacity effect yet, so a tab being torn off would lose its dimming
  // without this call.
  updateTearing();
  row_->invalidate();
}

// Dims the pill of the tab being torn off and restores the others. An effect is created or removed
// only when the state differs, so repeated calls change nothing.
void NativeCompactBarView::updateTearing() {
  const auto& tearing = context_.model.tearingTabID();
  for (auto& [id, widget] : pills_) {
    bool dimmed = tearing && *tearing == id;
    auto* effect = dynamic_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (dimmed && !effect) {
      effect = new QGraphicsOpacityEffect(widget);
      effect->setOpacity(0.4);
      widget->setGraphicsEffect(effect);
    } else if (!dimmed && effect) {
      // The widget owns its effect, so clearing it also deletes the effect object.
      widget->setGraphicsEffect(nullptr);
    }
  }
}

void NativeCompactBarView::updateButtons() {
  const auto& model = context_.model;
  auto active = model.activeTab();
  bool navigable = active.has_value() || !model.tabs().empty();
  back_->setEnabled(navigable);
  forward_->setEnabled(navigable);
  // Stricter than Back and Forward: sharing needs an active tab with a non-empty URL. One that is
  // present but does not parse leaves the button on, and shareURL falls back.
  share_->setEnabled(active && !active->url.empty());
}

void NativeCompactBarView::updateSideWidths() {
  int leading = leadingGroup_->sizeHint().width();
  int trailing = trailingGroup_->sizeHint().width();
  // Also ends the recursion: setGeometry below can resize a group, whose event comes back here
  // through the filter and finds the widths already stored.
  if (leading == leadingWidth_ && trailing == trailingWidth_) return;
  leadingWidth_ = leading;
  trailingWidth_ = trailing;
  // With natural widths of 120 and 50 both frames become 120 wide. The trailing group then starts
  // at x = 70, or at 0 in a right-to-left layout.
  int frame = std::max(leading, trailing);
  leadingFrame_->setFixedSize(frame, kHeight);
  trailingFrame_->setFixedSize(frame, kHeight);
  // The leading group at the leading edge of its frame, the trailing at the trailing edge.
  QSize leadingSize = leadingGroup_->sizeHint();
  QSize trailingSize = trailingGroup_->sizeHint();
  bool rtl = layoutDirection() == Qt::RightToLeft;
  leadingGroup_->setGeometry(rtl ? frame - leadingSize.width() : 0, (kHeight - leadingSize.height()) / 2,
                             leadingSize.width(), leadingSize.height());
  trailingGroup_->setGeometry(rtl ? 0 : frame - trailingSize.width(), (kHeight - trailingSize.height()) / 2,
                              trailingSize.width(), trailingSize.height());
  row_->invalidate();
}

bool NativeCompactBarView::eventFilter(QObject* watched, QEvent* event) {
  // A group's natural width changed (the chip came, went or was renamed).
  if ((watched == leadingGroup_ || watched == trailingGroup_) &&
      (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) {
    updateSideWidths();
  }
  // The base class returns false, so the group still handles the event itself.
  return QWidget::eventFilter(watched, event);
}

}  // namespace halcyte
