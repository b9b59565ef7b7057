/*
 * Builds the content of the Profiles window and wires it to a picker model that it owns. Typing
 * and the selection buttons change the model, while creating, opening, editing and deleting go out
 * through the callbacks. The handlers set no other control themselves: the model reports a change
 * through onChange, and refreshControls() then sets the list, the buttons and the status text from
 * it. The constructor must therefore create the widgets before it connects onChange, and the
 * destructor cuts that link first.
 */
#include "halcyte/profile-windows/profile_picker_view.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "halcyte/profile-windows/profile_list_model.h"
#include "halcyte/profile-windows/profile_row_delegate.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/symbols.h"

namespace halcyte {
namespace {

QString profilePickerViewText(const char* source) { return QCoreApplication::translate("ProfilePickerView", source); }

// Takes the colour by value, so the caller's own stays opaque; `alpha` runs from 0 to 1.
QColor profilePickerViewWithAlpha(QColor color, double alpha) {
  color.setAlphaF(float(alpha));
  return color;
}

// A symbol centred on a rounded tile of its colour at a low opacity.
class SymbolTile final : public QWidget {
 public:
  // `side`, `symbolSize` and `radius` are in logical pixels; `fill` is the opacity of the tile
  // behind the symbol, which itself is drawn in the full accent.
  SymbolTile(QString symbol, double side, double symbolSize, double radius, double fill, QWidget* parent)
      : QWidget(parent), symbol_(std::move(symbol)), symbolSize_(symbolSize), radius_(radius), fill_(fill) {
    setFixedSize(int(side), int(side));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Read at each paint, so the tile follows a switch between light and dark.
    QColor accent = Brand::accent(Brand::schemeOf(palette()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(profilePickerViewWithAlpha(accent, fill_));
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    // Top left corner of the centred symbol: a tile of 64 with a symbol of 28 gives 32 - 14 = 18,
    // so the symbol covers 18 to 46 both ways.
    QRectF glyph(QPointF(width() / 2.0 - symbolSize_ / 2, height() / 2.0 - symbolSize_ / 2),
                 QSizeF(symbolSize_, symbolSize_));
    Symbols::paint(painter, symbol_, glyph, accent);
  }

 private:
  QString symbol_;
  double symbolSize_, radius_, fill_;
};

// The search bar's rounded fill.
class SearchBar final : public QFrame {
 public:
  using QFrame::QFrame;

 protected:
  // Replaces QFrame's own painting, so no frame line is drawn. The fill is the text colour at 5 %,
  // which darkens a light window slightly and lightens a dark one.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(profilePickerViewWithAlpha(palette().color(QPalette::WindowText), 0.05));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
  }
};

// A label with a symbol drawn at its left, for the search bar.
class SymbolLabel final : public QWidget {
 public:
  // The widget is exactly as large as its symbol, so the layout around it has to supply the
  // spacing.
  SymbolLabel(QString symbol, double size, QWidget* parent) : QWidget(parent), symbol_(std::move(symbol)) {
    setFixedSize(int(size), int(size));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    Symbols::paint(painter, symbol_, QRectF(rect()), SetupStyle::secondary(palette()));
  }

