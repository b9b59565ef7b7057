/*
 * Builds the pill of the active tab from a close dot, favicon, address field and reload button,
 * and ties them to the tab bar model. User input leaves through the model's setters and callbacks;
 * changes come back through modelChanged, which updates the loading bar, the outline or the field.
 * refreshField hands the field a complete new set of hooks each time, along with the pending
 * address. The site-information popover belongs to the pill and is released in a posted task after
 * it closes.
 */
#include "halcyte/chrome/views/active_tab_pill.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "halcyte/chrome/tab_display_text.h"
#include "halcyte/chrome/views/chrome_palette.h"
#include "halcyte/chrome/views/chrome_shortcuts.h"
#include "halcyte/chrome/views/halcyte_address_field.h"
#include "halcyte/chrome/views/pill_indicators.h"
#include "halcyte/chrome/views/site_info_popover.h"
#include "halcyte/chrome/views/symbol_button.h"
#include "halcyte/chrome/views/tab_loading_bar.h"

namespace halcyte {
namespace {

QString shown(const std::string& text) { return QString::fromStdString(displayableGuestText(text)); }

}  // namespace

// The field as the model and the session see it: focus on request.
class ActiveTabPill::FieldHandle final : public AddressFieldHandle {
 public:
  explicit FieldHandle(HalcyteAddressField* field) : field_(field) {}
  // Reports whether the focus really arrived. The model shares this handle and may hold it longer
  // than the field lives, in which case the QPointer is null and the answer is false.
  bool takeKeyboardFocus() override {
    if (!field_ || !field_->isVisible()) return false;
    field_->setFocus(Qt::OtherFocusReason);
    return field_->window()->focusWidget() == field_;
  }

 private:
  QPointer<HalcyteAddressField> field_;
};

ActiveTabPill::ActiveTabPill(ChromeContext& context, TabInfo tab, QWidget* parent)
    : QWidget(parent), context_(context), tab_(std::move(tab)) {
  setMinimumWidth(kMinimumWidth);
  setMaximumWidth(kMaximumWidth);
  setFixedHeight(24);
  // Kept out of the row layout; resizeEvent gives it the size of the whole pill.
  loading_ = new TabLoadingBar(context.executor(), this);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 5, 8, 5);
  row->setSpacing(6);
  close_ = new CloseDot(this);
  connect(close_, &QAbstractButton::clicked, this, [this] {
    // The callback is looked up at the click, so one set or replaced later is honoured, and an
    // unset one does nothing.
    if (auto close = context_.model.onClose()) close(tab_.id);
  });
  row->addWidget(close_);
  favicon_ = new FaviconGroup(this);
  favicon_->onClick = [this] { toggleSiteInfo(); };
  row->addWidget(favicon_);
  field_ = new HalcyteAddressField(context.executor(), {}, this);
  field_->setMinimumWidth(1);  // all the width the row leaves, however little
  row->addWidget(field_, 1);
  reload_ = new SymbolButton("arrow.clockwise", 16, 11, 0.65, this);
  reload_->setToolTip(ChromeShortcuts::tooltip(tr("Reload"), ChromeShortcuts::reload));
  connect(reload_, &QAbstractButton::clicked, this, [this] {
    if (auto reload = context_.model.onReload()) reload(tab_.id);
  });
  row->addWidget(reload_);

  handle_ = std::make_shared<FieldHandle>(field_);
  context_.model.setAddressField(handle_);
  setTab(tab_);
  refreshField();
  // modelChanged covers only what happens from now on, so a navigation or focus request already
  // standing in the model is picked up here.
  loading_->setActive(context_.model.navigatingTabID() == tab_.id);
  if (context_.model.pendingFocusOnActiveChange()) field_->focusWhenShown();
}

ActiveTabPill::~ActiveTabPill() = default;

void ActiveTabPill::setTab(const TabInfo& tab) {
  // True for a new title as well as a new URL. It must be worked out before tab_ is overwritten,
  // or nothing would ever differ.
  bool urlChanged = tab.url != tab_.url || tab.title != tab_.title;
  tab_ = tab;
  favicon_->setTab(tab_.faviconPNG, tab_.usingCamera, tab_.usingMicrophone);
  if (popover_ && urlChanged) popover_->setPage(tab_.url, tab_.title);
}

void ActiveTabPill::modelChanged(NativeTabBarModel::Property property) {
  using Property = NativeTabBarModel::Property;
  switch (property) {
    case Property::navigatingTabID:
      loading_->setActive(context_.model.navigatingTabID() == tab_.id);
      break;
    case Property::editingAddress:
      update();  // the outline
      refreshField();
      break;
    case Property::pendingFocusOnActiveChange:
      if (context_.model.pendingFocusOnActiveChange()) field_->focusWhenShown();
      break;
    // These either supply the field's text or feed hooks that refreshField fixes when it runs,
    // such as the suggestions source and the presence of tearOff, so the hooks are built again.
    case Property::pendingAddress:
    case Property::liquidTabsEnabled:
    case Property::fetchHistorySuggestions:
    case Property::onNavigate:
    case Property::tabs:
      refreshField();
      break;
    default:
      break;
  }
}