 private:
  QString symbol_;
};

QPushButton* footerButton(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setFont(SetupStyle::font(13));
  return button;
}

}  // namespace

// Lays out header, search bar, list, divider and footer from top to bottom. `callbacks` has been
// moved from by the time the body runs, so the body reads only callbacks_.
ProfilePickerView::ProfilePickerView(std::shared_ptr<AppState> state, Callbacks callbacks, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
  // Comes before the list, because the list model keeps a reference to this picker model.
  model_ = std::make_unique<ProfilePickerModel>(state, callbacks_.isUnavailable);
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  // Header.
  auto* header = new QHBoxLayout;
  header->setContentsMargins(24, 24, 24, 24);
  header->setSpacing(16);
  header->addWidget(new SymbolTile("person.crop.rectangle.stack.fill", 64, 28, 18, 0.10, this));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(5);
  auto* title = new QLabel(profilePickerViewText("Your profiles"), this);
  title->setFont(SetupStyle::font(24, QFont::DemiBold));
  auto* subtitle = new QLabel(profilePickerViewText("Separate spaces for work, home, and everything else."), this);
  subtitle->setFont(SetupStyle::font(12));
  SetupStyle::setTextColor(subtitle, SetupStyle::secondary(palette()));
  // This stretch and the one below the subtitle centre the two lines against the taller tile.
  titles->addStretch();
  titles->addWidget(title);
  titles->addWidget(subtitle);
  titles->addStretch();
  header->addLayout(titles, 1);
  newProfile_ = new QPushButton(profilePickerViewText("New Profile"), this);
  newProfile_->setIcon(QIcon(Symbols::pixmap("plus", Qt::white, 12, devicePixelRatioF())));
  SetupStyle::styleButton(newProfile_, true);
  header->addWidget(newProfile_, 0, Qt::AlignVCenter);
  layout->addLayout(header);

  // Search bar.
  auto* bar = new SearchBar(this);
  auto* barLayout = new QHBoxLayout(bar);
  barLayout->setContentsMargins(11, 11, 11, 11);
  barLayout->setSpacing(8);
  barLayout->addWidget(new SymbolLabel("magnifyingglass", 14, bar));
  search_ = new QLineEdit(bar);
  search_->setFrame(false);
  search_->setPlaceholderText(profilePickerViewText("Search profiles"));
  // Without its own background the field lets the search bar's rounded fill show through.
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  barLayout->addWidget(search_, 1);
  clearSearch_ = new QToolButton(bar);
  clearSearch_->setAutoRaise(true);
  clearSearch_->setIcon(QIcon(Symbols::pixmap("xmark.circle.fill", SetupStyle::secondary(palette()), 14, 2)));
  clearSearch_->setAccessibleName(profilePickerViewText("Clear search"));
  clearSearch_->setCursor(Qt::ArrowCursor);
  barLayout->addWidget(clearSearch_);
  auto* barRow = new QHBoxLayout;
  barRow->setContentsMargins(24, 0, 24, 16);
  barRow->addWidget(bar);
  layout->addLayout(barRow);

  // The list, or the empty content in its place.
  stack_ = new QStackedWidget(this);
  list_ = new QListView(stack_);
  listModel_ = new ProfileListModel(*model_, list_);
  list_->setModel(listModel_);
  // Open and edit are handed to the delegate because the rows are painted items, with no buttons
  // of their own to connect below.
  list_->setItemDelegate(new ProfileRowDelegate(*listModel_, callbacks_.onOpen, callbacks_.onEdit, list_));
  list_->setUniformItemSizes(true);  // thousands of rows are laid out without measuring each
  list_->setSpacing(4);
  list_->setFrameShape(QFrame::NoFrame);
  // Ticks live in the picker model, so Qt's separate selection stays off and cannot disagree with
  // them.
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->viewport()->setAutoFillBackground(false);
  stack_->addWidget(list_);

  // Shown both for a store without profiles and for a search without a match, which is why its
  // text suggests either remedy.
  empty_ = new QWidget(stack_);
  auto* emptyLayout = new QVBoxLayout(empty_);
  emptyLayout->addStretch();
  emptyLayout->addWidget(new SymbolLabel("person.crop.circle.badge.questionmark", 40, empty_), 0, Qt::AlignHCenter);
  auto* emptyTitle = new QLabel(profilePickerViewText("No profiles found"), empty_);
  emptyTitle->setFont(SetupStyle::font(17, QFont::DemiBold));
  emptyLayout->addWidget(emptyTitle, 0, Qt::AlignHCenter);
  auto* emptyDetail = new QLabel(profilePickerViewText("Try another search or create a profile."), empty_);
  emptyDetail->setFont(SetupStyle::font(13));
  SetupStyle::setTextColor(emptyDetail, SetupStyle::secondary(palette()));
  emptyLayout->addWidget(emptyDetail, 0, Qt::AlignHCenter);
  emptyLayout->addStretch();
  stack_->addWidget(empty_);
  // The only stretch in the outer layout: extra window height goes to the list, and the footer
  // stays at the bottom.
  layout->addWidget(stack_, 1);

  layout->addSpacing(12);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  QPalette dividerPalette = divider->palette();
  // A plain horizontal line is drawn in the WindowText role, so changing that role is what makes
  // the divider faint.
  dividerPalette.setColor(QPalette::WindowText, profilePickerViewWithAlpha(palette().color(QPalette::WindowText), 0.12));
  divider->setPalette(dividerPalette);
  layout->addWidget(divider);

  // Footer.
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 20, 20, 20);
  footer->setSpacing(8);
  selectAll_ = footerButton(profilePickerViewText("Select All"), this);
  clear_ = footerButton(profilePickerViewText("Clear"), this);
  footer->addWidget(selectAll_);
  footer->addWidget(clear_);
  // Pushes the status text and the delete button to the right edge.
  footer->addStretch();
  status_ = new QLabel(this);
  status_->setFont(SetupStyle::font(SetupStyle::captionPoints));
  SetupStyle::setTextColor(status_, SetupStyle::secondary(palette()));
  footer->addWidget(status_);
  delete_ = footerButton(profilePickerViewText("Delete Selected"), this);
  delete_->setIcon(QIcon(Symbols::pixmap("trash", SetupStyle::systemRed(Brand::schemeOf(palette())), 13, 2)));
  footer->addWidget(delete_);
  layout->addLayout(footer);