std::optional<QString> ActiveTabPill::editValue() const {
  auto active = context_.model.activeTab();
  if (!active || active->url.empty() || NativeTabBarModel::isNewTabURL(active->url)) return std::nullopt;
  // The full URL is offered only while the pending address is still the tab's display value; once
  // the user has typed something else, that text must not be replaced.
  if (context_.model.pendingAddress() != NativeTabBarModel::displayValue(active)) return std::nullopt;
  return shown(active->url);
}

void ActiveTabPill::refreshField() {
  NativeTabBarModel& model = context_.model;
  HalcyteAddressField::Hooks hooks;
  hooks.setText = [&model](const QString& text) { model.setPendingAddress(text.toStdString()); };
  hooks.setEditing = [&model](bool editing) { model.setEditingAddress(editing); };
  hooks.centered = true;
  hooks.onFocusConsumed = [&model] { model.setPendingFocusOnActiveChange(false); };
  // Copied, so that the hooks stay bound to the tab they were built for even if tab_ changes.
  std::string id = tab_.id;
  hooks.onEndEditing = [&model, id] {
    auto active = model.activeTab();
    // When editing ends, unsent text gives way to the tab's display value. If another tab has
    // become active meanwhile, its pending address is left alone.
    if (active && active->id == id) model.setPendingAddress(NativeTabBarModel::displayValue(active));
  };
  hooks.editValue = [this] { return editValue(); };
  hooks.suggestions = model.fetchHistorySuggestions();
  hooks.onSubmit = [&model] {
    if (auto navigate = model.onNavigate()) navigate(model.pendingAddress());
  };
  hooks.editorClosed = [&model] { model.setArmedTabID(std::nullopt); };
  if (model.liquidTabsEnabled()) {
    ChromeContext* context = &context_;
    hooks.tearOff = [context, id](const QMouseEvent& press, QWidget& field, bool editing) {
      NativeTabBarModel& model = context->model;
      auto outcome = context->tearOff.track(press, id, model, field, editing);
      // While editing, or when the press became something other than a click, the outcome goes to
      // the field unchanged.
      if (editing || outcome.kind != TabTearOff::Outcome::Kind::click) return outcome;
      // Second click: the pill is armed already, so the click is passed on, after the model's
      // callback has had its chance to run before the field takes focus.
      if (model.armedTabID() == id) {
        if (auto willFocus = model.onWillFocusAddressField()) willFocus();
        return outcome;
      }
      model.setArmedTabID(id);  // the first click only arms the pill
      return TabTearOff::Outcome{};
    };
  }
  field_->update(std::move(hooks), shown(model.pendingAddress()));
}

void ActiveTabPill::toggleSiteInfo() {
  // A popover that is hidden but not yet released does not count as open; it is replaced below.
  if (popover_ && popover_->isVisible()) {
    popover_->hide();
    return;
  }
  popover_ = std::make_unique<SiteInfoPopover>(context_, tab_.url, tab_.title);
  SiteInfoPopover* popover = popover_.get();
  popover->onClosed = [this, popover] {
    // Closed by a click elsewhere: drop it after the event that closed it.
    context_.executor().post([guard = QPointer<ActiveTabPill>(this), popover] {
      // By the time this runs the pill may be gone or a newer popover may be open. The raw pointer
      // is only compared, not dereferenced, so that a late task does not close the newer one.
      if (guard && guard->popover_.get() == popover) guard->popover_.reset();
    });
  };
  QRect anchor(favicon_->mapToGlobal(QPoint(0, 0)), favicon_->size());
  popover->popUp(anchor);
}

void ActiveTabPill::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The bar covers the whole pill, so it is lowered beneath the row's widgets.
  loading_->setGeometry(rect());
  loading_->lower();
}

void ActiveTabPill::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The outline's 2-pixel pen is centred on the path and reaches 1 pixel beyond it; the inset
  // keeps that inside the widget. At a height of 24 the capsule is 22 high with a radius of 11.
  QRectF capsule = QRectF(rect()).adjusted(1, 1, -1, -1);
  double radius = capsule.height() / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(ChromePalette::textBackground(palette()));
  painter.drawRoundedRect(capsule, radius, radius);
  if (context_.model.editingAddress()) {
    painter.setPen(QPen(ChromePalette::accent(palette()), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(capsule, radius, radius);
  }
}

}  // namespace halcyte