  connect(newProfile_, &QPushButton::clicked, this, [this] {
    if (callbacks_.onNew) callbacks_.onNew();
  });
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& query) { model_->setQuery(query); });
  // Clearing the field emits textChanged, so the connection above empties the model's query as
  // well.
  connect(clearSearch_, &QToolButton::clicked, this, [this] { search_->clear(); });
  connect(selectAll_, &QPushButton::clicked, this, [this] { model_->selectAll(); });
  connect(clear_, &QPushButton::clicked, this, [this] { model_->clearSelection(); });
  connect(delete_, &QPushButton::clicked, this, [this] {
    // A copy: the callback's deletion prunes the selection while it runs.
    std::set<UUID> ids = model_->selection();
    // Ticks hidden by the search are part of `ids`, in line with the count in the status text.
    if (!ids.empty() && callbacks_.onDelete) callbacks_.onDelete(ids);
  });
  // Set last, since refreshControls() touches widgets from the whole constructor. The direct call
  // after it gives the controls their first state, as the model has reported nothing to this view
  // yet.
  model_->onChange = [this] { refreshControls(); };
  refreshControls();
}

// Cuts the way back into this view before its members and child widgets go, so that no late model
// change reaches a half-destroyed object.
ProfilePickerView::~ProfilePickerView() { model_->onChange = nullptr; }

void ProfilePickerView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->refresh();  // sessions may have ended while the window was hidden
}

// Sets everything from the model's present state, whatever the change was, so it may run any
// number of times. The list model goes first, so that the list knows the new rows before its page
// is chosen.
void ProfilePickerView::refreshControls() {
  listModel_->reset();
  // Only schedules a repaint; several changes in one pass of the event loop are painted once.
  list_->viewport()->update();
  stack_->setCurrentWidget(model_->rows().empty() ? empty_ : static_cast<QWidget*>(list_));
  clearSearch_->setVisible(!model_->query().isEmpty());
  // Select All depends on the visible rows, Clear and Delete Selected on the whole selection. With
  // two profiles ticked and a search that matches none, Select All is off while the other two
  // still act on both.
  selectAll_->setEnabled(model_->canSelectAll());
  clear_->setVisible(!model_->selection().empty());
  delete_->setEnabled(!model_->selection().empty());
  status_->setText(model_->statusText());
}

}  // namespace halcyte
